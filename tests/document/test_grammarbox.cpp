// The grammar box of a binary document over the application's open grammar
// documents: a grammar is chosen by its file, not by its name, so of two
// grammars of one name the one the user chose is the one that maps.
#include "AppFixture.h"
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "GrammarDocumentQT/GrammarDocument.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"

#include <QComboBox>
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

} // namespace

class GrammarBoxTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        TestEnvironment::clearUserState();
        ModalAnswerer::clear();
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
                if (box->itemText(i) == QLatin1String("Shared") &&
                    box->itemData(i).value<void *>() == static_cast<TrellanDocument *>(chosen))
                    index = i;
            QVERIFY(index >= 0);
            box->setCurrentIndex(index);
            QVERIFY(waitMapped(document));
            QCOMPARE(box->currentIndex(), index);
            QVERIFY2(findRow(document->resultsModel(), expected).isValid(), qPrintable(expected));
            QVERIFY2(!findRow(document->resultsModel(), other).isValid(), qPrintable(other));
        };
        QCOMPARE(box->findText(QStringLiteral("Shared")) >= 0, true);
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
        QVERIFY(waitMapped(document));
        QCOMPARE(box->currentData().value<void *>(), static_cast<void *>(static_cast<TrellanDocument *>(mineDocument)));
        QVERIFY(findRow(document->resultsModel(), QStringLiteral("mine_value")).isValid());
        discard(document);
        app.controller()->closeAllDocuments();
    }

    // A grammar chosen in the box, or applied from elsewhere, maps once: the
    // box set to show it does not choose it again.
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
        const QString mine = TestEnvironment::path(QStringLiteral("mine.grammar"));
        writeFile(mine, sharedGrammar("mine_value", 1));
        const QString data = TestEnvironment::path(QStringLiteral("data.same"));
        writeFile(data, QByteArray("\x01\x02\x03\x04", 4));
        auto *grammar = qobject_cast<GrammarDocument *>(app.controller()->openDocument(mine, false));
        QVERIFY(grammar);
        auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(data, false));
        QVERIFY(document);
        QComboBox *box = document->form()->comboBoxGrammar;
        const uint64_t before = document->mappingThread()->finishedRuns();
        if (inTheBox) {
            const int index = box->findText(QStringLiteral("Shared"));
            QVERIFY(index >= 0);
            box->setCurrentIndex(index);
        } else {
            document->setGrammar(grammar->grammar());
        }
        QVERIFY(waitMapped(document));
        HPARSINGRESULTS shown = document->results();
        // a second run would have ended within this
        QTest::qWait(500);
        QVERIFY(waitMapped(document));
        QCOMPARE(document->mappingThread()->finishedRuns() - before, uint64_t(1));
        QCOMPARE(document->results(), shown);
        QVERIFY(findRow(document->resultsModel(), QStringLiteral("mine_value")).isValid());
        discard(document);
        app.controller()->closeAllDocuments();
    }
};

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(GrammarBoxTest)
#include "test_grammarbox.moc"
