/*
 * Builds a form's widgets, making LogTableView here because Qt's loader knows only its own and
 * plugin classes; other names go to the base.
 */
#include "Application/TrellanUiLoader.h"

#include "LogModel/LogTableView.h"

TrellanUiLoader::TrellanUiLoader() : QUiLoader(nullptr) {}

QWidget *TrellanUiLoader::createWidget(const QString &className, QWidget *parent, const QString &name)
{
    if (className == QLatin1String("LogTableView")) {
        auto *view = new LogTableView(parent);
        view->setObjectName(name);
        return view;
    }
    return QUiLoader::createWidget(className, parent, name);
}
