// Small things every window needs.
#ifndef TRELLAN_WINDOWHELPERS_H
#define TRELLAN_WINDOWHELPERS_H

#include <QFont>
#include <QString>

class QWidget;

// Shows, raises and activates a window: how every tool and document window is brought up.
void activateAndShow(QWidget *window);

// The family with the typewriter style hint where that resolves to a
// fixed-pitch face, else withFixedPitch's choice: for digest values, script
// text and the hex view.
QFont fixedPitchFont(const QString &family = QStringLiteral("Courier New"));

// font where it resolves to a face the font database reports as fixed pitch;
// else the system's fixed font where that is one; else font in the first
// installed family of fixed pitch.  Where no family is (an alias may resolve
// to a face that looks even but is not marked so), font as given.
QFont withFixedPitch(const QFont &font);

#endif
