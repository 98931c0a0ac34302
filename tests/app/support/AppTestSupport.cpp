#include "AppTestSupport.h"

#include "Platform/RegistryStore.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QHash>
#include <QFile>
#include <QMenu>
#include <QTimer>

#include <cstdlib>
#include <sys/stat.h>

namespace {

std::unique_ptr<QTemporaryDir> &rootDir()
{
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}

QStringList &answeredTexts()
{
    static QStringList texts;
    return texts;
}

QStringList &answeredDetails()
{
    static QStringList texts;
    return texts;
}

QMessageBox::StandardButton &answer()
{
    static QMessageBox::StandardButton button = QMessageBox::NoButton;
    return button;
}

QHash<QString, QMessageBox::StandardButton> &answersByTitle()
{
    static QHash<QString, QMessageBox::StandardButton> answers;
    return answers;
}

void answerModalBoxes()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    answeredTexts().append(box->windowTitle() + QStringLiteral(": ") + box->text());
    answeredDetails().append(box->informativeText());
    const QMessageBox::StandardButton chosen = answersByTitle().value(box->windowTitle(), answer());
    QAbstractButton *button = chosen != QMessageBox::NoButton ? box->button(chosen) : nullptr;
    if (!button)
        button = box->escapeButton() ? box->escapeButton() : static_cast<QAbstractButton *>(box->defaultButton());
    if (button)
        button->click();
    else
        box->done(0);
}

void startAnswering()
{
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, &answerModalBoxes);
    timer->start();
}

} // namespace

void TestEnvironment::setUp(bool installed)
{
    // Short: the runtime folder holds a local socket, whose path is limited.
    rootDir() = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tra-XXXXXX"));
    const QString base = rootDir()->path();
    const char *names[][2] = {{"HOME", "home"},          {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                              {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"},   {"XDG_CONFIG_DIRS", "etc"},
                              {"XDG_DATA_DIRS", "share"}};
    for (const auto &name : names) {
        const QString folder = base + QLatin1Char('/') + QLatin1String(name[1]);
        QDir().mkpath(folder);
        ::chmod(folder.toUtf8().constData(), 0700);
        qputenv(name[0], folder.toUtf8());
    }
    setInstalled(installed);
    // The grammar library fetches its catalogue at start: from a local port
    // where nothing listens, never from the network.
    qputenv("TRELLAN_GRAMMAR_SITE", "https://127.0.0.1:1");
}

QString TestEnvironment::root() { return rootDir()->path(); }

QString TestEnvironment::path(const QString &name) { return root() + QLatin1Char('/') + name; }

QString TestEnvironment::runtimeFolder() { return path(QStringLiteral("run/trellan/")); }

QString TestEnvironment::dataFolder() { return path(QStringLiteral("data/Ostrix/Trellan")); }

void TestEnvironment::setInstalled(bool installed)
{
    const QString key = QStringLiteral("Software\\Ostrix\\Trellan");
    if (installed)
        RegistryStore::createKey(key);
    else
        RegistryStore::deleteKey(key);
}

void TestEnvironment::clearUserState()
{
    QFile::remove(dataFolder() + QStringLiteral("/RecentFiles.txt"));
}

void ModalAnswerer::install() { qAddPreRoutine(&startAnswering); }

QStringList ModalAnswerer::texts() { return answeredTexts(); }

QStringList ModalAnswerer::details() { return answeredDetails(); }

void ModalAnswerer::clear()
{
    answeredTexts().clear();
    answeredDetails().clear();
}

void ModalAnswerer::setAnswer(QMessageBox::StandardButton button) { answer() = button; }

void ModalAnswerer::setAnswerFor(const QString &title, QMessageBox::StandardButton button)
{
    if (button == QMessageBox::NoButton)
        answersByTitle().remove(title);
    else
        answersByTitle().insert(title, button);
}

QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

bool chooseScript(QWidget *window, const QString &name)
{
    QMenu *menu = window->findChild<QMenu *>(QStringLiteral("menuScript"));
    if (!menu)
        return false;
    emit menu->aboutToShow();
    for (QAction *action : menu->actions())
        if (action->text() == name) {
            action->trigger();
            return true;
        }
    return false;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
