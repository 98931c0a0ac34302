// Grammar edits from a binary document: bytes that an unused element covers
// are selected, the hex view's context menu offers Insert, an element kind
// is chosen there, the new element panel is confirmed with a name, and the
// document maps again: the new result sits at the selected bytes.  The
// proposals follow the bytes (number size and value, string length type);
// selections that cross an element or structure boundary, or an element
// beyond the end of the file, are refused with a message; Cancel leaves the
// grammar as it was; Enclose in Structure moves the selected elements.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/QorHexEditor.h"
#include "ReferenceDocumentQT/NewElementPanel.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"

#include "elementstring.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace mappingtest;

namespace {

// magic (4 bytes), then 52 bytes no element describes yet, then a trailer.
const char kGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Blank" start="id:1" fileextension="blank">
<structure name="file" id="1" endian="big" signed="no">
    <number name="magic" id="2" type="integer" length="4"/>
    <binary name="rest" id="3" length="52" unused="yes"/>
    <number name="trailer" id="4" type="integer" length="8"/>
</structure>
</grammar>
</tgrm>
)";

// The same 64 bytes with free bytes inside and around a structure: magic,
// 8 free bytes (4..11), the structure "body" of 20 free bytes (12..31), 24
// free bytes (32..55), the trailer.
const char kNestedGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Nested" start="id:1" fileextension="blank">
<structure name="file" id="1" endian="big" signed="no">
    <number name="magic" id="2" type="integer" length="4"/>
    <binary name="lead" id="3" length="8" unused="yes"/>
    <structure name="body" id="5">
        <binary name="inner" id="6" length="20" unused="yes"/>
    </structure>
    <binary name="rest" id="7" length="24" unused="yes"/>
    <number name="trailer" id="4" type="integer" length="8"/>
</structure>
</grammar>
</tgrm>
)";

// The same file with structures to refer to: "pair" of 2 bytes, "loose"
// without a length of its own.
const char kReferenceGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Referring" start="id:1" fileextension="blank">
<structure name="file" id="1" endian="big" signed="no">
    <number name="magic" id="2" type="integer" length="4"/>
    <binary name="rest" id="3" length="52" unused="yes"/>
    <number name="trailer" id="4" type="integer" length="8"/>
</structure>
<structure name="pair" id="10" length="2" endian="big" signed="no">
    <number name="word" id="11" type="integer" length="2"/>
</structure>
<structure name="loose" id="20">
    <number name="byte" id="21" type="integer" length="1"/>
</structure>
</grammar>
</tgrm>
)";

// The fixture's 64 bytes, laid out for the proposals.
QByteArray fixture()
{
    QByteArray b = QByteArray("TRLN");
    b += QByteArray::fromHex("00000102");   // 4: a big-endian 258
    b += QByteArray::fromHex("03616200");   // 8: length-prefixed "ab"
    b += QByteArray("abc", 3) + '\0';       // 12: zero-terminated
    b += QByteArray("ab", 2) + QByteArray(2, '\0'); // 16: fixed
    b += QByteArray("abc", 3);              // 20: fixed
    b += QByteArray(1, '\0');               // 23: a single zero
    b += QByteArray::fromHex("0102030405060708"); // 24: binary
    b += QByteArray(16, 'S');               // 32: a structure's bytes
    b += QByteArray(8, 'x');                // 48: rest of the free bytes
    b += QByteArray::fromHex("0000000000000040"); // 56: trailer
    return b;
}

// Opens the hex view's context menu over the byte; chooses the entry of the
// path (submenus by their titles) or, with an empty path, nothing.  The
// entries of the menu, and of the insert submenu, come back.
struct MenuSeen {
    QStringList entries;
    QStringList insertEntries;
    // The insert submenu's own submenus: each entry's text, disabled ones
    // in brackets.
    QMap<QString, QStringList> insertSubmenus;
    bool chosen = false;
};

MenuSeen contextMenu(ReferenceDocument *document, qint64 position, const QStringList &path)
{
    MenuSeen seen;
    auto connection = QObject::connect(document, &ReferenceDocument::sigContextMenuAboutToShow, [&](QMenu *menu) {
        QMenu *insert = nullptr;
        for (QAction *action : menu->actions()) {
            seen.entries << action->text();
            if (action->menu() && action->text() == QStringLiteral("Insert"))
                insert = action->menu();
        }
        if (insert)
            for (QAction *action : insert->actions()) {
                seen.insertEntries << action->text();
                if (action->menu())
                    for (QAction *entry : action->menu()->actions())
                        seen.insertSubmenus[action->text()]
                            << (entry->isEnabled() ? entry->text()
                                                   : QLatin1Char('[') + entry->text() + QLatin1Char(']'));
            }
        QTimer::singleShot(0, menu, [&seen, menu, path, insert] {
            if (!qEnvironmentVariableIsEmpty("TRELLAN_DOCUMENT_SHOTS")) {
                if (insert) {
                    insert->popup(menu->geometry().topRight());
                    screenShot(QStringLiteral("context-menu-insert"));
                    insert->hide();
                } else {
                    screenShot(QStringLiteral("context-menu"));
                }
            }
            QMenu *current = menu;
            QAction *chosen = nullptr;
            QList<QMenu *> submenus;
            for (int i = 0; i < path.size() && current; ++i) {
                chosen = nullptr;
                for (QAction *action : current->actions())
                    if (action->text() == path.at(i))
                        chosen = action;
                if (!chosen)
                    break;
                if (i + 1 < path.size()) {
                    current = chosen->menu();
                    submenus.prepend(current);
                }
            }
            if (!chosen || path.isEmpty()) {
                menu->close();
                return;
            }
            seen.chosen = true;
            if (current != menu) {
                // An entry of a submenu: as Qt does, each submenu on the way
                // says it was triggered, the innermost first.
                menu->close();
                for (QMenu *submenu : submenus)
                    emit submenu->triggered(chosen);
            } else {
                menu->setActiveAction(chosen);
                QTest::keyClick(menu, Qt::Key_Return);
            }
        });
    });
    document->showRightClickContextMenu(pointOf(document, position));
    QObject::disconnect(connection);
    return seen;
}

// The result row's position, length (bytes) and value texts.
struct Row {
    qint64 position = -1;
    qint64 length = -1;
    QString value;
};

Row rowOf(ReferenceDocument *document, const QString &name)
{
    Row row;
    const QModelIndex index = findRow(document->resultsModel(), name);
    if (!index.isValid())
        return row;
    bool ok = false;
    row.position = index.siblingAtColumn(0).data().toString().toLongLong(&ok, 16);
    row.length = index.siblingAtColumn(2).data().toString().toLongLong(&ok, 0);
    row.value = index.siblingAtColumn(5).data().toString();
    return row;
}

} // namespace

class GrammarEditsTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    GrammarDocument *m_grammar = nullptr;
    TestDocument *m_document = nullptr;

    void openMapped(const char *grammarText = kGrammar)
    {
        const QString grammarPath = m_dir.filePath(QStringLiteral("blank.grammar"));
        const QString path = m_dir.filePath(QStringLiteral("fixture.blank"));
        writeFile(grammarPath, grammarText);
        writeFile(path, fixture());
        m_grammar = openGrammar(grammarPath);
        QVERIFY(m_grammar);
        m_document = openTestDocument(path);
        QVERIFY(m_document);
        m_document->setGrammar(m_grammar->grammar());
        QVERIFY(waitMapped(m_document));
    }

private slots:
    void init() { openMapped(); }
    void cleanup()
    {
        discard(m_document);
        m_document = nullptr;
        if (m_grammar) {
            m_grammar->setUnmodified();
            delete m_grammar;
            m_grammar = nullptr;
        }
    }

    void insert_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QStringList>("menuPath");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("stringType");
        QTest::newRow("number of 4 bytes") << qint64(4) << qint64(4) << QStringList{"Insert", "Number"} << "count"
                                           << 4 << "258" << 0;
        QTest::newRow("number of 3 bytes") << qint64(5) << qint64(3) << QStringList{"Insert", "Number"} << "three"
                                           << 3 << "258" << 0;
        QTest::newRow("number from 6 bytes") << qint64(4) << qint64(6) << QStringList{"Insert", "Number"} << "six"
                                             << 4 << "258" << 0;
        QTest::newRow("string 03 a b 00") << qint64(8) << qint64(4) << QStringList{"Insert", "String"} << "pascal"
                                          << 4 << "" << int(STRING_LENGTH_PASCAL);
        QTest::newRow("string a b c 00") << qint64(12) << qint64(4) << QStringList{"Insert", "String"} << "zero"
                                         << 4 << "" << int(STRING_LENGTH_ZERO_TERMINATED);
        QTest::newRow("string a b 00 00") << qint64(16) << qint64(4) << QStringList{"Insert", "String"} << "fixed"
                                          << 4 << "" << int(STRING_LENGTH_FIXED);
        QTest::newRow("string a b c") << qint64(20) << qint64(3) << QStringList{"Insert", "String"} << "fixed3" << 3
                                      << "" << int(STRING_LENGTH_FIXED);
        QTest::newRow("string 00") << qint64(23) << qint64(1) << QStringList{"Insert", "String"} << "single" << 1
                                   << "" << int(STRING_LENGTH_ZERO_TERMINATED);
        QTest::newRow("binary") << qint64(24) << qint64(8) << QStringList{"Insert", "Binary"} << "blob" << 8 << ""
                                << 0;
        QTest::newRow("structure") << qint64(32) << qint64(16) << QStringList{"Insert", "Structure"} << "header" << 16
                                   << "" << 0;
    }
    // Through the context menu and the panel: the proposal follows the
    // bytes, and after mapping again the new result covers the selection
    // (a number its chosen size) and the free bytes around it stay unused.
    void insert()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, length);
        QFETCH(QStringList, menuPath);
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(QString, value);
        QFETCH(int, stringType);
        selectRange(m_document, start, length);
        const MenuSeen seen = contextMenu(m_document, start, menuPath);
        QVERIFY2(seen.chosen, qPrintable(seen.entries.join(QLatin1Char('|'))));
        QCOMPARE(seen.entries.mid(0, 5), (QStringList{"Insert", "Find using Selection...", "Compare Code Pages...",
                                                      "Save Selection...", "Fill Selection..."}));
        QVERIFY(seen.entries.contains(QStringLiteral("Enclose in Structure")));
        QCOMPARE(seen.insertEntries, (QStringList{"Binary", "Custom", "Grammar Reference", "Number", "Offset",
                                                  "Script", "String", "Structure", "Structure Reference"}));
        const ReferenceDocument::InsertProposal &proposal = m_document->lastInsertProposal();
        QCOMPARE(proposal.size, size);
        QCOMPARE(proposal.position, quint64(start));
        QCOMPARE(proposal.offset, start - 4);
        QCOMPARE(proposal.structureName, QStringLiteral("file"));
        if (!value.isEmpty())
            QCOMPARE(proposal.value.toString(), value);
        if (stringType)
            QCOMPARE(int(proposal.stringType), stringType);

        NewElementPanel *panel = m_document->newElementPanel();
        QVERIFY(panel && panel->isVisible());
        QCOMPARE(panel->windowModality(), Qt::WindowModal);
        QCOMPARE(panel->nameEdit()->selectedText(), panel->nameEdit()->text());
        QVERIFY(panel->nameEdit()->text().startsWith(menuPath.last() == QLatin1String("Structure") ? "<new structure"
                                                                                                  : "<New Element"));
        QTest::keyClicks(panel->nameEdit(), name);
        screenShot(QStringLiteral("new-element-panel-") + name);
        QTest::mouseClick(panel->buttonBox()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QVERIFY(!panel->isVisible());
        // The change maps again (a burst of grammar notices may restart the run).
        QTRY_VERIFY_WITH_TIMEOUT(waitMapped(m_document) && findRow(m_document->resultsModel(), name).isValid(),
                                 20000);
        const Row added = rowOf(m_document, name);
        QCOMPARE(added.position, start);
        QCOMPARE(added.length, qint64(size));
        if (menuPath.last() == QLatin1String("Number"))
            QCOMPARE(added.value, value);
        // The free bytes before it (or, without any, after it) still belong
        // to the unused element; the trailer has not moved.
        QCOMPARE(rowOf(m_document, QStringLiteral("rest")).position, start > 4 ? qint64(4) : start + size);
        QCOMPARE(rowOf(m_document, QStringLiteral("trailer")).position, qint64(56));
        QCOMPARE(rowOf(m_document, QStringLiteral("trailer")).value, QStringLiteral("64"));
    }

    // The submenus that list structures leave out the start structure (the
    // file itself) and, like Custom without data-type scripts, say so when
    // they have nothing to offer.
    void insertSubmenus()
    {
        selectRange(m_document, 24, 2);
        MenuSeen seen = contextMenu(m_document, 24, {});
        const QStringList noStructure{"[No base structure defined in grammar]"};
        QCOMPARE(seen.insertSubmenus.value(QStringLiteral("Offset")), noStructure);
        QCOMPARE(seen.insertSubmenus.value(QStringLiteral("Structure Reference")), noStructure);
        QCOMPARE(seen.insertSubmenus.value(QStringLiteral("Custom")),
                 QStringList{"[No custom (scripted) data type created]"});
        cleanup();
        openMapped(kReferenceGrammar);
        selectRange(m_document, 24, 2);
        seen = contextMenu(m_document, 24, {});
        QCOMPARE(seen.insertSubmenus.value(QStringLiteral("Offset")), (QStringList{"pair", "loose"}));
        QCOMPARE(seen.insertSubmenus.value(QStringLiteral("Structure Reference")), (QStringList{"pair", "loose"}));
    }

    // A structure reference takes its structure's bytes, whatever is
    // selected: the free bytes after it keep the rest, so the trailer stays
    // at byte 56 and the grammar still maps.
    void structureReferenceTakesItsStructuresBytes_data()
    {
        QTest::addColumn<qint64>("selected");
        QTest::newRow("the structure's two bytes") << qint64(2);
        QTest::newRow("more bytes than it takes") << qint64(8);
    }
    void structureReferenceTakesItsStructuresBytes()
    {
        QFETCH(qint64, selected);
        cleanup();
        openMapped(kReferenceGrammar);
        selectRange(m_document, 24, selected);
        QVERIFY(contextMenu(m_document, 24, {"Insert", "Structure Reference", "pair"}).chosen);
        NewElementPanel *panel = m_document->newElementPanel();
        QVERIFY2(panel && panel->isVisible(), qPrintable(messages(m_document)));
        QCOMPARE(panel->windowTitle(), QStringLiteral("Add Structure Ref of size 2 at position 24 to file"));
        panel->nameEdit()->selectAll();
        QTest::keyClicks(panel->nameEdit(), QStringLiteral("ref"));
        QTest::mouseClick(panel->buttonBox()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            waitMapped(m_document) && findRow(m_document->resultsModel(), QStringLiteral("ref")).isValid(), 20000);
        // Mapped without failing: the grammar stays applied.
        QCOMPARE(m_document->grammar(), m_grammar->grammar());
        const Row reference = rowOf(m_document, QStringLiteral("ref"));
        QCOMPARE(reference.position, qint64(24));
        QCOMPARE(reference.length, qint64(2));
        QCOMPARE(rowOf(m_document, QStringLiteral("word")).value, QStringLiteral("258"));
        QCOMPARE(rowOf(m_document, QStringLiteral("rest")).position, qint64(4));
        QCOMPARE(rowOf(m_document, QStringLiteral("rest")).length, qint64(20));
        QCOMPARE(rowOf(m_document, QStringLiteral("trailer")).position, qint64(56));
        QCOMPARE(rowOf(m_document, QStringLiteral("trailer")).value, QStringLiteral("64"));
    }

    // A structure of no fixed length: the bytes a reference takes are not
    // known, so none is made.
    void referenceToAStructureWithoutALength()
    {
        cleanup();
        openMapped(kReferenceGrammar);
        selectRange(m_document, 24, 2);
        QVERIFY(contextMenu(m_document, 24, {"Insert", "Structure Reference", "loose"}).chosen);
        const QString message = QStringLiteral("The structure 'loose' has no fixed length, so the bytes a reference "
                                               "to it takes are not known: give the structure a length first");
        QCOMPARE(m_document->lastGrammarEditRefusal(), message);
        QVERIFY(messages(m_document).contains(message));
        QVERIFY(!m_document->newElementPanel() || !m_document->newElementPanel()->isVisible());
        QVERIFY(!m_grammar->isModified());
        // Other kinds still take the selected bytes.
        QVERIFY(contextMenu(m_document, 24, {"Insert", "Number"}).chosen);
        QCOMPARE(m_document->newElementPanel()->windowTitle(),
                 QStringLiteral("Add Number of size 2 at position 24 to file"));
        m_document->newElementPanel()->buttonBox()->button(QDialogButtonBox::Cancel)->click();
    }

    // Cancel leaves the grammar unchanged: the same rows after mapping.
    void cancelChangesNothing()
    {
        selectRange(m_document, 4, 4);
        QVERIFY(contextMenu(m_document, 4, {"Insert", "Number"}).chosen);
        NewElementPanel *panel = m_document->newElementPanel();
        panel->nameEdit()->clear();
        QVERIFY(!panel->buttonBox()->button(QDialogButtonBox::Ok)->isEnabled());
        QTest::keyClicks(panel->nameEdit(), QStringLiteral("x"));
        QVERIFY(panel->buttonBox()->button(QDialogButtonBox::Ok)->isEnabled());
        QTest::mouseClick(panel->buttonBox()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QVERIFY(!panel->isVisible());
        QVERIFY(!m_grammar->isModified());
        m_document->startMapping();
        QVERIFY(waitMapped(m_document));
        QVERIFY(!findRow(m_document->resultsModel(), QStringLiteral("x")).isValid());
        QCOMPARE(rowOf(m_document, QStringLiteral("rest")).length, qint64(52));
    }

    void refused_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("click");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("nested");
        QTest::newRow("into the next element") << qint64(50) << qint64(10) << qint64(52)
                                               << "crosses the boundary of the structure or element at position 50"
                                               << false;
        QTest::newRow("from the element before") << qint64(2) << qint64(4) << qint64(5)
                                                 << "crosses the boundary of the structure or element at position 2"
                                                 << false;
        // Free bytes on both sides: only the structure's edge is crossed.
        QTest::newRow("into a structure") << qint64(8) << qint64(8) << qint64(9)
                                          << "crosses the boundary of the structure or element at position 8" << true;
        QTest::newRow("out of a structure") << qint64(28) << qint64(8) << qint64(33)
                                            << "crosses the boundary of the structure or element at position 28"
                                            << true;
        QTest::newRow("over a whole structure") << qint64(10) << qint64(24) << qint64(20)
                                                << "crosses the boundary of the structure or element at position 10"
                                                << true;
    }
    // Selections reaching over an element's or a structure's edge are
    // refused with a message in the pane; no panel opens and the grammar
    // stays as it was.
    void refused()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, length);
        QFETCH(qint64, click);
        QFETCH(QString, message);
        QFETCH(bool, nested);
        if (nested) {
            cleanup();
            openMapped(kNestedGrammar);
            QCOMPARE(rowOf(m_document, QStringLiteral("inner")).position, qint64(12));
            QCOMPARE(rowOf(m_document, QStringLiteral("rest")).position, qint64(32));
        }
        selectRange(m_document, start, length);
        const MenuSeen seen = contextMenu(m_document, click, {"Insert", "Number"});
        QVERIFY2(seen.chosen, qPrintable(seen.entries.join(QLatin1Char('|'))));
        QVERIFY2(m_document->lastGrammarEditRefusal().contains(message),
                 qPrintable(m_document->lastGrammarEditRefusal()));
        QVERIFY(messages(m_document).contains(message));
        QVERIFY(!m_document->newElementPanel() || !m_document->newElementPanel()->isVisible());
        QVERIFY(!m_grammar->isModified());
    }

    // The caret after the last byte (insert mode): nothing there to describe.
    void beyondTheEnd()
    {
        setInsertMode(m_document, true);
        m_document->slotHexEditorGotoPosition(64);
        m_document->slotSelectionChanged(m_document->selectionManager()->currentSelection());
        QCOMPARE(m_document->currentPosition(), quint64(64));
        QVERIFY(!m_document->insertElementForSelection(ELEMENT_NUMBER, QStringLiteral("Number"), nullptr, nullptr));
        const QString message = QStringLiteral("No element can be inserted beyond the end of the file (64 bytes)");
        QCOMPARE(m_document->lastGrammarEditRefusal(), message);
        QVERIFY(messages(m_document).contains(message));
        QVERIFY(!m_document->newElementPanel() || !m_document->newElementPanel()->isVisible());
        QVERIFY(!m_grammar->isModified());
    }

    // Over bytes an element describes there is no Insert; outside a
    // selection the menu offers Find and the connect entry.
    void menuEntries()
    {
        selectRange(m_document, 0, 4);
        QStringList entries = contextMenu(m_document, 1, {}).entries;
        QCOMPARE(entries, (QStringList{"Find using Selection...", "Compare Code Pages...", "Save Selection...",
                                       "Fill Selection...", "Enclose in Structure",
                                       m_document->form()->actionConnect_Results_to_Hex_View->isChecked()
                                           ? "Disconnect from Results"
                                           : entries.last()}));
        QVERIFY(entries.last() == QLatin1String("Connect to Results") ||
                entries.last() == QLatin1String("Disconnect from Results"));
        entries = contextMenu(m_document, 40, {}).entries;
        QCOMPARE(entries.first(), QStringLiteral("Find..."));
        QCOMPARE(entries.size(), 2);
    }

    // Enclose in Structure on magic and the free bytes: one new structure
    // holds both, at the same place; right to left encloses the same.
    void enclose_data()
    {
        QTest::addColumn<bool>("backwards");
        QTest::newRow("left to right") << false;
        QTest::newRow("right to left") << true;
    }
    void enclose()
    {
        QFETCH(bool, backwards);
        selectRange(m_document, backwards ? 9 : 1, 1);
        m_document->selectionManager()->extendSelectionTo(backwards ? 1 : 9);
        QVERIFY(contextMenu(m_document, 3, {"Enclose in Structure"}).chosen);
        QTRY_VERIFY_WITH_TIMEOUT(waitMapped(m_document) &&
                                     findRow(m_document->resultsModel(), QStringLiteral("magic"))
                                         .parent()
                                         .siblingAtColumn(4)
                                         .data()
                                         .toString()
                                         .startsWith(QStringLiteral("<Enclosing Structure")),
                                 20000);
        const QModelIndex magic = findRow(m_document->resultsModel(), QStringLiteral("magic"));
        QVERIFY(magic.isValid());
        const QString parent = magic.parent().siblingAtColumn(4).data().toString();
        QVERIFY2(parent.startsWith(QStringLiteral("<Enclosing Structure")), qPrintable(parent));
        QCOMPARE(findRow(m_document->resultsModel(), QStringLiteral("rest")).parent().siblingAtColumn(4).data(),
                 QVariant(parent));
        QCOMPARE(rowOf(m_document, QStringLiteral("trailer")).position, qint64(56));
        QVERIFY(findRow(m_document->resultsModel(), QStringLiteral("trailer")).parent().siblingAtColumn(4).data() !=
                QVariant(parent));
    }
};

TRELLAN_APP_TEST_MAIN(GrammarEditsTest)
#include "test_grammaredits.moc"
