/*
 * Brings windows to the front and picks fixed-pitch fonts, asking QFontInfo what a requested font
 * really resolves to before it is accepted.
 */
#include "Helpers/WindowHelpers.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QWidget>

void activateAndShow(QWidget *window)
{
    if (!window)
        return;
    // show() would leave a minimized window minimized.
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

QFont fixedPitchFont(const QString &family)
{
    QFont font(family);
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    return withFixedPitch(font);
}

QFont withFixedPitch(const QFont &font)
{
    if (QFontInfo(font).fixedPitch())
        return font;
    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (QFontInfo(system).fixedPitch())
        return system;
    const QFontDatabase database;
    for (const QString &family : database.families(QFontDatabase::Latin)) {
        if (database.isPrivateFamily(family) || !database.isFixedPitch(family) || !database.isSmoothlyScalable(family))
            continue;
        QFont candidate = font;
        candidate.setFamily(family);
        // The database judges the family; this checks the face that the font's own size and style
        // resolve to in it.
        if (QFontInfo(candidate).fixedPitch())
            return candidate;
    }
    return font;
}
