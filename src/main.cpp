// Trellan's entry: the application names, then the application object, which
// either hands its arguments to the running instance or starts the program.
#include "Application/StartupTimer.h"
#include "Application/TrellanApplication.h"
#include "Platform/WindowSystem.h"

#include <memory>

int main(int argc, char **argv)
{
    StartupTimer::markMain();
    chooseWindowSystemOptions();
    QCoreApplication::setApplicationName(QStringLiteral("Trellan"));
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrix"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("ostrix.example"));
    auto application = std::make_unique<TrellanApplication>(argc, argv);
    if (!application->runsEventLoop())
        return application->exitCode();
    return application->exec();
}
