// Small things every window needs.
#ifndef TRELLAN_WINDOWHELPERS_H
#define TRELLAN_WINDOWHELPERS_H

#include <QFont>

class QWidget;

// Shows, raises and activates a window: how every tool and document window is brought up.
void activateAndShow(QWidget *window);

// Courier New, or the system's fixed-pitch font where that is missing: for
// digest values and script text.
QFont fixedPitchFont();

#endif
