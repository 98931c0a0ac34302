// The binary document's Script-menu entries, its results-script box, its
// exports, the hex view's context menu and the tool windows; scripts run
// through the document seams.
#include "ReferenceDocumentQT/ReferenceDocument.h"

#include "CodePageCmp/CodePageCmp.h"
#include "DataPanel/DataPanel.h"
#include "FindDialog/FindDialog.h"
#include "HashValuePanel/HashValuePanel.h"
#include "Helpers/FileErrors.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/SaveFileGioAdapter.h"
#include "Helpers/SignalBlocker.h"
#include "Helpers/WindowHelpers.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/QorHexEditor.h"
#include "HexEditor/Selection.h"
#include "HistogramPanel/HistogramPanel.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ByteArrayWriter.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultsExportWriter.h"
#include "TrellanDocument/DocumentSeams.h"

#include "qogrammar.h"
#include "element.h"

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>

// Connects the document's menus with what acts on its bytes and results. Script runs from the menu
// and from the results-script box meet in runDocumentScript, which chooses the input by script
// type. The box keeps a fixed order of entries that the fill, the change slot and the lookups
// share, and its items hold references to their scripts. Exports ask for a path and then write
// through a stream whose outcome is reported by a callback. The context menu stores the clicked
// position, which a later insert reads. Tool windows are created on first use and reused
// afterwards.
QList<QAction *> ReferenceDocument::scriptActions()
{
    QList<QAction *> actions;
    // If the grammar's scripts cannot be listed, the actions gathered so far are returned and the
    // global ones are left out.
    if (m_grammar &&
        !addGrammarScriptActions(actions, m_grammar, {SCRIPT_TYPE_SELECTION, SCRIPT_TYPE_FILE, SCRIPT_TYPE_GENERIC}))
        return actions;
    // Generic scripts are offered from the grammar alone. Process Results scripts are missing here
    // because they have their own box.
    addScriptActions(actions, DocumentSeams::globalScriptCollection(SCRIPT_TYPE_SELECTION));
    addScriptActions(actions, DocumentSeams::globalScriptCollection(SCRIPT_TYPE_FILE));
    return actions;
}

// Finds its script through the sender, so it works only as the slot of a script action. The
// reference holds the script until the run is over, even if the lists change meanwhile.
void ReferenceDocument::slotExecuteScript()
{
    ScriptReference script;
    SCRIPT_TYPE type = SCRIPT_TYPE_GENERIC;
    if (senderScript(&script, &type))
        runDocumentScript(script.get(), type);
}

// Failed also covers runs that never began: consent refused, nothing selected, no results, or a
// type that is not handled here.
DocumentScriptRun::Outcome ReferenceDocument::runDocumentScript(HSCRIPT script, SCRIPT_TYPE type)
{
    // A script of a downloaded grammar runs only with the user's consent.
    if (!DocumentSeams::grammarScriptMayRun(this, m_grammar, script))
        return DocumentScriptRun::Failed;
    DocumentScriptRun::Request request;
    request.script = script;
    request.logSource = logSource();
    request.factory = stringFactory();
    // Each type fills in only the input it works on: a selection script gets the bytes and a
    // range, a file script the bytes alone, a results script the results, and a generic script
    // none of these.
    switch (type) {
    case SCRIPT_TYPE_SELECTION: {
        Selection *selection = currentByteSelection();
        if (!selection)
            return DocumentScriptRun::Failed;
        request.array = m_byteArray;
        request.range = {static_cast<BYTEARRAYPOS>(selection->start()),
                         static_cast<BYTEARRAYLENGTH>(selection->length())};
        break;
    }
    case SCRIPT_TYPE_FILE:
        request.array = m_byteArray;
        break;
    case SCRIPT_TYPE_PROCESS_RESULTS:
        if (!m_results)
            return DocumentScriptRun::Failed;
        request.results = m_results;
        break;
    case SCRIPT_TYPE_GENERIC:
        break;
    default:
        TRACE_ERROR("Unexpected script type: '%d'", static_cast<int>(type));
        return DocumentScriptRun::Failed;
    }
    // The results tree and the hex view's result boxes read the results a
    // Process Results script may change: they wait for its end.
    const bool freeze = type == SCRIPT_TYPE_PROCESS_RESULTS;
    if (freeze) {
        m_form->resultsTreeView->setUpdatesEnabled(false);
        m_form->HexView->setUpdatesEnabled(false);
    }
    DocumentScriptRun::Outcome outcome = DocumentScriptRun::Failed;
    // The lambda writes to a local by reference, so it has to be done by the time this call
    // returns. The preset Failed stands if it does not run.
    runShowingMessages([this, &request, &outcome] { outcome = DocumentScriptRun::run(this, request); });
    // Undone whatever the outcome. A return added between the two freeze blocks would leave both
    // views without updates.
    if (freeze) {
        m_form->resultsTreeView->setUpdatesEnabled(true);
        m_form->HexView->setUpdatesEnabled(true);
    }
    repaintHexView();
    return outcome;
}

void ReferenceDocument::fillResultsScriptCombo()
{
    QComboBox *box = m_form->comboBoxResultsScript;
    // Clearing and filling move the current index, and each move would otherwise signal a choice
    // the user did not make. With signals off, the action has to be disabled by hand.
    SignalBlocker blocker(box);
    box->clear();
    // Back at "<none>": nothing to process.
    m_form->actionProcessResults->setEnabled(false);
    // The positions are fixed: 0 is this entry, 1 a separator, 2 the create entry, 3 a separator,
    // and scripts follow from 4. Separators count as items. Other methods compare against these
    // numbers, so an added entry means changing them too.
    box->addItem(tr("<none>"));
    box->insertSeparator(1);
    // Without a grammar there is no entry 2, so a script cannot be created for a grammar that is
    // not there.
    if (!m_grammar)
        return;
    box->addItem(tr("Create script..."));
    box->insertSeparator(3);
    // The grammar's scripts are listed before the global ones. A failed query for the first ends
    // the fill with only the fixed entries in the box.
    ScriptCollection *collections[2] = {nullptr, DocumentSeams::globalScriptCollection(SCRIPT_TYPE_PROCESS_RESULTS)};
    RC rc = GrammarQueryScriptCollection(m_grammar, SCRIPT_TYPE_PROCESS_RESULTS, &collections[0]);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    for (ScriptCollection *collection : collections) {
        if (!collection)
            continue;
        uint32_t count = 0;
        // rc runs through the whole loop, so the first failure stops it. Entries already added
        // stay.
        rc = ScriptCollectionQueryScriptCount(collection, &count);
        for (uint32_t i = 0; !rc && i < count; ++i) {
            HSCRIPT script = nullptr;
            HSTRING name = nullptr;
            rc = ScriptCollectionQueryScriptByIndex(collection, static_cast<int32_t>(i), &script);
            if (!rc)
                rc = ScriptQueryName(script, &name);
            // The item data carries a reference, not a bare handle, so a listed script stays valid
            // as long as its entry does.
            if (!rc)
                box->addItem(QOstrixString(name).text(), ScriptReference(script).toVariant());
        }
        if (rc) {
            REPORT_RC(rc);
            return;
        }
    }
}

// Remembers the chosen script, refills the box, which puts it back at the first entry, and then
// looks the script up again, since its index may have moved.
void ReferenceDocument::globalScriptsChanged()
{
    // The chosen script stays chosen while it is listed.
    QComboBox *box = m_form->comboBoxResultsScript;
    // Held over the fill: a script let go of there could leave its address
    // to another.
    const ScriptReference chosen =
        box->currentIndex() > 3 ? ScriptReference::of(box->currentData()) : ScriptReference();
    fillResultsScriptCombo();
    // Gives -1 when no script was chosen or the chosen one is gone; the box then stays at the
    // first entry.
    const int index = chosen.get() ? resultsScriptIndex(chosen.get()) : -1;
    // The fill's signal blocker has ended by now, so this choice is signalled like one made by the
    // user.
    if (index > 3)
        box->setCurrentIndex(index);
}

// The create entry is a command and not a choice: it opens the editor, asks for a new script and
// puts the box back at the first entry.
void ReferenceDocument::slotResultsScriptChanged(int index)
{
    if (index == 2) {
        // The editor is shown before the script is requested, so it is already there when the
        // second signal arrives.
        emit sigShowScriptEditor();
        emit sigCreateResultsScript(m_grammar);
        // Blocked so that resetting the index does not enter this slot again, which is also why
        // the action is disabled explicitly below.
        SignalBlocker blocker(m_form->comboBoxResultsScript);
        m_form->comboBoxResultsScript->setCurrentIndex(0);
        m_form->actionProcessResults->setEnabled(false);
        return;
    }
    // Off for 0 and 1, and for the -1 that Qt reports when a box has no current item.
    m_form->actionProcessResults->setEnabled(index > 1);
}

void ReferenceDocument::slotScriptProcessResultsClicked()
{
    // Results can be gone although a script is still chosen, so both are checked at the moment of
    // the click.
    if (m_form->comboBoxResultsScript->currentIndex() <= 1 || !m_results)
        return;
    // The entry holds its script, however the lists changed since the fill.
    const ScriptReference script = ScriptReference::of(m_form->comboBoxResultsScript->currentData());
    // An entry that carries no script gives null here and runs nothing.
    if (script.get())
        runDocumentScript(script.get(), SCRIPT_TYPE_PROCESS_RESULTS);
}

// Compares handles rather than names, since two scripts may have the same name. Returns the first
// match, or -1.
int ReferenceDocument::resultsScriptIndex(HSCRIPT script) const
{
    QComboBox *box = m_form->comboBoxResultsScript;
    for (int i = 0; i < box->count(); ++i)
        if (ScriptReference::of(box->itemData(i)).get() == script)
            return i;
    return -1;
}

// The box is filled again first, because the new script has no entry to select until then. If it
// is not listed afterwards, the box stays at the first entry.
void ReferenceDocument::slotProcResultsScriptAdded(HSCRIPT script)
{
    fillResultsScriptCombo();
    const int index = resultsScriptIndex(script);
    if (index >= 0)
        m_form->comboBoxResultsScript->setCurrentIndex(index);
}

// Changes the text in place instead of filling again, so the current choice is kept. The loop does
// not stop at the first match, so a script listed twice is renamed in both places.
void ReferenceDocument::slotScriptNameChanged(HSCRIPT script, QString scriptNewName)
{
    QComboBox *box = m_form->comboBoxResultsScript;
    for (int i = 0; i < box->count(); ++i)
        if (ScriptReference::of(box->itemData(i)).get() == script)
            box->setItemText(i, scriptNewName);
}

// ------------------------------------------------------------------ exports

QString ReferenceDocument::askExportFileName(const QString &caption, const QString &filter)
{
    // Qt returns an empty string when the user cancels the dialog.
    return QFileDialog::getSaveFileName(this, caption, QString(), filter);
}

// Covers both formats. The lambdas outlive no local by reference: they capture the path, the
// message and the handle by value, so the writer may call back after this method has returned.
bool ReferenceDocument::exportResults(RESULTS_EXPORT_FORMAT format)
{
    if (!m_results)
        return false;
    const QString path = askExportFileName(
        tr("Export results..."), format == EXPORT_RESULTS_FORMAT_TEXT ? tr("Text (*.txt)") : tr("XML (*.xml)"));
    // Through a save file: the target may be the file a document reads,
    // which keeps its bytes; a failed or cancelled write leaves the target
    // as it was.
    HPARSINGRESULTS results = m_results;
    // Used twice: as the failure reason noted on the stream, and as the message given to the
    // save-file step.
    const QString changed = tr("the file changed while it was exported");
    return writeFileThroughSaveFile(
        path,
        [this, results, format, path, changed](Gio *stream, const WriteDone &done) {
            ResultsExportWriter::write(
                this, results, format, stream, tr("Exporting the results to %1...").arg(QFileInfo(path).fileName()),
                [this, stream, changed, done](ResultsExportWriter::Result result, RC failure) {
                    // Each way through this callback calls done exactly once, with true only for a
                    // complete export. A new branch has to keep to that.
                    if (result == ResultsExportWriter::Cancelled) {
                        // A cancel is noted as such and returns before the checks below, so it is
                        // not reported as a failure.
                        noteWriteCancelled();
                        done(false);
                        return;
                    }
                    // Values are read again from the file: one that another
                    // program cut short meanwhile gave the export values it
                    // could not read, or failed it.  Either way the export
                    // says why.
                    const bool cutShort = ByteArrayWriter::sourceEndsShort(m_byteArray);
                    // A shortened source overrules a result that claims success, because the
                    // export may have finished with values it could not read.
                    if (cutShort || result == ResultsExportWriter::Failed) {
                        // A reason already noted on the stream is kept. Otherwise the changed file
                        // is named in preference to the error code, which would only describe a
                        // consequence of it.
                        if (SaveFileGioAdapter::failureReason(stream).isEmpty())
                            SaveFileGioAdapter::noteFailure(stream, cutShort ? changed : resultText(failure));
                        done(false);
                        return;
                    }
                    done(true);
                });
        },
        changed);
}

void ReferenceDocument::slotMenuFileExportResultsToText() { exportResults(EXPORT_RESULTS_FORMAT_TEXT); }

void ReferenceDocument::slotMenuFileExportResultsToXML() { exportResults(EXPORT_RESULTS_FORMAT_XML); }

void ReferenceDocument::slotMenuFileSaveSelection() { saveSelection(); }

// The selection is checked before the dialog opens, so the user is not asked for a file name with
// nothing to save.
void ReferenceDocument::saveSelection()
{
    if (!currentByteSelection())
        return;
    const QString path = askExportFileName(QString(), QString());
    // An empty path means that the dialog was cancelled.
    if (!path.isEmpty())
        saveSelectionTo(path);
}

// ------------------------------------------------------------ context menu

void ReferenceDocument::showRightClickContextMenu(const QPoint &point)
{
    const HexPoint at{static_cast<double>(point.x()), static_cast<double>(point.y())};
    const int64_t position = m_hexEditorCore->positionAt(at, false);
    // A negative position is clamped to 0 for the member, but the selection test gets the raw
    // value: a click that hits no byte yields -1 and is not taken for a click on byte 0. The
    // member is what the insert submenu reads later.
    m_currentPosition = static_cast<BYTEARRAYPOS>(std::max<int64_t>(0, position));
    const bool inSelection = m_selectionManager->isPositionSelected(position);
    // The offset column has a menu of its own, and none of the entries below apply there. The menu
    // is handed over to this method, which deletes it once exec has returned.
    if (m_hexEditorCore->isInOffsetColumn(at)) {
        QMenu *menu = m_hexEditorCore->createLineOffsetMenu(this);
        menu->exec(m_form->HexView->mapToGlobal(point));
        delete menu;
        return;
    }
    QMenu menu(this);
    // Entries that are not added stay null. The result of exec is tested for null before it is
    // compared, so a dismissed menu matches none of them.
    QAction *findSelection = nullptr, *compare = nullptr, *save = nullptr, *fill = nullptr, *find = nullptr;
    QAction *enclose = nullptr, *connectResults = nullptr;
    if (m_results) {
        HPARSINGRESULT *path = nullptr;
        int32_t count = 0;
        RC rc = ResultsQueryResultPath(m_results, m_currentPosition * 8, &path, nullptr, &count);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        // Bytes that no element describes yet (an unused element, or past
        // a structure's end) can get a new element.
        bool free = false;
        // The last entry of the path is the innermost result, and it decides whether the bytes are
        // still free. Outside a selection no insert is offered.
        if (inSelection && count > 0) {
            RESULT_TYPE type = RESULT_MULTI;
            if (!ResultQueryType(path[count - 1], &type)) {
                if (type == RESULT_STRUCTURE_END_TYPE) {
                    free = true;
                } else if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
                    StructureElement *element = nullptr;
                    Value *value = nullptr;
                    int32_t iteration = 0;
                    bool unused = false;
                    // The order of the tests matters: the element is looked at only if its query
                    // worked, and a failure of either query counts as not free.
                    free = !ResultQueryStructureElement(path[count - 1], &element, &value, &iteration) &&
                           !StructureElementQueryUnused(element, &unused) && unused;
                }
            }
        }
        // Freed before the menu opens, since only the flag is needed from here on.
        if (path)
            ResultsFreeArray(path);
        if (free) {
            // Filled at this point so that the entries match the grammar as it is now. Adding it
            // to the local menu does not transfer ownership, so the submenu survives when that
            // menu is destroyed.
            fillInsertMenu();
            menu.addMenu(m_insertMenu);
        }
    }
    if (!inSelection) {
        find = menu.addAction(tr("Find..."));
    } else {
        findSelection = menu.addAction(tr("Find using Selection..."));
        compare = menu.addAction(tr("Compare Code Pages..."));
        save = menu.addAction(tr("Save Selection..."));
        fill = menu.addAction(tr("Fill Selection..."));
    }
    if (m_results) {
        // Besides the click lying in a selection, a current one has to exist, because the enclose
        // slot falls back on it when there are several.
        if (inSelection && m_selectionManager->currentSelection())
            enclose = menu.addAction(tr("Enclose in Structure"));
        // The label names the change a click would make, not the present state.
        connectResults = menu.addAction(TrellanPreferences::instance()->hexViewConnectedToResults()
                                            ? tr("Disconnect from Results")
                                            : tr("Connect to Results"));
    }
    // Receivers can add entries of their own before the menu is shown. Choosing one of those
    // matches no comparison below, so the receiver has to act on it itself.
    emit sigContextMenuAboutToShow(&menu);
    QAction *chosen = menu.exec(m_form->HexView->mapToGlobal(point));
    // Entries of the insert submenu are handled by its own triggered signal.
    if (!chosen)
        return;
    if (chosen == find) {
        showFindDialog();
    } else if (chosen == findSelection) {
        findUsingSelection();
    } else if (chosen == compare) {
        slotShowCodepageCompare();
    } else if (chosen == save) {
        saveSelection();
    } else if (chosen == fill) {
        showFillDialog();
    } else if (chosen == enclose) {
        slotRightClickMenuEncloseInStructure();
    } else if (chosen == connectResults) {
        slotMenuViewConnectResults();
    }
}

// ------------------------------------------------------------ tool windows

void ReferenceDocument::showFindDialog()
{
    // Bytes, encoding, file and connections are set once with the dialog. Opening it again only
    // brings it to the front, with its earlier search kept.
    if (!m_findDialog) {
        m_findDialog = new FindDialog(this);
        m_findDialog->setByteArray(m_byteArray);
        m_findDialog->setEncoding(currentEncodingName());
        m_findDialog->slotSetFile(windowFilePath());
        connect(m_findDialog, &FindDialog::sigSearchResultsChanged, this, [this]() {
            m_hexEditorCore->setSearchHits(m_findDialog->searchResults());
            m_form->HexView->update();
        });
        // A hit moves the cursor through the selection manager; the selection views follow only if
        // that call reports true, while the hex view is redrawn in either case.
        connect(m_findDialog, &FindDialog::sigHexEditorGotoPosition, this, [this](FILEPOS position) {
            if (m_selectionManager->setCursorPosition(static_cast<int64_t>(position)))
                slotSelectionChanged(m_selectionManager->currentSelection());
            m_form->HexView->update();
        });
    }
    activateAndShow(m_findDialog);
}

// Checks the size limit before anything opens, so a selection that is too long ends with the
// warning alone. With no selection the dialog still opens, just without new search bytes.
void ReferenceDocument::findUsingSelection()
{
    Selection *selection = currentByteSelection();
    const qint64 most = FindDialog::maximumSearchBytes();
    if (selection && selection->length() > most) {
        QMessageBox::warning(this, tr("Find using Selection"),
                             tr("The selection holds %1 bytes; at most %2 bytes can be searched for. Select fewer "
                                "bytes.")
                                 .arg(selection->length())
                                 .arg(most));
        return;
    }
    // Has to come before the bytes are set, because this call creates the dialog on first use.
    showFindDialog();
    if (!selection)
        return;
    const QByteArray bytes =
        readBytes(static_cast<BYTEARRAYPOS>(selection->start()), static_cast<BYTEARRAYLENGTH>(selection->length()));
    // A part of the selection would find places that match only that part.
    if (bytes.size() == selection->length())
        m_findDialog->setSearchBytes(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
}

void ReferenceDocument::slotShowCodepageCompare()
{
    if (!m_codePageCmp) {
        m_codePageCmp = new CodePageCmp(this);
        m_codePageCmp->setEncoding(currentEncodingName());
    }
    // Without a selection the window opens with whatever it showed before.
    if (Selection *selection = currentByteSelection()) {
        // The comparison works on a short piece: the first 100 bytes.
        const QByteArray bytes =
            readBytes(static_cast<BYTEARRAYPOS>(selection->start()),
                      std::min<BYTEARRAYLENGTH>(static_cast<BYTEARRAYLENGTH>(selection->length()), 100));
        // A failed read leaves the earlier bytes in place instead of clearing them.
        if (!bytes.isEmpty())
            m_codePageCmp->setBytes(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
    }
    activateAndShow(m_codePageCmp);
}

// The panel is made visible before the refresh, because updateToolPanels passes over hidden panels
// and a new one would stay empty.
void ReferenceDocument::slotShowDataPanel()
{
    if (!m_dataPanel)
        m_dataPanel = new DataPanel(m_byteArray, this);
    activateAndShow(m_dataPanel);
    refreshSelectionViews();
}

// Follows the same order as the data panel: create, show, then refresh, so that the values are
// computed for the present selection.
void ReferenceDocument::slotShowHashValuePanel()
{
    if (!m_hashValuePanel)
        m_hashValuePanel = new HashValuePanel(m_byteArray, this);
    activateAndShow(m_hashValuePanel);
    refreshSelectionViews();
}

void ReferenceDocument::slotShowHistogram()
{
    // The whole file, counted once when the panel gets it: the selection
    // and later edits leave the counts as they are.
    if (!m_histogramPanel) {
        m_histogramPanel = new HistogramPanel(this);
        m_histogramPanel->setByteArray(m_byteArray);
    }
    activateAndShow(m_histogramPanel);
}

void ReferenceDocument::updateToolPanels(BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    // Cheap to call often: the panels coalesce requests and skip a range
    // they already show for unchanged bytes.
    const BYTEARRAYRANGE range{position, length};
    // Hidden or not yet created panels cost nothing here. They miss the changes made meanwhile,
    // which is why showing one is followed by a refresh.
    if (m_dataPanel && m_dataPanel->isVisible())
        m_dataPanel->showValuesAt(range);
    if (m_hashValuePanel && m_hashValuePanel->isVisible())
        m_hashValuePanel->computeForRange(range);
}

void ReferenceDocument::setupToolActions()
{
    // These tools need only the bytes of the file, neither a grammar nor results, so their actions
    // are enabled without a condition.
    for (QAction *action : {m_form->actionFind, m_form->actionShow_Data_Panel, m_form->actionShow_Histogram,
                            m_form->actionShow_Codepage_Compare, m_form->actionShow_Checksums})
        action->setEnabled(true);
}
