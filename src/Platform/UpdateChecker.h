// The update checker's calls, as the application and the preferences use
// them.  This build has no update service: the checker never downloads
// anything; it only keeps the automatic-check flag and the check interval in
// the registry store, and its check command says that there is no service.
#ifndef TRELLAN_UPDATECHECKER_H
#define TRELLAN_UPDATECHECKER_H

#include <QString>

#include <functional>

class QWidget;

class UpdateChecker
{
public:
    virtual ~UpdateChecker() = default;

    // The process-wide checker.
    static UpdateChecker &instance();

    virtual void setAppcastUrl(const QString &url) = 0;
    // Where the flag and the interval are kept, below the current user's hive.
    virtual void setRegistryPath(const QString &keyPath) = 0;
    virtual QString registryPath() const = 0;
    virtual void setCanShutdownCallback(std::function<int()> callback) = 0;
    virtual void setShutdownRequestCallback(std::function<void()> callback) = 0;
    virtual void init() = 0;
    virtual void cleanup() = 0;
    virtual bool isInitialized() const = 0;

    virtual bool automaticCheckForUpdates() const = 0;
    virtual void setAutomaticCheckForUpdates(bool on) = 0;
    // In seconds.
    virtual qint64 updateCheckInterval() const = 0;
    virtual void setUpdateCheckInterval(qint64 seconds) = 0;

    // The "Check for Updates..." command.
    virtual void checkUpdateWithUi(QWidget *parent) = 0;
};

// The checker of this build.
class OfflineUpdateChecker : public UpdateChecker
{
public:
    static const char *defaultRegistryPath();
    static qint64 defaultInterval();

    void setAppcastUrl(const QString &url) override;
    void setRegistryPath(const QString &keyPath) override;
    QString registryPath() const override;
    void setCanShutdownCallback(std::function<int()> callback) override;
    void setShutdownRequestCallback(std::function<void()> callback) override;
    void init() override;
    void cleanup() override;
    bool isInitialized() const override;
    bool automaticCheckForUpdates() const override;
    void setAutomaticCheckForUpdates(bool on) override;
    qint64 updateCheckInterval() const override;
    void setUpdateCheckInterval(qint64 seconds) override;
    void checkUpdateWithUi(QWidget *parent) override;

    // The text the check command shows.
    static QString noServiceText();

private:
    QString m_appcastUrl;
    QString m_registryPath = QString::fromLatin1(defaultRegistryPath());
    std::function<int()> m_canShutdown;
    std::function<void()> m_shutdownRequest;
    bool m_initialized = false;
};

#endif
