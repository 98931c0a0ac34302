// The README's first mapping, step by step as a new user takes it: the
// tests' ELF grammar opened and installed through Grammar > Install, a copy
// of /bin/ls with the grammar's extension opened, the suggested grammar
// applied; the results name the header fields readelf reads.
#include "AppFixture.h"
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "Application/GrammarManager.h"
#include "GrammarDocumentQT/GrammarDocument.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

using namespace mappingtest;

class FirstMappingTest : public QObject {
    Q_OBJECT
private slots:
    void elfGrammarOnACopyOfLs()
    {
        App app;
        ModalAnswerer::setAnswer(QMessageBox::Yes);
        // 1. File > Open the tests' grammar.
        auto *grammar = qobject_cast<GrammarDocument *>(
            app.controller()->openDocument(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/elf.grammar"), true));
        QVERIFY(grammar);
        // 2. Grammar > Install.
        QVERIFY(grammar->installAction()->isEnabled());
        grammar->installAction()->trigger();
        const QString installed = GrammarManager::grammarsFolder().filePath(QStringLiteral("elf.grammar"));
        QVERIFY(QFile::exists(installed));
        QCOMPARE(grammar->filePath(), QFileInfo(installed).canonicalFilePath());
        // 3. A copy of a program under the grammar's extension.
        const QString copy = TestEnvironment::path(QStringLiteral("ls.elf"));
        QVERIFY(QFile::copy(QStringLiteral("/bin/ls"), copy));
        // 4. Its suggestion answered Yes.
        ModalAnswerer::clear();
        auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(copy, true));
        QVERIFY(document);
        QCOMPARE(ModalAnswerer::texts(), QStringList{QStringLiteral("Apply grammar?: Apply opened grammar?")});
        QVERIFY(waitMapped(document));
        // The header as readelf reads it.
        QProcess readelf;
        readelf.start(QStringLiteral("readelf"), {QStringLiteral("-h"), copy});
        QVERIFY(readelf.waitForFinished(10000));
        const QString header = QString::fromUtf8(readelf.readAllStandardOutput());
        const QString sections =
            QRegularExpression(QStringLiteral("Number of section headers:\\s+(\\d+)")).match(header).captured(1);
        QVERIFY(!sections.isEmpty());
        // Looked up afresh each time: the window maps again when the
        // installed grammar's file settles on disk.
        auto shown = [document] {
            if (!document->resultsModel())
                return QString();
            const QModelIndex shnum = findRow(document->resultsModel(), QStringLiteral("shnum"));
            return shnum.isValid() ? shnum.siblingAtColumn(5).data().toString() : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(shown(), sections, 30000);
        document->resize(1300, 680);
        screenShot(QStringLiteral("first-mapping"));
        ModalAnswerer::setAnswer(QMessageBox::NoButton);
        app.controller()->closeAllDocuments();
    }
};

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(FirstMappingTest)
#include "test_firstmapping.moc"
