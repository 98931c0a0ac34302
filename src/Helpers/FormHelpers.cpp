/*
 * Builds widgets and actions in code and leaves their ownership to Qt's parent and child tree, so
 * the pointers handed back are not to be deleted while a parent holds them.
 */
#include "Helpers/FormHelpers.h"

#include "HexEditor/ProgressScrollBar.h"
#include "HexEditor/QorHexEditor.h"

#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMainWindow>

QAction *FormActions::operator()(const char *objectName, const char *text, const char *shortcut) const
{
    auto *action = new QAction(m_window);
    action->setObjectName(QLatin1String(objectName));
    // The translation is looked up by context and source text together, so both must match the
    // entries in the translation files.
    action->setText(QCoreApplication::translate(m_context, text));
    if (shortcut)
        action->setShortcut(QKeySequence(QLatin1String(shortcut)));
    return action;
}

HexViewRow makeHexViewRow(QWidget *parent, const QString &areaName, const QString &viewName,
                          const QString &scrollBarName)
{
    HexViewRow row;
    row.area = new QWidget(parent);
    row.area->setObjectName(areaName);
    // The layout places its widgets in the order they are added: the view first, then the scroll
    // bar, with no gap.
    auto *layout = new QHBoxLayout(row.area);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    row.view = new QorHexEditor(row.area);
    row.view->setObjectName(viewName);
    row.view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(row.view);
    row.scrollBar = new ProgressScrollBar(row.area);
    row.scrollBar->setObjectName(scrollBarName);
    row.scrollBar->setOrientation(Qt::Vertical);
    layout->addWidget(row.scrollBar);
    row.area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return row;
}
