// A grammar made in the editor as a user makes one: a new PNG grammar whose
// start structure holds the signature (eight bytes that must match) and the
// chunks, a structure of length, type, data (as long as the length says) and
// CRC, repeated to the end of the file; every element appended from the
// tree's context menu, named in the name field and set on its page; saved
// through Save As; the saved file maps a small PNG file chunk by chunk.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include "GrammarDocumentQT/GrammarTreeView.h"

#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>
#include <QTextStream>
#include <QToolBar>

namespace {

// A 1 x 1 grey PNG file: signature, IHDR, IDAT and IEND with their CRCs.
const QByteArray kPng = QByteArray::fromHex("89504e470d0a1a0a"
                                            "0000000d49484452000000010000000108000000003a7e9b55"
                                            "0000000a4944415478da6368000000820081da45083b"
                                            "0000000049454e44ae426082");

// The element kinds in the order of the context menu's Append list.
enum Kind { Binary = 0, Number = 3, String = 6, StructureReference = 8 };

// Appends an element of the kind at the end of the structure from its
// context menu (a structure reference to the named structure), leaves the
// new row's name editor alone, and gives the row the name in the name field.
void append(GrammarDocument *document, const QString &structure, Kind kind, const QString &name,
            const QString &target = QString())
{
    GrammarTreeView *view = document->treeView();
    GrammarTreeModel *model = document->treeModel();
    view->setCurrentIndex(rowNamed(model, structure));
    QMenu *menu = view->buildContextMenu(view->currentIndex());
    QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("Append"));
    QAction *action = menu->actions().at(0)->menu()->actions().at(kind);
    if (action->menu())
        for (QAction *inner : action->menu()->actions())
            if (inner->text() == target)
                action = inner;
    emit view->sigContextMenuAction(GrammarTreeView::actionRecord(action));
    if (QWidget *editor = QApplication::focusWidget())
        QTest::keyClick(editor, Qt::Key_Escape);
    const QModelIndex parent = rowNamed(model, structure);
    view->setCurrentIndex(model->index(model->rowCount(parent) - 1, 0, parent));
    typeInto(document->commonOptions().lineEditName, name);
    QCOMPARE(view->currentIndex().data().toString(), name);
}

} // namespace

class PngGrammarTest : public QObject {
    Q_OBJECT
private slots:
    void grammarMadeInTheEditorMapsAPngFile();
};

void PngGrammarTest::grammarMadeInTheEditorMapsAPngFile()
{
    GrammarDocument document(nullptr, QStringLiteral("png"));
    document.show();
    QVERIFY(QTest::qWaitForWindowExposed(&document));
    GrammarTreeModel *model = document.treeModel();
    QVERIFY(model);
    QCOMPARE(modelOutline(model), QStringLiteral("PNG file[]"));

    // The chunk: a second top-level structure whose numbers are big-endian.
    document.form()->actionAddStructure->trigger();
    if (QWidget *editor = QApplication::focusWidget())
        QTest::keyClick(editor, Qt::Key_Escape);
    document.treeView()->setCurrentIndex(model->index(1, 0));
    typeInto(document.commonOptions().lineEditName, QStringLiteral("Chunk"));
    const OptionsStructureWidgets &s = document.structureOptions();
    takeOver(s.checkBoxEndiannessDerived);
    QVERIFY(chooseInCombo(s.comboBoxEndianness, QStringLiteral("Big")));

    append(&document, QStringLiteral("Chunk"), Number, QStringLiteral("length"));
    const OptionsNumberWidgets &n = document.numberOptions();
    QVERIFY(chooseInCombo(n.comboBoxNumberLenSize, QStringLiteral("4")));
    append(&document, QStringLiteral("Chunk"), String, QStringLiteral("type"));
    const OptionsStringWidgets &t = document.stringOptions();
    QVERIFY(chooseInCombo(t.comboBoxStringType, QStringLiteral("Fixed length")));
    typeInto(t.lineEditStringLength, QStringLiteral("4"));
    append(&document, QStringLiteral("Chunk"), Binary, QStringLiteral("data"));
    const OptionsBinaryWidgets &b = document.binaryOptions();
    // As long as the chunk's own length says.
    QVERIFY(chooseInCombo(b.comboBoxBinaryLength, QStringLiteral("length")));
    append(&document, QStringLiteral("Chunk"), Number, QStringLiteral("crc"));
    QVERIFY(chooseInCombo(n.comboBoxNumberLenSize, QStringLiteral("4")));
    QVERIFY(chooseInCombo(n.comboBoxNumberDisplay, QStringLiteral("Hexadecimal")));

    // The file: the signature, then chunks to the end.
    append(&document, QStringLiteral("PNG file"), Binary, QStringLiteral("signature"));
    QVERIFY(chooseInCombo(b.comboBoxBinaryLength, QStringLiteral("8")));
    b.pushButtonBinaryFixedValuesAdd->click();
    typeIntoCell(b.tableWidgetBinaryFixedValues, 0, 0, QStringLiteral("PNG"));
    typeIntoCell(b.tableWidgetBinaryFixedValues, 0, 1, QStringLiteral("89504E470D0A1A0A"));
    b.checkBoxBinaryFixedValuesMustMatch->click();
    append(&document, QStringLiteral("PNG file"), StructureReference, QStringLiteral("chunks"),
           QStringLiteral("Chunk"));
    const OptionsRepeatWidgets &r = document.repeatOptions();
    typeInto(r.lineEditRepeatMin, QStringLiteral("1"));
    typeInto(r.lineEditRepeatMax, QStringLiteral("unlimited"));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(outline(document.grammar()), QStringLiteral("PNG file[signature,chunks] Chunk[length,type,data,crc]"));
    QVERIFY(document.isModified());

    // Saved through Save As, as the user does.
    QTemporaryDir folder;
    answerSaveDialog(folder.path(), QStringLiteral("png"));
    finishSave(&document, [&] { document.slotMenuFileSaveAs(); });
    const QString grammarPath = folder.filePath(QStringLiteral("png.grammar"));
    QVERIFY(QFileInfo::exists(grammarPath));
    QVERIFY(!document.isModified());
    QCOMPARE(writtenOutline(document.grammar()), outline(document.grammar()));

    const QString pngPath = folder.filePath(QStringLiteral("dot.png"));
    writeFile(pngPath, kPng);
    bool failed = true;
    const QString results = mapped(grammarPath, pngPath, &failed);
    QVERIFY2(!failed, qPrintable(results));
    // Three chunks, each with its length, type, data (none for IEND) and CRC,
    // and nothing after the end of the file.
    QCOMPARE(results, QStringLiteral("    PNG file [0] (0)\n"
                                     "    {\n"
                                     "        signature: PNG: 89 50 4E 47 0D 0A 1A 0A  [0]\n"
                                     "        Chunk [0] (8)\n"
                                     "        {\n"
                                     "            length: 13 [0]\n"
                                     "            type: \"IHDR\" [0]\n"
                                     "            data: 00 00 00 01 00 00 00 01 08 00 00 00 ... [0]\n"
                                     "            crc: 0x3A7E9B55 [0]\n"
                                     "        }\n"
                                     "        Chunk [0] (33)\n"
                                     "        {\n"
                                     "            length: 10 [0]\n"
                                     "            type: \"IDAT\" [0]\n"
                                     "            data: 78 DA 63 68 00 00 00 82 00 81  [0]\n"
                                     "            crc: 0xDA45083B [0]\n"
                                     "        }\n"
                                     "        Chunk [0] (55)\n"
                                     "        {\n"
                                     "            length: 0 [0]\n"
                                     "            type: \"IEND\" [0]\n"
                                     "            crc: 0xAE426082 [0]\n"
                                     "        }\n"
                                     "    }\n"));

    // A file whose signature is not PNG's is refused at its first bytes.
    QByteArray notPng = kPng;
    notPng[1] = 'X';
    const QString otherPath = folder.filePath(QStringLiteral("not.png"));
    writeFile(otherPath, notPng);
    mapped(grammarPath, otherPath, &failed);
    QVERIFY(failed);
}

TRELLAN_APP_TEST_MAIN(PngGrammarTest)
#include "test_png_grammar.moc"
