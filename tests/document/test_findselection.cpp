// "Find using Selection" from the hex view's context menu searches for
// exactly the selected bytes: a place that matches only the selection's
// first part is no hit.  A selection longer than the find dialog's search
// field holds is refused with a message, and no search starts.
#include "DocumentTestSupport.h"

#include "FindDialog/FindDialog.h"
#include "FindDialog/SearchResultsModel.h"

#include <QLineEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

class FindSelectionTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        QRandomGenerator random(42);
        m_bytes.resize(40000);
        for (char &byte : m_bytes)
            byte = static_cast<char>(random.bounded(256));
        m_path = m_dir.filePath(QStringLiteral("data.bin"));
        ModalAnswerer::clear();
    }

    // The selection's first 1,500 bytes also stand at 20,000, and the whole
    // selection at 25,000; the longest selection the field holds is found
    // whole too.
    void searchesForTheWholeSelection_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("2,000 bytes") << 2000;
        QTest::newRow("the field's most") << FindDialog::maximumSearchBytes();
    }
    void searchesForTheWholeSelection()
    {
        QFETCH(int, length);
        const QByteArray selected = m_bytes.mid(100, length);
        m_bytes.replace(20000, 1500, selected.left(1500));
        m_bytes.replace(25000, length, selected);
        writeFile(m_path, m_bytes);
        const QList<qint64> expected = placesOf(m_bytes, selected);
        QCOMPARE(expected, (QList<qint64>{100, 25000}));

        TestDocument *document = openTestDocument(m_path);
        QVERIFY(document);
        selectRange(document, 100, length);
        QVERIFY(chooseContextMenuEntry(document, 100, length, QStringLiteral("Find using Selection...")));
        auto *dialog = document->findChild<FindDialog *>();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->findWorker()->isRunning(), 30000);
        QTRY_COMPARE(listedHits(dialog), expected);
        // The field shows the whole search value.
        QCOMPARE(dialog->lineEditTextHex->text().remove(QLatin1Char(' ')), QString::fromLatin1(selected.toHex()));
        QVERIFY(ModalAnswerer::texts().isEmpty());
        discard(document);
    }

    void refusesWhatTheFieldCannotHold()
    {
        writeFile(m_path, m_bytes);
        TestDocument *document = openTestDocument(m_path);
        QVERIFY(document);
        const int length = FindDialog::maximumSearchBytes() + 1;
        selectRange(document, 10, length);
        QVERIFY(chooseContextMenuEntry(document, 10, length, QStringLiteral("Find using Selection...")));
        QTRY_COMPARE(ModalAnswerer::texts().size(), 1);
        QCOMPARE(ModalAnswerer::texts().first(),
                 QStringLiteral("Find using Selection: The selection holds %1 bytes; at most %2 bytes can be searched "
                                "for. Select fewer bytes.")
                     .arg(length)
                     .arg(length - 1));
        auto *dialog = document->findChild<FindDialog *>();
        QVERIFY(!dialog || (!dialog->isVisible() && dialog->resultsModel()->rowCount() == 0));
        discard(document);
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    QByteArray m_bytes;
};

TRELLAN_APP_TEST_MAIN(FindSelectionTest)
#include "test_findselection.moc"
