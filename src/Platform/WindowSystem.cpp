/*
 * Sets a default in the process environment, which Qt reads when it loads its platform plugin.
 */
#include "Platform/WindowSystem.h"

#include <QByteArray>
#include <QtGlobal>

void chooseWindowSystemOptions()
{
    // A variable set to empty text counts as set and is kept.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", QByteArray("none"));
}
