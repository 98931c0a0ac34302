// The selections table under the hex view shows the bytes under the
// selection as they are: after an edit and its undo, after another program
// wrote into the file in place (read again at once, or shown under the
// window's own changes), and after the file was replaced and read again from
// the notice strip.  The Content cell equals the window's own bytes there,
// and the hex view's.  A file read again shorter than the selections cuts
// them to it, and the strip across the window says so.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "HexEditor/SelectionManager.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/SelectionsTableWidget.h"
#include "TrellanDocument/FileNoticeBar.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QUndoStack>
#include <QtTest>

#include <unistd.h>

#include <cstdio>

namespace {

const qint64 kSelected = 0x100;
const int kLength = 4;

// Bytes of 0x80 and up, with four zero bytes at the selection.
QByteArray fixture()
{
    QByteArray bytes(4096, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(0x80 + (i * 7) % 0x80);
    bytes.replace(kSelected, kLength, QByteArray(kLength, '\0'));
    return bytes;
}

// As dd conv=notrunc writes: the same file, its other bytes untouched.  The
// pause lets the modification time move on.
void writeInPlace(const QString &path, qint64 position, const QByteArray &bytes)
{
    QTest::qWait(20);
    FILE *file = std::fopen(QFile::encodeName(path).constData(), "r+b");
    QVERIFY(file);
    QCOMPARE(std::fseek(file, static_cast<long>(position), SEEK_SET), 0);
    QCOMPARE(std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), file), size_t(bytes.size()));
    QCOMPARE(std::fclose(file), 0);
}

// As an editor saves: another file renamed over the path.
void replace(const QString &path, const QByteArray &bytes)
{
    const QString other = path + QStringLiteral(".other");
    writeFile(other, bytes);
    QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
}

QString contentCell(ReferenceDocument *document)
{
    QTableWidgetItem *item = document->form()->tableWidgetSelections->item(0, 3);
    return item ? item->text() : QStringLiteral("<no cell>");
}

QString spaced(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }

bool clickNotice(ReferenceDocument *document, const QString &text)
{
    if (!QTest::qWaitFor([document] { return document->fileNoticeBar()->isVisible(); }, 5000))
        return false;
    QPushButton *button = document->fileNoticeBar()->button(text);
    if (!button) {
        qWarning("no button '%s' on the strip '%s'", qPrintable(text), qPrintable(document->fileNoticeBar()->text()));
        return false;
    }
    button->click();
    return true;
}

} // namespace

class SelectionsTableTest : public QObject {
    Q_OBJECT
private slots:
    void init() { ModalAnswerer::clear(); }

    void contentFollowsTheBytes_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("filled") << "fill" << QByteArray("\x42\x42\x42\x42", 4);
        QTest::newRow("filled, then undone") << "fill undone" << QByteArray(kLength, '\0');
        QTest::newRow("written in place, read again at once") << "in place" << QByteArray("\x00\x42\x00\x00", 4);
        QTest::newRow("written in place under the window's changes")
            << "in place, modified" << QByteArray("\x00\x42\x00\x00", 4);
        QTest::newRow("replaced, reloaded from the strip") << "replaced" << QByteArray("\x00\x42\x00\x00", 4);
        QTest::newRow("written in place under changes, reloaded from the strip")
            << "in place, modified, reloaded" << QByteArray("\x00\x42\x00\x00", 4);
    }
    void contentFollowsTheBytes()
    {
        QFETCH(QString, change);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("data.bin"));
        writeFile(path, fixture());
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        if (change.contains(QStringLiteral("modified")))
            applyEdit(document, QStringLiteral("ovr 2048 11"));
        selectRange(document, kSelected, kLength);
        QCOMPARE(contentCell(document), spaced(QByteArray(kLength, '\0')));
        if (change.startsWith(QStringLiteral("fill"))) {
            applyEdit(document, QStringLiteral("fil %1 %2 42").arg(kSelected).arg(kLength));
            if (change.endsWith(QStringLiteral("undone"))) {
                QVERIFY(document->undoStack()->canUndo());
                document->undoStack()->undo();
            }
        } else if (change.startsWith(QStringLiteral("in place"))) {
            writeInPlace(path, kSelected + 1, QByteArray("\x42", 1));
            QVERIFY(QTest::qWaitFor([document] { return document->fileNoticeBar()->isVisible(); }, 5000));
            if (change.endsWith(QStringLiteral("reloaded")))
                QVERIFY(clickNotice(document, QStringLiteral("Reload")));
        } else {
            QByteArray bytes = fixture();
            bytes[int(kSelected + 1)] = '\x42';
            QTest::qWait(20);
            replace(path, bytes);
            QVERIFY(clickNotice(document, QStringLiteral("Reload")));
        }
        QCOMPARE(documentBytes(document, kSelected, kLength).toHex(), expected.toHex());
        Selection *selection = document->selectionManager()->currentSelection();
        QVERIFY(selection);
        QCOMPARE(selection->start(), kSelected);
        QCOMPARE(selection->length(), qint64(kLength));
        QCOMPARE(contentCell(document), spaced(expected));
        discard(document);
    }

    void selectionsCutToAShorterFile_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QList<qint64>>("selected"); // start and end of each selection
        QTest::addColumn<QList<qint64>>("kept");     // what remains of them
        QTest::addColumn<QString>("said");
        const QString one = QStringLiteral("The file was read again and has 4 bytes now: ");
        QTest::newRow("a selection past the end, replaced and reloaded from the strip")
            << "replaced" << QList<qint64>{0, 7} << QList<qint64>{0, 3}
            << one + QStringLiteral("the selection that reached past its end was cut to it.");
        QTest::newRow("a selection past the end, written shorter in place and read again at once")
            << "in place" << QList<qint64>{0, 7} << QList<qint64>{0, 3}
            << one + QStringLiteral("the selection that reached past its end was cut to it.");
        QTest::newRow("a selection backwards past the end")
            << "replaced" << QList<qint64>{9, 2} << QList<qint64>{3, 2}
            << one + QStringLiteral("the selection that reached past its end was cut to it.");
        QTest::newRow("a selection beyond the end")
            << "replaced" << QList<qint64>{16, 23} << QList<qint64>{3, 3}
            << one + QStringLiteral("the selection that began past its end was dropped.");
        QTest::newRow("selections within, across and beyond the end")
            << "replaced" << QList<qint64>{1, 1, 2, 9, 20, 30, 40, 41} << QList<qint64>{1, 1, 2, 3}
            << one + QStringLiteral("the selection that reached past its end was cut to it; the 2 selections that "
                                    "began past its end were dropped.");
    }
    // A file read again that is shorter than the selections: each selection
    // ends at its last byte now, one that began past it goes, the table and
    // the highlight show only bytes the file has, and the pane and the
    // notice strip say what became of the selections.
    void selectionsCutToAShorterFile()
    {
        QFETCH(QString, change);
        QFETCH(QList<qint64>, selected);
        QFETCH(QList<qint64>, kept);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("shorter.bin"));
        writeFile(path, fixture().left(64));
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        SelectionManager *manager = document->selectionManager();
        selectRange(document, selected[0], 1);
        manager->currentSelection()->set(selected[0], selected[1], false, true);
        for (int i = 2; i < selected.size(); i += 2) {
            Selection *more = manager->createSelection();
            more->set(selected[i], selected[i + 1], false, true);
            manager->addSelection(more);
        }
        QCOMPARE(manager->selectionCount(), selected.size() / 2);
        const QByteArray shorter = fixture().left(4);
        if (change == QLatin1String("in place")) {
            // cut short in place to the bytes it began with
            QTest::qWait(20);
            QCOMPARE(::truncate(QFile::encodeName(path).constData(), shorter.size()), 0);
            QVERIFY(QTest::qWaitFor([document] { return document->fileLength() == 4; }, 5000));
        } else {
            QTest::qWait(20);
            replace(path, shorter);
            QVERIFY(clickNotice(document, QStringLiteral("Reload")));
        }
        QCOMPARE(document->fileLength(), BYTEARRAYLENGTH(4));
        QCOMPARE(documentBytes(document), shorter);
        QList<qint64> now;
        for (const Selection *selection : manager->selections())
            now << selection->anchor() << selection->cursor();
        QCOMPARE(now, kept);
        for (qint64 position = 4; position < 64; ++position)
            QVERIFY2(!manager->isPositionSelected(position), qPrintable(QString::number(position)));
        SelectionsTableWidget *table = document->form()->tableWidgetSelections;
        for (int row = 0; row < manager->selectionCount(); ++row) {
            const Selection *selection = manager->selectionAt(row);
            QCOMPARE(table->item(row, 0)->text(),
                     SelectionsTableWidget::formatValue(selection->start(), table->displayType(0)));
            QCOMPARE(table->item(row, 1)->text(),
                     SelectionsTableWidget::formatValue(selection->end(), table->displayType(1)));
            QCOMPARE(table->item(row, 2)->text(),
                     SelectionsTableWidget::formatValue(selection->length(), table->displayType(2)));
        }
        QCOMPARE(contentCell(document),
                 spaced(shorter.mid(int(manager->selectionAt(0)->start()), int(manager->selectionAt(0)->length()))));
        const QString pane = mappingtest::messages(document);
        QVERIFY2(pane.contains(said), qPrintable(pane));
        // Seen without opening the pane: the strip across the window says it.
        const QString lead = change == QLatin1String("in place")
                                 ? QStringLiteral("The file 'shorter.bin' was changed by another program. This window "
                                                  "read it again and shows it as it is now. ")
                                 : QStringLiteral("The file 'shorter.bin' was read again. ");
        QVERIFY(document->fileNoticeBar()->isVisible());
        QCOMPARE(document->fileNoticeBar()->text(),
                 lead + QStringLiteral("It has 4 bytes now") + said.mid(said.indexOf(QLatin1Char(':'))));
        discard(document);
    }
};

TRELLAN_APP_TEST_MAIN(SelectionsTableTest)
#include "test_selectionstable.moc"
