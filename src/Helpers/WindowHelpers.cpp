#include "Helpers/WindowHelpers.h"

#include <QWidget>

void activateAndShow(QWidget *window)
{
    if (!window)
        return;
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}
