// Shows one of the application's own windows in a running application, to
// look at it: "app_windows_show preferences|welcome|firstrun".  The program
// starts as it would without arguments (its start window shows too), then
// brings up the window named.
#include "Application/TrellanApplication.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: app_windows_show preferences|welcome|firstrun\n");
        return 2;
    }
    const char *which = argv[1];
    QCoreApplication::setApplicationName(QStringLiteral("Trellan"));
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrix"));
    int applicationArgc = 1; // the program name only: a start without arguments
    TrellanApplication application(applicationArgc, argv);
    if (application.isSecondaryInstance() || !application.runsEventLoop())
        return 1;
    if (std::strcmp(which, "preferences") == 0)
        application.showPreferences();
    else if (std::strcmp(which, "welcome") == 0)
        application.showWelcomeWindow();
    else if (std::strcmp(which, "firstrun") == 0)
        application.showFirstRunWindow();
    else
        return 2;
    return application.exec();
}
