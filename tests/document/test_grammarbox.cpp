// The grammar box of a binary document over the application's open grammar
// documents: a grammar is chosen by its file, not by its name, so of two
// grammars of one name the one the user chose is the one that maps; their
// entries show their files.
#include "AppFixture.h"
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "Application/GrammarManager.h"
#include "GrammarDocumentQT/GrammarDocument.h"
#include "Helpers/QOstrixString.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"

#include "qogrammar.h"
#include "structurereader.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QtTest>

using mappingtest::findRow;
using mappingtest::waitMapped;

namespace {

// A grammar named "Shared" whose one element, a number of width bytes, is
// called element.
QByteArray sharedGrammar(const char *element, int width)
{
    return QByteArray(R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Shared" start="id:1" fileextension="same">
<structure name="file" id="1" endian="little" signed="no">
    <number name=")") +
           element + R"(" id="2" type="integer" length=")" + QByteArray::number(width) + R"("/>
</structure>
</grammar>
</tgrm>
)";
}

// Waits until the document shows the results of a mapping that has a row of
// that name: those of the grammar just chosen, not the ones still shown of
// the grammar before it.
bool waitShown(ReferenceDocument *document, const QString &row)
{
    return QTest::qWaitFor([&] { return waitMapped(document, 50) && findRow(document->resultsModel(), row).isValid(); },
                           mappingtest::kMappedWithinMs);
}

} // namespace

class GrammarBoxTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        TestEnvironment::clearUserState();
        ModalAnswerer::clear();
    }

    // Open grammars of one name are entries told apart by their files (as
    // much of each path as tells them apart); once one of them is closed,
    // the other is listed by its name alone.
    void equalNamesToldApartByTheirFile_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("files of two names") << QStringList{"mine.grammar", "theirs.grammar"}
                                            << QStringList{"Shared (mine.grammar)", "Shared (theirs.grammar)"};
        QTest::newRow("files of one name in two folders")
            << QStringList{"first/shared.grammar", "second/shared.grammar"}
            << QStringList{"Shared (first/shared.grammar)", "Shared (second/shared.grammar)"};
    }
    void equalNamesToldApartByTheirFile()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, entries);
        App app;
        TrellanPreferences::instance()->setSuggestGrammars(false);
        QList<QPointer<QWidget>> grammars;
        for (const QString &file : files) {
            const QString path = TestEnvironment::path(file);
            QDir().mkpath(QFileInfo(path).path());
            writeFile(path, sharedGrammar("value", 1));
            grammars << app.controller()->openDocument(path, false);
            QVERIFY(grammars.last());
        }
        const QString data = TestEnvironment::path(QStringLiteral("data.same"));
        writeFile(data, QByteArray("\x01\x02", 2));
        auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(data, false));
        QVERIFY(document);
        QComboBox *box = document->form()->comboBoxGrammar;
        const auto entryOf = [box](QWidget *grammar) {
            for (int i = 0; i < box->count(); ++i)
                if (box->itemData(i).value<void *>() ==
                    static_cast<void *>(static_cast<TrellanDocument *>(qobject_cast<GrammarDocument *>(grammar))))
                    return box->itemText(i);
            return QString();
        };
        QCOMPARE(QStringList({entryOf(grammars.at(0)), entryOf(grammars.at(1))}), entries);
        QVERIFY(grammars.at(1)->close());
        QTRY_VERIFY(!grammars.at(1));
        QCOMPARE(entryOf(grammars.at(0)), QStringLiteral("Shared"));
        discard(document);
        app.controller()->closeAllDocuments();
    }

    // Both grammars are open; the user chooses one entry "Shared", then the
    // other, in either order of opening.
    void grammarsOfOneNameChosenByFile_data()
    {
        QTest::addColumn<bool>("theirsFirst");
        QTest::newRow("mine opened first") << false;
        QTest::newRow("theirs opened first") << true;
    }
    void grammarsOfOneNameChosenByFile()
    {
        QFETCH(bool, theirsFirst);
        App app;
        TrellanPreferences::instance()->setSuggestGrammars(false);
        const QString mine = TestEnvironment::path(QStringLiteral("mine.grammar"));
        const QString theirs = TestEnvironment::path(QStringLiteral("theirs.grammar"));
        writeFile(mine, sharedGrammar("mine_value", 1));
        writeFile(theirs, sharedGrammar("theirs_value", 2));
        const QString data = TestEnvironment::path(QStringLiteral("data.same"));
        writeFile(data, QByteArray("\x01\x02\x03\x04", 4));
        QWidget *first = app.controller()->openDocument(theirsFirst ? theirs : mine, false);
        QWidget *second = app.controller()->openDocument(theirsFirst ? mine : theirs, false);
        auto *mineDocument = qobject_cast<GrammarDocument *>(theirsFirst ? second : first);
        auto *theirsDocument = qobject_cast<GrammarDocument *>(theirsFirst ? first : second);
        QVERIFY(mineDocument && theirsDocument);
        auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(data, false));
        QVERIFY(document);
        QComboBox *box = document->form()->comboBoxGrammar;

        const auto choose = [&](GrammarDocument *chosen, const QString &expected, const QString &other) {
            int index = -1;
            for (int i = 0; i < box->count(); ++i)
                if (box->itemText(i).startsWith(QLatin1String("Shared")) &&
                    box->itemData(i).value<void *>() == static_cast<TrellanDocument *>(chosen))
                    index = i;
            QVERIFY(index >= 0);
            box->setCurrentIndex(index);
            QVERIFY(waitShown(document, expected));
            QCOMPARE(box->currentIndex(), index);
            QVERIFY2(findRow(document->resultsModel(), expected).isValid(), qPrintable(expected));
            QVERIFY2(!findRow(document->resultsModel(), other).isValid(), qPrintable(other));
        };
        choose(theirsDocument, QStringLiteral("theirs_value"), QStringLiteral("mine_value"));
        if (QTest::currentTestFailed())
            return;
        choose(mineDocument, QStringLiteral("mine_value"), QStringLiteral("theirs_value"));
        if (QTest::currentTestFailed())
            return;
        choose(theirsDocument, QStringLiteral("theirs_value"), QStringLiteral("mine_value"));
        if (QTest::currentTestFailed())
            return;
        // Applied from elsewhere (an opened grammar's suggestion), the box
        // shows the entry of the grammar's own file.
        document->setGrammar(mineDocument->grammar());
        QVERIFY(waitShown(document, QStringLiteral("mine_value")));
        QCOMPARE(box->currentData().value<void *>(), static_cast<void *>(static_cast<TrellanDocument *>(mineDocument)));
        QVERIFY(findRow(document->resultsModel(), QStringLiteral("mine_value")).isValid());
        discard(document);
        app.controller()->closeAllDocuments();
    }

    // A grammar chosen in the box, or applied from elsewhere, maps once: the
    // box set to show it does not choose it again.  Chosen in the box, it is
    // an installed grammar with no grammar window open: the box then moves
    // from the installed entry to that of the grammar's window.
    void aGrammarChosenMapsOnce_data()
    {
        QTest::addColumn<bool>("inTheBox");
        QTest::newRow("chosen in the box") << true;
        QTest::newRow("applied from elsewhere") << false;
    }
    void aGrammarChosenMapsOnce()
    {
        QFETCH(bool, inTheBox);
        App app;
        TrellanPreferences::instance()->setSuggestGrammars(false);
        const QString mine = inTheBox
                                 ? GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("mine.grammar"))
                                 : TestEnvironment::path(QStringLiteral("mine.grammar"));
        QVERIFY(QDir().mkpath(QFileInfo(mine).absolutePath()));
        writeFile(mine, sharedGrammar("mine_value", 1));
        GrammarDocument *grammar = nullptr;
        if (inTheBox) {
            GrammarManager::instance()->loadInstalledGrammars();
        } else {
            grammar = qobject_cast<GrammarDocument *>(app.controller()->openDocument(mine, false));
            QVERIFY(grammar);
        }
        const QString data = TestEnvironment::path(QStringLiteral("data.same"));
        writeFile(data, QByteArray("\x01\x02\x03\x04", 4));
        auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(data, false));
        QVERIFY(document);
        QCOMPARE(app.controller()->grammarDocuments().isEmpty(), inTheBox);
        QComboBox *box = document->form()->comboBoxGrammar;
        const uint64_t before = document->mappingThread()->finishedRuns();
        if (inTheBox) {
            const int index = box->findText(QStringLiteral("Shared"));
            QVERIFY(index >= 0);
            box->setCurrentIndex(index);
            QVERIFY(box->currentIndex() != index);
        } else {
            document->setGrammar(grammar->grammar());
        }
        QVERIFY(waitShown(document, QStringLiteral("mine_value")));
        HPARSINGRESULTS shown = document->results();
        // a second run would have ended within this
        QTest::qWait(500);
        QVERIFY(waitMapped(document));
        QCOMPARE(document->mappingThread()->finishedRuns() - before, uint64_t(1));
        QCOMPARE(document->results(), shown);
        discard(document);
        app.controller()->closeAllDocuments();
    }

    // A grammar window reads its file on another thread while the window
    // serves its events: held there, the window goes on taking its turns.
    void aLongGrammarOpensWithTheWindowAnswering()
    {
        App app;
        const QString path = TestEnvironment::path(QStringLiteral("long.grammar"));
        writeFile(path, sharedGrammar("value", 1));
        GrammarDocument *grammar = nullptr;
        {
            ReadHold hold;
            grammar = qobject_cast<GrammarDocument *>(app.controller()->openDocument(path, false));
            const QString wrong = hold.verdict({QStringLiteral("XML reading")});
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        }
        QVERIFY(grammar);
        QCOMPARE(grammar->filePath(), QFileInfo(path).canonicalFilePath());
    }
};

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(GrammarBoxTest)
#include "test_grammarbox.moc"
