// Grammar edits from the binary document: a new element for the selected
// bytes inside the structure the results show there (guessing its size,
// string type and value from the bytes, confirmed in the new element panel),
// and the selected elements enclosed in a new structure.  Both change the
// live grammar; the grammar document follows through its change callbacks
// and this document maps again.
#include "ReferenceDocumentQT/ReferenceDocument.h"

#include "Helpers/QOstrixString.h"
#include "HexEditor/QorHexEditor.h"
#include "HexEditor/Selection.h"
#include "HexEditor/SelectionManagerQT.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/NewElementPanel.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "TrellanDocument/DocumentSeams.h"

#include "element.h"
#include "elementcustom.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "structure.h"
#include "value.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

// Serves two edits that end in a fresh mapping. For an insert, fillInsertMenu packs an InsertEntry
// into its actions, the triggered slot unpacks it, and insertElementForSelection checks the byte
// range, finds the structure around it and builds an element that is not yet part of that
// structure. The panel receives the element, and its signal leads to slotElementAdded, which maps
// again. The enclose edit gathers the elements under a selection and hands them with an index to
// the structure that holds them. Both first make sure that no script has the grammar in use.
// Positions are bytes here, while the result queries take bits.
Q_DECLARE_METATYPE(ReferenceDocument::InsertEntry)

namespace {

// Handles without references, freed with ResultsFreeArray.
struct ResultPath {
    // Owned by this struct, so a path must not be copied: the implicit copy would share the
    // pointer and free the array twice.
    HPARSINGRESULT *results = nullptr;
    int32_t count = 0;
    ~ResultPath()
    {
        if (results && ResultsFreeArray(results))
            REPORT_DESTROY("result path", "ResultsFreeArray");
    }
    // The path runs from the outermost result to the innermost, so the last entry is the most
    // specific one. An empty path gives null.
    HPARSINGRESULT deepest() const { return count ? results[count - 1] : nullptr; }
};

// Converts the byte position to bits, so byte 16 is asked for as bit 128. Pass a fresh path: an
// array it already held would be overwritten without being freed.
RC queryPath(HPARSINGRESULTS results, uint64_t position, ResultPath *path)
{
    return ResultsQueryResultPath(results, position * 8, &path->results, nullptr, &path->count);
}

// A failed query gives an empty name instead of an error, so a caller can put the result straight
// into a menu or a message.
QString structureName(HSTRUCTURE structure)
{
    HSTRING name = nullptr;
    return StructureQueryName(structure, &name) ? QString() : QOstrixString(name).text();
}

// The length type a string of these bytes most likely has.
STRING_LENGTH_TYPE guessStringType(const QByteArray &bytes)
{
    const int n = bytes.size();
    // Without a closing zero nothing in the bytes marks an end. Empty input leaves here too, which
    // keeps the indexing below within bounds.
    if (!n || bytes.at(n - 1) != 0)
        return STRING_LENGTH_FIXED;
    // A lone zero is an empty terminated string. It has to be caught before the Pascal test, which
    // it would also pass, as 0 equals n - 1.
    if (n == 1)
        return STRING_LENGTH_ZERO_TERMINATED;
    // The first byte counts the bytes after it: 03 41 42 00 has n = 4 and 3 == 4 - 1. The cast
    // keeps counts above 127 from turning negative.
    if (static_cast<uint8_t>(bytes.at(0)) == n - 1)
        return STRING_LENGTH_PASCAL;
    // More than one zero at the end looks like padding of a fixed field: 41 42 00 00 is fixed,
    // while 41 42 00 goes on to zero-terminated.
    if (n >= 2 && bytes.at(n - 2) == 0)
        return STRING_LENGTH_FIXED;
    return STRING_LENGTH_ZERO_TERMINATED;
}

// Rounds down to a size a number can be read with: 12 bytes give 8, 6 give 4, and 1 to 3 stay as
// they are. The proposed number may therefore cover fewer bytes than are selected.
int numberSize(BYTEARRAYLENGTH length)
{
    if (length >= 8)
        return 8;
    if (length >= 4)
        return 4;
    return static_cast<int>(length);
}

} // namespace

// ------------------------------------------------------------- insert menu

void ReferenceDocument::fillInsertMenu()
{
    // The menu is filled again for each use; without the unique connection one click would insert
    // as many times as it had been filled. Connecting the top menu is enough, because QMenu also
    // reports the actions of submenus through their parent.
    connect(m_insertMenu, &QMenu::triggered, this, &ReferenceDocument::slotRightClickMenuInsertTriggered,
            Qt::UniqueConnection);
    m_insertMenu->clear();
    // The text is more than a label: the triggered slot passes it on, and
    // insertElementForSelection looks a structure up by it when the entry carries no handle.
    auto add = [](QMenu *menu, const QString &text, const InsertEntry &entry) {
        QAction *action = menu->addAction(text);
        action->setData(QVariant::fromValue(entry));
        return action;
    };
    // The grammar's structures, for the entries that point at one; the
    // start structure is the file itself, nothing to point at.
    QList<QPair<QString, HSTRUCTURE>> structures;
    int32_t count = 0;
    // A structure whose queries fail is left out. With no grammar, or a failed count, the list
    // stays empty and the two structure submenus show only their disabled line.
    if (m_grammar && !GrammarQueryNodeCount(m_grammar, &count))
        for (int32_t i = 0; i < count; ++i) {
            HSTRUCTURE structure = nullptr;
            bool start = false;
            if (!GrammarQueryNodeByIndex(m_grammar, i, &structure) && structure &&
                !StructureQueryIsStartNode(structure, &start) && !start)
                structures.append({structureName(structure), structure});
        }
    // The placeholder is disabled and carries no InsertEntry, so it cannot start an insert.
    auto addStructures = [&](const QString &title, STRUCTURE_ELEMENT_TYPE kind) {
        QMenu *sub = m_insertMenu->addMenu(title);
        if (structures.isEmpty())
            sub->addAction(tr("No base structure defined in grammar"))->setEnabled(false);
        for (const auto &structure : structures)
            add(sub, structure.first, {kind, structure.second, nullptr});
    };
    add(m_insertMenu, tr("Binary"), {ELEMENT_BINARY, nullptr, nullptr});
    QMenu *custom = m_insertMenu->addMenu(tr("Custom"));
    // The order matters: the grammar's own collection comes first, and the pass over the global
    // one compares against it to leave out scripts already listed.
    ScriptCollection *collections[2] = {nullptr, DocumentSeams::globalScriptCollection(SCRIPT_TYPE_DATA_TYPE)};
    // A failed query must not leave a half-set pointer behind; null makes the loop skip the
    // collection.
    if (m_grammar && GrammarQueryScriptCollection(m_grammar, SCRIPT_TYPE_DATA_TYPE, &collections[0]))
        collections[0] = nullptr;
    for (ScriptCollection *collection : collections) {
        uint32_t scripts = 0;
        if (!collection || ScriptCollectionQueryScriptCount(collection, &scripts))
            continue;
        for (uint32_t i = 0; i < scripts; ++i) {
            HSCRIPT script = nullptr;
            // A downloaded data type says so, as in the Script menus; a
            // global one a custom element brought into the grammar is one
            // entry.
            if (!ScriptCollectionQueryScriptByIndex(collection, static_cast<int32_t>(i), &script) &&
                (collection == collections[0] || !DocumentSeams::collectionHolds(collections[0], script)))
                DocumentSeams::labelScriptEntry(add(custom, QString(), {ELEMENT_CUSTOM, nullptr, script}), script);
        }
    }
    DocumentSeams::placeDownloadedLast(custom);
    // Tested only after both collections had their turn, so the placeholder appears just when
    // neither gave an entry.
    if (custom->isEmpty())
        custom->addAction(tr("No custom (scripted) data type created"))->setEnabled(false);
    add(m_insertMenu, tr("Grammar Reference"), {ELEMENT_GRAMMAR_REF, nullptr, nullptr});
    add(m_insertMenu, tr("Number"), {ELEMENT_NUMBER, nullptr, nullptr});
    addStructures(tr("Offset"), ELEMENT_OFFSET);
    add(m_insertMenu, tr("Script"), {ELEMENT_SCRIPT, nullptr, nullptr});
    add(m_insertMenu, tr("String"), {ELEMENT_STRING, nullptr, nullptr});
    add(m_insertMenu, tr("Structure"), {ELEMENT_STRUCTURE, nullptr, nullptr});
    addStructures(tr("Structure Reference"), ELEMENT_STRUCTURE_REF);
}

// Actions without an InsertEntry are ignored, so a plain action may be added to the menu without
// leading to an insert.
void ReferenceDocument::slotRightClickMenuInsertTriggered(QAction *act)
{
    if (!act || !act->data().canConvert<InsertEntry>())
        return;
    const InsertEntry entry = act->data().value<InsertEntry>();
    insertElementForSelection(entry.kind, act->text(), entry.structure, entry.script);
}

// ------------------------------------------------------- insert an element

void ReferenceDocument::refuseGrammarEdit(const QString &text)
{
    m_lastGrammarEditRefusal = text;
    // The text goes in as an argument to "%s" and not as the format, since it can contain a
    // structure name with a percent sign in it.
    LogSrcMessage(logSource(), 0, nullptr, "EDIT", 2, SEVERITY_WARNING, "%s", text.toUtf8().constData());
    QApplication::beep();
}

// True means that the panel is open with the proposed element, not that the grammar has changed.
// False comes with a refusal text where the user can do something about it, and without one when a
// query failed or there are no results.
bool ReferenceDocument::insertElementForSelection(STRUCTURE_ELEMENT_TYPE kind, const QString &text,
                                                  HSTRUCTURE structure, HSCRIPT script)
{
    // Both are reset before the first return, so after a failed call no refusal or proposal of an
    // earlier one can be read.
    m_lastGrammarEditRefusal.clear();
    m_lastInsertProposal = InsertProposal();
    if (!m_results || !m_grammar || grammarBusyWithScript())
        return false;
    // The bytes the new element describes: the selection holding the
    // position, else one byte there.
    uint64_t start = m_currentPosition;
    // With no selection around the position the element covers this single byte. The length stays
    // at least 1, which the query for the last byte below relies on.
    uint64_t length = 1;
    Selection *selection = m_selectionManager->findSelection(static_cast<int64_t>(m_currentPosition));
    if (selection && selection->length() > 0) {
        start = static_cast<uint64_t>(selection->start());
        length = static_cast<uint64_t>(selection->length());
    }
    // A structure reference takes its structure's bytes, whatever is selected.
    if (kind == ELEMENT_STRUCTURE_REF) {
        // Resolved here only to learn the length. The element itself is later bound to the handle
        // that was passed in, or to the name if there was none.
        HSTRUCTURE referenced = structure;
        bool found = false;
        if (!referenced && GrammarQueryNodeByName(m_grammar, QOstrixString(text).coreString(), &referenced, &found))
            referenced = nullptr;
        int64_t bytes = 0;
        if (referenced && StructureQueryFixedLength(referenced, &bytes))
            bytes = 0;
        // An unknown name, a failed query and a structure without a fixed length all arrive here
        // as 0 and share one refusal.
        if (bytes <= 0) {
            refuseGrammarEdit(tr("The structure '%1' has no fixed length, so the bytes a reference to it takes are "
                                 "not known: give the structure a length first")
                                  .arg(referenced ? structureName(referenced) : text));
            return false;
        }
        length = static_cast<uint64_t>(bytes);
    }
    // An element past the end of the file would describe bytes that are not there.
    if (start >= m_fileLength || length > m_fileLength - start) {
        // The test subtracts where adding start and length could wrap around, and it compares
        // start first so that the difference cannot go below zero. In a file of 100 bytes, start
        // 90 with length 10 passes and length 11 is refused.
        refuseGrammarEdit(tr("No element can be inserted beyond the end of the file (%1 bytes)").arg(m_fileLength));
        return false;
    }

    ResultPath path;
    RC rc = queryPath(m_results, start, &path);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    HPARSINGRESULT structureStart = nullptr;
    // Searches from the innermost result outwards, so that in nested structures the nearest one
    // around the position receives the element.
    for (int32_t i = path.count - 1; i >= 0 && !structureStart; --i) {
        RESULT_TYPE type = RESULT_MULTI;
        if ((rc = ResultQueryType(path.results[i], &type))) {
            REPORT_RC(rc);
            return false;
        }
        if (type == RESULT_STRUCTURE_START_TYPE)
            structureStart = path.results[i];
    }
    if (!structureStart)
        return false;
    // Not null here: a structure start was found, so the path has at least one entry.
    HPARSINGRESULT deepest = path.deepest();
    RESULT_TYPE deepestType = RESULT_MULTI;
    int64_t resultStart = 0;
    rc = ResultQueryType(deepest, &deepestType);
    if (!rc)
        rc = ResultQueryStart(deepest, &resultStart);
    HSTRUCTURE target = nullptr;
    int32_t iteration = 0;
    if (!rc)
        rc = ResultQueryStructure(structureStart, &target, &iteration);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    // Stays null when the position lies in bytes that belong to no element; the panel is told so
    // through the same pointer.
    StructureElement *existing = nullptr;
    if (deepestType == RESULT_STRUCTURE_ELEMENT_TYPE) {
        Value *value = nullptr;
        if ((rc = ResultQueryStructureElement(deepest, &existing, &value, &iteration))) {
            REPORT_RC(rc);
            return false;
        }
    }
    // The new element takes the place of part of the (unused) element or
    // the free bytes at the position: bytes of the next element or beyond
    // the structure are not its to describe.
    {
        // Looks at the last byte itself, not the one after it: start 16 with length 4 asks for
        // byte 19.
        ResultPath last;
        if ((rc = queryPath(m_results, start + length - 1, &last))) {
            REPORT_RC(rc);
            return false;
        }
        // The same innermost result at both ends means that one element, or one free stretch,
        // holds the whole range. Compared are the result handles, so two neighbours of the same
        // kind still count as different.
        if (last.deepest() != deepest) {
            refuseGrammarEdit(
                tr("The selection crosses the boundary of the structure or element at position %1: select bytes "
                   "inside one element")
                    .arg(start));
            return false;
        }
    }

    // The new element.
    StructureElement *element = nullptr;
    HSTRING uniqueName = nullptr;
    if (kind == ELEMENT_STRUCTURE) {
        HGRAMMAR grammar = nullptr;
        HSTRUCTURE created = nullptr, buildingBlock = nullptr;
        // A structure element wraps a structure, which has to exist first and in the grammar of
        // the target. Each step runs only while rc is clear, but the releases afterwards run in
        // any case, so a failure halfway leaves nothing behind.
        rc = StructureQueryGrammar(target, &grammar);
        if (!rc)
            rc = StructureCreate(&created, grammar);
        if (!rc)
            rc = StructureCreateUniqueElementName(target, "new structure", true, &uniqueName);
        if (!rc)
            rc = StructureSetName(created, uniqueName);
        if (!rc)
            rc = StructureQueryBuildingBlock(target, &buildingBlock);
        if (!rc && buildingBlock)
            rc = StructureSetParent(created, buildingBlock, true);
        if (!rc)
            rc = StructureElementStructureCreate(&element, created);
        // The element holds the structure now.
        if (created && StructureDestroy(created))
            REPORT_DESTROY("structure", "StructureDestroy");
    } else {
        // The name is made unique within the target, so repeated inserts do not clash.
        rc = StructureCreateUniqueElementName(target, "New Element", true, &uniqueName);
        if (!rc)
            rc = StructureElementCreate(&element, kind, uniqueName, true);
        // The string takes the encoding this document currently uses rather than a default of the
        // new element.
        if (!rc && kind == ELEMENT_STRING)
            rc = StructureElementStringSetEncoding(element, currentEncodingName().toLatin1().constData());
    }
    if (uniqueName && StringDestroy(uniqueName))
        REPORT_DESTROY("string", "StringDestroy");

    InsertProposal proposal;
    proposal.kind = kind;
    // The proposal holds a 32-bit size, so a longer selection is capped at INT32_MAX instead of
    // wrapping to a negative number.
    proposal.size = static_cast<int32_t>(std::min<uint64_t>(length, INT32_MAX));
    proposal.position = start;
    // Counted from the start of the innermost result, not of the structure: position 70 in a
    // result that starts at 64 gives 6.
    proposal.offset = static_cast<int64_t>(start) - resultStart;
    proposal.structureName = structureName(target);
    if (!rc && kind == ELEMENT_NUMBER) {
        // Replaces the selected length. The reading below and the length set on the element both
        // use this rounded size.
        proposal.size = numberSize(length);
        NUMBER_TYPE numberType = NUMBER_INTEGER;
        SIGNED_TYPE signedType{};
        ENDIAN_TYPE endian{};
        rc = StructureElementNumberQueryType(element, &numberType);
        // Sign and byte order come from the defaults of the target structure, so the proposed
        // value is read the way that structure has it set.
        if (!rc)
            rc = StructureQueryDefaultSigned(target, &signedType);
        if (!rc)
            rc = StructureQueryDefaultEndianness(target, &endian);
        // Only the rounded size is read. Fewer bytes than asked for fail the comparison below, and
        // the proposal stays without a value.
        const QByteArray bytes = readBytes(start, static_cast<BYTEARRAYLENGTH>(proposal.size));
        Value *value = nullptr;
        // A value that cannot be read leaves the proposal without one.
        if (!rc && bytes.size() == proposal.size && !ValueCreate(&value) &&
            !ValueSetNumberFromData(value, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                    static_cast<uint64_t>(bytes.size()), numberType == NUMBER_FLOAT, endian,
                                    signedType)) {
            double floating = 0;
            int64_t signedNumber = 0;
            uint64_t unsignedNumber = 0;
            // A query that fails falls through to the next branch, with unsigned as the last
            // resort. The bytes FF FF give -1 when signed and 65535 when unsigned.
            if (numberType == NUMBER_FLOAT && !ValueQueryNumberFloat(value, &floating))
                proposal.value = floating;
            else if (signedType == SIGNED_TYPE_SIGNED && !ValueQueryNumberSigned(value, &signedNumber))
                proposal.value = static_cast<qlonglong>(signedNumber);
            else if (!ValueQueryNumberUnsigned(value, &unsignedNumber))
                proposal.value = static_cast<qulonglong>(unsignedNumber);
        }
        // Released on its own condition, because the value may have been created even though
        // setting it from the bytes failed.
        if (value && ValueDestroy(value))
            REPORT_DESTROY("value", "ValueDestroy");
    } else if (!rc && kind == ELEMENT_STRING) {
        const QByteArray bytes = readBytes(start, static_cast<BYTEARRAYLENGTH>(length));
        if (bytes.size() == static_cast<int>(length)) {
            proposal.stringType = guessStringType(bytes);
            // Only traced and not put into rc: a string type is a guess, and the insert goes on
            // without it.
            if (StructureElementStringSetType(element, proposal.stringType))
                TRACE_ERROR("The string type of the new element was not set");
        }
    }
    // A structure reference has the length of its structure, so it gets none of its own. For a
    // number this is the rounded size, for the other kinds the selected one.
    if (!rc && kind != ELEMENT_STRUCTURE_REF && kind != ELEMENT_GRAMMAR_REF)
        rc = StructureElementSetLength(element, proposal.size, nullptr, LENGTH_UNIT_BYTES);
    if (!rc && (kind == ELEMENT_OFFSET || kind == ELEMENT_STRUCTURE_REF)) {
        if (structure) {
            // Offsets and structure references share this record.
            rc = StructureElementOffsetSetReferencedStructure(element, structure);
        } else {
            // Without a handle the binding is by name, taken from the text the caller passed.
            QOstrixString name(text);
            rc = StructureElementOffsetSetReferencedStructureName(element, name.coreString());
        }
    }
    if (!rc && kind == ELEMENT_CUSTOM)
        rc = StructureElementCustomSetScript(element, script);
    // Until the panel receives it the element belongs to this method, so a failure in any step
    // above has to destroy it here.
    if (rc) {
        REPORT_RC(rc);
        if (element && StructureElementDestroy(element))
            REPORT_DESTROY("structure element", "StructureElementDestroy");
        return false;
    }

    // Created on first use and then kept. The connection is made in the same block, so reopening
    // the panel does not connect it twice.
    if (!m_newElementPanel) {
        m_newElementPanel = new NewElementPanel(this);
        connect(m_newElementPanel, &NewElementPanel::sigElementAdded, this, &ReferenceDocument::slotElementAdded);
    }
    NewElementPanel::ElementInfo info;
    info.kind = kind;
    info.size = proposal.size;
    info.position = start;
    info.structure = target;
    info.existingElement = existing;
    info.newElement = element;
    info.offset = proposal.offset;
    m_newElementPanel->setElementInfo(info);
    // Stored only once everything has succeeded; a failed insert leaves the empty proposal from
    // the start of the method.
    m_lastInsertProposal = proposal;
    // Has to precede show(), as Qt does not apply a changed modality to a window that is already
    // visible. show() returns at once, so the user's decision comes later through the panel's
    // signal.
    m_newElementPanel->setWindowModality(Qt::WindowModal);
    m_newElementPanel->show();
    return true;
}

// The grammar differs from the mapped results only once the panel reports the element as added,
// which is why the mapping starts here and not when the panel opens.
void ReferenceDocument::slotElementAdded()
{
    startMapping();
    fillResultsScriptCombo();
    repaintHexView();
}

// ------------------------------------------------------ enclose in structure

bool ReferenceDocument::grammarBusyWithScript()
{
    // The check reports the refusal itself, so callers just return. It has to come before they
    // touch the grammar and after they have cleared the previous refusal, which would otherwise
    // wipe this one.
    if (!DocumentScriptRun::grammarInUse(m_grammar))
        return false;
    refuseGrammarEdit(tr("The grammar can't be changed here while one of its scripts runs in its grammar window"));
    return true;
}

// Errors and refusals return early. A call without results or without a selection edits nothing
// and goes straight to the refresh at the end.
void ReferenceDocument::slotRightClickMenuEncloseInStructure()
{
    m_lastGrammarEditRefusal.clear();
    if (grammarBusyWithScript())
        return;
    // A single selection is taken even if it is not the current one; among several, the current
    // one decides.
    Selection *selection = m_selectionManager->selectionCount() == 1 ? m_selectionManager->selectionAt(0)
                                                                     : m_selectionManager->currentSelection();
    if (selection && selection->length() > 0 && m_results) {
        const BYTEARRAYRANGE range{static_cast<BYTEARRAYPOS>(selection->start()),
                                   static_cast<BYTEARRAYLENGTH>(selection->length())};
        StructureElement **elements = nullptr;
        int32_t count = 0;
        RC rc = ResultsQueryElementsInRange(m_results, range, &elements, &count);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        // Even an empty answer may come with an array, which has to be freed before leaving.
        if (!count) {
            if (elements)
                ResultsFreeArray(elements);
            QApplication::beep();
            return;
        }
        // The elements are copied into this list, so the query's array can go right after the
        // append, whether that worked or not. From here on each way out has to empty the list.
        GROW_ARRAY list = GROW_ARRAY_INITIALIZER(sizeof(StructureElement *));
        rc = GrowArrayAppend(&list, elements, static_cast<uint32_t>(count));
        ResultsFreeArray(elements);
        HPARSINGRESULT first = nullptr;
        bool found = false;
        RESULT_TYPE type = RESULT_MULTI;
        if (!rc)
            rc = ResultsQueryResultAtPosition(m_results, range.pos * 8, &first, nullptr, &found);
        if (!rc && (!found || !first)) {
            GrowArrayEmpty(&list);
            refuseGrammarEdit(tr("No element starts the selection at position %1").arg(range.pos));
            return;
        }
        if (!rc)
            rc = ResultQueryType(first, &type);
        HSTRUCTURE enclosing = nullptr;
        int32_t index = 0;
        // The index is needed in the structure that holds the first element. If the selection
        // starts at a nested structure, that is the index of the element standing for it in its
        // parent; otherwise it is the index of the element itself.
        if (!rc && type == RESULT_STRUCTURE_START_TYPE) {
            HSTRUCTURE structure = nullptr;
            StructureElement *own = nullptr;
            int32_t iteration = 0;
            rc = ResultQueryStructure(first, &structure, &iteration);
            if (!rc)
                rc = StructureQueryEnclosingStructure(structure, &enclosing);
            // The parent may be null, for a structure that nothing encloses. That skips the index
            // query and ends in the refusal below.
            if (!rc)
                rc = StructureQueryStructureElement(structure, &own);
            if (!rc && enclosing)
                rc = StructureQueryIndexOfElement(enclosing, own, &index, &found);
        } else if (!rc && type == RESULT_STRUCTURE_ELEMENT_TYPE) {
            StructureElement *element = nullptr;
            Value *value = nullptr;
            int32_t iteration = 0;
            rc = ResultQueryStructureElement(first, &element, &value, &iteration);
            if (!rc)
                rc = StructureElementQueryEnclosingStructure(element, &enclosing);
            if (!rc && enclosing)
                rc = StructureQueryIndexOfElement(enclosing, element, &index, &found);
        }
        if (!rc && !enclosing) {
            GrowArrayEmpty(&list);
            refuseGrammarEdit(
                tr("The selection at position %1 starts at no element that a structure could enclose").arg(range.pos));
            return;
        }
        // index is the place of the first selected element in the enclosing structure, and the
        // list holds the elements that move into the new one.
        if (!rc)
            rc = StructureEncloseElements(enclosing, index, &list);
        GrowArrayEmpty(&list);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
    }
    // A mapping that is already running is left to finish and no second one is started over it.
    if (m_grammar && !mappingThread()->isBusy())
        startMapping();
    fillResultsScriptCombo();
    repaintHexView();
}
