// Shared set-up of the analysis panels' window tests: each program runs in
// its own temporary HOME and XDG folders (the application tests' set-up).
#ifndef TRELLAN_TEST_ANALYSIS_PANELTEST_H
#define TRELLAN_TEST_ANALYSIS_PANELTEST_H

#include "analysistest.h"

#include "AppTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <cstdio>
#include <cstdlib>

namespace paneltest {

// A sparse file: the given bytes at the start, zeros up to the length.
inline void WriteSparse(const QString &path, const analysistest::Bytes &head, uint64_t length)
{
    FILE *file = std::fopen(path.toLocal8Bit().constData(), "wb");
    QVERIFY(file);
    if (!head.empty())
        QCOMPARE(std::fwrite(head.data(), 1, head.size(), file), head.size());
    std::fclose(file);
    QCOMPARE(truncate(path.toLocal8Bit().constData(), static_cast<off_t>(length)), 0);
}

} // namespace paneltest

#define ANALYSIS_TEST_MAIN(TestObject) TRELLAN_APP_TEST_MAIN(TestObject)

#endif
