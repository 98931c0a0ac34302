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
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray Pattern(int size)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(static_cast<char>((i * 131 + i / 7) & 0xFF));
    return bytes;
}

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

QMap<QString, QString> Shown(const HashValuePanel *panel)
{
    QMap<QString, QString> values;
    for (int row = 0; row < panel->rowCount(); ++row)
        values.insert(panel->nameText(row), panel->valueText(row));
    return values;
}

} // namespace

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
        QTRY_COMPARE(Shown(panel), ValuesOf(documentBytes(m_document, 100, 1000)));
        // Another selection.
        selectRange(m_document, 2000, 37);
        QTRY_COMPARE(Shown(panel), ValuesOf(documentBytes(m_document, 2000, 37)));
        // An edit inside it: the same range over other bytes.
        selectRange(m_document, 2010, 1);
        typeHex(m_document, QByteArray("\xAB\xCD", 2));
        selectRange(m_document, 2000, 37);
        QTRY_COMPARE(Shown(panel), ValuesOf(documentBytes(m_document, 2000, 37)));
        QCOMPARE(documentBytes(m_document, 2010, 2), QByteArray("\xAB\xCD", 2));
    }

    void theHistogramCountsTheSelection()
    {
        ReferenceDocumentForm *form = m_document->form();
        QVERIFY(form->actionShow_Histogram->isEnabled());
        selectRange(m_document, 10, 300);
        form->actionShow_Histogram->trigger();
        auto *panel = m_document->findChild<HistogramPanel *>();
        QVERIFY(panel);
        QVERIFY(panel->isVisible());
        QTRY_COMPARE(panel->countedLength(), uint64_t(300));
        QTRY_VERIFY(!panel->isComputing());
        const QByteArray bytes = documentBytes(m_document, 10, 300);
        for (int value = 0; value < 256; ++value)
            QCOMPARE(panel->counts()[static_cast<size_t>(value)], uint64_t(bytes.count(static_cast<char>(value))));
        selectRange(m_document, 0, 5000);
        QTRY_COMPARE(panel->countedLength(), uint64_t(5000));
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
        const QByteArray first = documentBytes(m_document, 50, 100);
        QCOMPARE(comparison->hexField()->text(),
                 HexStrConverter::bytesToHex(reinterpret_cast<const unsigned char *>(first.constData()), 100, true));
        // Closing hides it; the next time it is the same window.
        comparison->close();
        selectRange(m_document, 7, 3);
        form->actionShow_Codepage_Compare->trigger();
        QCOMPARE(m_document->findChildren<CodePageCmp *>().size(), 1);
        QCOMPARE(comparison->hexField()->text().remove(QLatin1Char(' ')),
                 QString::fromLatin1(documentBytes(m_document, 7, 3).toHex().toUpper()));
    }

    void thePanelsGoWithTheDocument()
    {
        selectRange(m_document, 0, 4000);
        m_document->form()->actionShow_Checksums->trigger();
        m_document->form()->actionShow_Histogram->trigger();
        m_document->form()->actionShow_Codepage_Compare->trigger();
        QPointer<HashValuePanel> checksums = m_document->findChild<HashValuePanel *>();
        QPointer<HistogramPanel> histogram = m_document->findChild<HistogramPanel *>();
        QPointer<CodePageCmp> comparison = m_document->findChild<CodePageCmp *>();
        QVERIFY(checksums && histogram && comparison);
        // Gone while they may still be computing.
        discard(m_document);
        m_document = nullptr;
        QVERIFY(!checksums && !histogram && !comparison);
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    TestDocument *m_document = nullptr;
};

TRELLAN_APP_TEST_MAIN(DocumentPanelsTest)
#include "doc_panels.moc"
