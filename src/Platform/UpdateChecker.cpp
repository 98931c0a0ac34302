/*
 * Implements the update checker's interface without any network access. Callers reach the one
 * object through instance(); the flag and the interval go straight to the registry store on each
 * call, so no copy here can grow stale. The address, the callbacks and the initialized mark live
 * in the object alone.
 */
#include "Platform/UpdateChecker.h"

#include "Platform/RegistryStore.h"

#include <QMessageBox>

namespace {
const char kAutomaticValue[] = "CheckForUpdates";
const char kIntervalValue[] = "UpdateInterval";
} // namespace

UpdateChecker &UpdateChecker::instance()
{
    // Made on the first call and kept until the program ends, so callers may hold the reference
    // but must not delete it.
    static OfflineUpdateChecker checker;
    return checker;
}

const char *OfflineUpdateChecker::defaultRegistryPath() { return "Software\\Ostrix\\Trellan\\WinSparkle"; }

qint64 OfflineUpdateChecker::defaultInterval() { return 86400; }

void OfflineUpdateChecker::setAppcastUrl(const QString &url) { m_appcastUrl = url; }

void OfflineUpdateChecker::setRegistryPath(const QString &keyPath) { m_registryPath = keyPath; }

QString OfflineUpdateChecker::registryPath() const { return m_registryPath; }

void OfflineUpdateChecker::setCanShutdownCallback(std::function<int()> callback)
{
    m_canShutdown = std::move(callback);
}

void OfflineUpdateChecker::setShutdownRequestCallback(std::function<void()> callback)
{
    m_shutdownRequest = std::move(callback);
}

// Nothing is scheduled: without a service there is nothing to check.
void OfflineUpdateChecker::init() { m_initialized = true; }

void OfflineUpdateChecker::cleanup()
{
    // Clearing the callbacks releases whatever they captured. A later init() does not bring them
    // back, while the address and the registry path stay.
    m_initialized = false;
    m_canShutdown = nullptr;
    m_shutdownRequest = nullptr;
}

bool OfflineUpdateChecker::isInitialized() const { return m_initialized; }

bool OfflineUpdateChecker::automaticCheckForUpdates() const
{
    // Only the exact text "1" means on; any other text reads as off.
    return RegistryStore::value(RegistryStore::CurrentUser, m_registryPath, QString::fromLatin1(kAutomaticValue)) ==
           QLatin1String("1");
}

void OfflineUpdateChecker::setAutomaticCheckForUpdates(bool on)
{
    RegistryStore::setValue(m_registryPath, QString::fromLatin1(kAutomaticValue),
                            on ? QStringLiteral("1") : QStringLiteral("0"));
}

qint64 OfflineUpdateChecker::updateCheckInterval() const
{
    bool found = false;
    const QString text =
        RegistryStore::value(RegistryStore::CurrentUser, m_registryPath, QString::fromLatin1(kIntervalValue), &found);
    bool ok = false;
    const qint64 seconds = text.toLongLong(&ok);
    // A missing, non-numeric, zero or negative value gives the default: "3600" reads as 3600, but
    // "0" and "abc" read as 86400.
    return found && ok && seconds > 0 ? seconds : defaultInterval();
}

void OfflineUpdateChecker::setUpdateCheckInterval(qint64 seconds)
{
    // Stored unchecked; the range test is made on reading, so a stored 0 comes back as the
    // default.
    RegistryStore::setValue(m_registryPath, QString::fromLatin1(kIntervalValue), QString::number(seconds));
}

QString OfflineUpdateChecker::noServiceText()
{
    return QObject::tr("This build of Trellan has no update service: updates come with the system's packages.");
}

void OfflineUpdateChecker::checkUpdateWithUi(QWidget *parent)
{
    QMessageBox::information(parent, QObject::tr("Check for Updates"), noServiceText());
}
