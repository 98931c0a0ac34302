// Shared set-up of the find and inspector tests: a private HOME and XDG
// folders, fixtures written to a temporary folder, and the standard tools
// (grep, strings, python3) that compute the expected answers.
#ifndef TRELLAN_TEST_FIND_FINDTEST_H
#define TRELLAN_TEST_FIND_FINDTEST_H

#include "bytearray.h"
#include "HexEditor/HexViewFile.h"

#include "AppTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <cstdlib>

namespace findtest {

inline QString writeFixture(const QString &name, const QByteArray &bytes)
{
    const QString path = TestEnvironment::path(QStringLiteral("home/") + name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return path;
}

// Standard output of a tool; a failure to start or a crash gives a null text.
inline QByteArray run(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForStarted(10000))
        return QByteArray();
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return QByteArray();
    return p.readAllStandardOutput();
}

inline QByteArray python(const QString &script, const QStringList &arguments = {})
{
    return run(QStringLiteral(TRELLAN_TEST_PYTHON), QStringList{QStringLiteral("-c"), script} + arguments);
}

// A file opened the way a document opens it: one piece over the file.
inline ByteArray *openFile(const QString &path)
{
    ByteArray *array = nullptr;
    if (HexViewOpenFile(path.toUtf8().constData(), &array) != RC_SUCCESS)
        return nullptr;
    return array;
}

} // namespace findtest

#define FIND_TEST_MAIN(TestObject) TRELLAN_APP_TEST_MAIN(TestObject)

#endif
