// The analysis windows in a binary document: opened from the Window menu,
// following the selection and the edits of the bytes, the encoding
// comparison fed from the selection, all gone with the document.
#include "DocumentTestSupport.h"

#include "CodePageCmp/CodePageCmp.h"
#include "HashValuePanel/HashValue.h"
#include "HashValuePanel/HashValuePanel.h"
#include "Helpers/HexStrConverter.h"
#include "HistogramPanel/HistogramPanel.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Byte i is the low byte of i * 131 + i / 7: byte 0 is 0x00, byte 1 is 0x83, and byte 7 is 918 &
// 0xFF = 0x96. The i / 7 term keeps the sequence from repeating every 256 bytes, so a panel
// reading from a wrong offset gives other values.
QByteArray Pattern(int size)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(static_cast<char>((i * 131 + i / 7) & 0xFF));
    return bytes;
}

// The expected values, from fresh hash objects fed in a single update. They come from the same
// createHashValues classes, so a comparison with the panel checks which bytes it read rather than
// the algorithms.
QMap<QString, QString> ValuesOf(const QByteArray &bytes)
{
    QMap<QString, QString> values;
    for (auto &value : createHashValues()) {
        value->init();
        value->update(reinterpret_cast<const uint8_t *>(bytes.constData()), static_cast<size_t>(bytes.size()));
        value->finish();
        values.insert(QString::fromStdString(value->name()), QString::fromStdString(value->value()));
    }
    return values;
}

// Gives the panel's rows the same shape as ValuesOf, keyed by name, so the order of the rows does
// not matter in a comparison.
QMap<QString, QString> Shown(const HashValuePanel *panel)
{
    QMap<QString, QString> values;
    for (int row = 0; row < panel->rowCount(); ++row)
        values.insert(panel->nameText(row), panel->valueText(row));
    return values;
}

// The texts of the panel's status bar widgets.
QStringList statusTexts(QWidget *panel)
{
    // findChildren searches the whole tree, so the parent check keeps only labels sitting directly
    // in a status bar.
    QStringList texts;
    for (QLabel *label : panel->findChildren<QLabel *>())
        if (qobject_cast<QStatusBar *>(label->parentWidget()))
            texts << label->text();
    return texts;
}

} // namespace

// Qt Test calls init before and cleanup after each test function, so every test has its own
// document over a freshly written file, and edits do not carry over.
class DocumentPanelsTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("data.bin"));
        writeFile(m_path, Pattern(5000));
        m_document = openTestDocument(m_path);
        QVERIFY(m_document);
    }
    void cleanup()
    {
        // After thePanelsGoWithTheDocument the pointer is already null, so discard is called with
        // null then.
        discard(m_document);
        m_document = nullptr;
    }

    void checksumsFollowTheSelectionAndTheEdits()
    {
        ReferenceDocumentForm *form = m_document->form();
        QVERIFY(form->actionShow_Checksums->isEnabled());
        selectRange(m_document, 100, 1000);
        form->actionShow_Checksums->trigger();
        auto *panel = m_document->findChild<HashValuePanel *>();
        QVERIFY(panel);
        QVERIFY(panel->isVisible());
        // The values may arrive after the trigger, so this runs the event loop and compares again
        // until both maps match or the time runs out.
        QTRY_COMPARE(Shown(panel), ValuesOf(documentBytes(m_document, 100, 1000)));
        // Another selection.
        selectRange(m_document, 2000, 37);
        QTRY_COMPARE(Shown(panel), ValuesOf(documentBytes(m_document, 2000, 37)));
        // An edit inside it: the same range over other bytes.
        selectRange(m_document, 2010, 1);
        typeHex(m_document, QByteArray("\xAB\xCD", 2));
        // The same range as before the edit, so only the changed bytes can make the values differ.
        selectRange(m_document, 2000, 37);
        QTRY_COMPARE(Shown(panel), ValuesOf(documentBytes(m_document, 2000, 37)));
        // Both sides of the comparison above come from the document, so it would also hold if the
        // typing had been lost. This shows the edit arrived: the pattern has AD 30 at this place.
        QCOMPARE(documentBytes(m_document, 2010, 2), QByteArray("\xAB\xCD", 2));
    }

    // The histogram counts the whole file once: neither the caret's byte of
    // a fresh window nor a selection nor a later edit changes its counts.
    void theHistogramCountsTheWholeFileOnce()
    {
        ReferenceDocumentForm *form = m_document->form();
        QVERIFY(form->actionShow_Histogram->isEnabled());
        form->actionShow_Histogram->trigger();
        auto *panel = m_document->findChild<HistogramPanel *>();
        QVERIFY(panel);
        QVERIFY(panel->isVisible());
        // The counts are complete only when the computation has ended.
        QTRY_VERIFY(!panel->isComputing());
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Read from disk before the edit below, which is made in the open document, so the
        // expected counts stay those of the original 5000 bytes.
        const QByteArray bytes = file.readAll();
        auto countsAreTheFiles = [&] {
            QCOMPARE(panel->countedLength(), uint64_t(bytes.size()));
            for (int value = 0; value < 256; ++value)
                QCOMPARE(panel->counts()[static_cast<size_t>(value)], uint64_t(bytes.count(static_cast<char>(value))));
            // The number in the text is the size init writes; change both together.
            const QStringList shown = statusTexts(panel);
            QVERIFY2(shown.contains(QStringLiteral("All bytes: 5000")), qPrintable(shown.join('|')));
        };
        countsAreTheFiles();
        selectRange(m_document, 10, 300);
        typeHex(m_document, QByteArray("\xAB\xCD", 2));
        form->actionShow_Histogram->trigger();
        // The counts are already right, so there is no change to wait for. The pause gives an
        // unwanted recount time to start and show itself in the checks below.
        QTest::qWait(200);
        QVERIFY(!panel->isComputing());
        countsAreTheFiles();
    }

    void theEncodingComparisonGetsTheFirstBytesOfTheSelection()
    {
        ReferenceDocumentForm *form = m_document->form();
        QVERIFY(form->actionShow_Codepage_Compare->isEnabled());
        selectRange(m_document, 50, 400);
        form->actionShow_Codepage_Compare->trigger();
        auto *comparison = m_document->findChild<CodePageCmp *>();
        QVERIFY(comparison);
        QVERIFY(comparison->isVisible());
        QCOMPARE(comparison->encodingBox()->currentText(), m_document->currentEncodingName());
        // Of the 400 selected bytes, only the first 100 are expected in the field.
        const QByteArray first = documentBytes(m_document, 50, 100);
        QCOMPARE(comparison->hexField()->text(),
                 HexStrConverter::bytesToHex(reinterpret_cast<const unsigned char *>(first.constData()), 100, true));
        // Closing hides it; the next time it is the same window.
        comparison->close();
        selectRange(m_document, 7, 3);
        form->actionShow_Codepage_Compare->trigger();
        // A second window would make this 2. The pointer found earlier is used again below, so
        // closing must not delete the window.
        QCOMPARE(m_document->findChildren<CodePageCmp *>().size(), 1);
        // A selection shorter than 100 bytes is shown whole. Bytes 7 to 9 of the pattern are 96 19
        // 9C, compared without spaces as 96199C.
        QCOMPARE(comparison->hexField()->text().remove(QLatin1Char(' ')),
                 QString::fromLatin1(documentBytes(m_document, 7, 3).toHex().toUpper()));
    }

    void thePanelsGoWithTheDocument()
    {
        selectRange(m_document, 0, 4000);
        m_document->form()->actionShow_Checksums->trigger();
        m_document->form()->actionShow_Histogram->trigger();
        m_document->form()->actionShow_Codepage_Compare->trigger();
        // A QPointer turns null when its object is destroyed, so it can be tested after the
        // document is gone.
        QPointer<HashValuePanel> checksums = m_document->findChild<HashValuePanel *>();
        QPointer<HistogramPanel> histogram = m_document->findChild<HistogramPanel *>();
        QPointer<CodePageCmp> comparison = m_document->findChild<CodePageCmp *>();
        // Without this check, panels that were never created would pass the last one.
        QVERIFY(checksums && histogram && comparison);
        // Gone while they may still be computing.
        discard(m_document);
        m_document = nullptr;
        // No event loop runs in this function after discard, so the panels must be destroyed by
        // the time it returns.
        QVERIFY(!checksums && !histogram && !comparison);
    }

private:
    // Shared by all tests of the run and removed from disk with the test object.
    QTemporaryDir m_dir;
    QString m_path;
    TestDocument *m_document = nullptr;
};

TRELLAN_APP_TEST_MAIN(DocumentPanelsTest)
#include "doc_panels.moc"
