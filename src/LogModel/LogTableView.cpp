/*
 * Offers a two-choice menu on a right click over column 0 and stores the choice in the
 * preferences. The constructor routes the signal to slotContextMenuReq, which gets the menu from
 * positionMenu, runs it and deletes it. The table keeps no format of its own; the preferences are
 * read anew for each menu.
 */
#include "LogModel/LogTableView.h"

#include "Preferences/TrellanPreferences.h"

#include <QActionGroup>
#include <QMenu>

LogTableView::LogTableView(QWidget *parent) : QTableView(parent)
{
    // Without this policy customContextMenuRequested is not emitted.
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &LogTableView::slotContextMenuReq);
}

QMenu *LogTableView::positionMenu(const QPoint &point)
{
    // columnAt gives -1 where there is no column, so empty space beside the columns has no menu
    // either.
    if (columnAt(point.x()) != 0)
        return nullptr;
    auto *menu = new QMenu(this);
    auto *group = new QActionGroup(menu);
    const bool hex = TrellanPreferences::instance()->logPositionFormat() == LINE_NUMBER_FORMAT_HEX;
    QAction *hexAction = menu->addAction(tr("Hex"));
    QAction *decimalAction = menu->addAction(tr("Decimal"));
    for (QAction *action : {hexAction, decimalAction}) {
        action->setCheckable(true);
        group->addAction(action);
    }
    (hex ? hexAction : decimalAction)->setChecked(true);
    connect(hexAction, &QAction::triggered, [] {
        TrellanPreferences::instance()->setLogPositionFormat(LINE_NUMBER_FORMAT_HEX);
    });
    connect(decimalAction, &QAction::triggered, [] {
        TrellanPreferences::instance()->setLogPositionFormat(LINE_NUMBER_FORMAT_DECIMAL);
    });
    return menu;
}

void LogTableView::slotContextMenuReq(const QPoint &point)
{
    QMenu *menu = positionMenu(point);
    if (!menu)
        return;
    menu->exec(viewport()->mapToGlobal(point));
    // The view is the menu's parent and would otherwise keep it until its own end; the action
    // group goes with the menu.
    delete menu;
}
