// The binary document's grammar choice, mapping runs and the link between
// the hex view and the results tree.  A run maps a snapshot of the bytes on
// the document's mapping thread; what happens meanwhile (an edit, a grammar
// change, another choice) is settled when the run ends, so the GUI thread
// never waits on a mapping except to stop it before its grammar changes.
#include "ReferenceDocumentQT/ReferenceDocument.h"

#include "Application/DocumentController.h"
#include "Application/GrammarSuggester.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/SignalBlocker.h"
#include "Helpers/WindowHelpers.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/ProgressScrollBar.h"
#include "HexEditor/QorHexEditor.h"
#include "HexEditor/SelectionManagerQT.h"
#include "LogModel/LogModel.h"
#include "LogModel/LogView.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultsTreeModel.h"
#include "ReferenceDocumentQT/ResultsTreeView.h"
#include "TrellanDocument/DocumentSeams.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include "qogrammar.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>

#include <utility>

namespace {

// One entry of the grammar box: a grammar's name and its file.
struct GrammarEntry {
    QString name;
    QString file;
    QVariant data;
};

// The entries' texts: a name no other entry shares alone, else with as much
// of its file's path as tells the entries of that name apart.
QStringList entryTexts(const QList<GrammarEntry> &entries)
{
    QStringList texts;
    for (const GrammarEntry &entry : entries) {
        // An open grammar of the installed file is that grammar: one file.
        QStringList files;
        for (const GrammarEntry &other : entries)
            if (other.name == entry.name && !files.contains(QDir::fromNativeSeparators(other.file)))
                files << QDir::fromNativeSeparators(other.file);
        if (files.size() < 2) {
            texts << entry.name;
            continue;
        }
        const QStringList parts = QDir::fromNativeSeparators(entry.file).split(QLatin1Char('/'));
        QString shown = entry.file.isEmpty() ? ReferenceDocument::tr("not saved yet") : entry.file;
        for (int count = 1; count <= parts.size() && !entry.file.isEmpty(); ++count) {
            const QString tail = parts.mid(parts.size() - count).join(QLatin1Char('/'));
            bool alone = true;
            for (const QString &file : files)
                if (file != QDir::fromNativeSeparators(entry.file) &&
                    (file == tail || file.endsWith(QLatin1Char('/') + tail)))
                    alone = false;
            if (alone) {
                shown = QDir::toNativeSeparators(tail);
                break;
            }
        }
        texts << QStringLiteral("%1 (%2)").arg(entry.name, shown);
    }
    return texts;
}

} // namespace

void ReferenceDocument::fillGrammarCombo()
{
    QComboBox *box = m_form->comboBoxGrammar;
    SignalBlocker blocker(box);
    // The open grammar document chosen now stays chosen.
    void *remembered = nullptr;
    const int current = box->currentIndex();
    if (current != m_noneIndex && current != m_createIndex && (m_installedIndex < 0 || current < m_installedIndex) &&
        m_firstDocumentIndex >= 0 && current >= m_firstDocumentIndex)
        remembered = box->itemData(current).value<void *>();
    m_noneIndex = m_createIndex = m_firstDocumentIndex = m_installedIndex = -1;
    box->clear();
    box->addItem(tr("<none>"));
    m_noneIndex = 0;
    // Grammars of one name, open or installed, are told apart by their files.
    QList<GrammarEntry> opened, installed;
    if (DocumentController *controller = documentController()) {
        for (TrellanDocument *document : controller->grammarDocuments()) {
            auto *grammarDocument = dynamic_cast<GrammarDocumentRole *>(document);
            if (grammarDocument && grammarDocument->grammar())
                opened << GrammarEntry{DocumentController::grammarName(grammarDocument->grammar()),
                                       document->filePath(), QVariant::fromValue(static_cast<void *>(document))};
        }
    }
    for (const DocumentSeams::InstalledGrammar &grammar : DocumentSeams::installedGrammars())
        installed << GrammarEntry{grammar.name, grammar.path, grammar.path};
    const QStringList texts = entryTexts(opened + installed);
    int rememberedIndex = -1;
    for (int i = 0; i < opened.size(); ++i) {
        if (m_firstDocumentIndex < 0)
            m_firstDocumentIndex = box->count();
        if (opened.at(i).data.value<void *>() == remembered)
            rememberedIndex = box->count();
        box->addItem(texts.at(i), opened.at(i).data);
    }
    box->insertSeparator(box->count());
    m_createIndex = box->count();
    box->addItem(tr("Create grammar..."));
    for (int i = 0; i < installed.size(); ++i) {
        if (m_installedIndex < 0) {
            m_installedIndex = box->count();
            box->insertSeparator(box->count());
        }
        box->addItem(texts.at(opened.size() + i), installed.at(i).data);
    }
    if (rememberedIndex >= 0)
        box->setCurrentIndex(rememberedIndex);
    else
        setGrammar(nullptr);
}

int ReferenceDocument::grammarEntry(HGRAMMAR grammar) const
{
    DocumentController *controller = documentController();
    if (!controller || m_firstDocumentIndex < 0)
        return -1;
    QComboBox *box = m_form->comboBoxGrammar;
    const int end = m_installedIndex >= 0 ? m_installedIndex : box->count();
    for (TrellanDocument *document : controller->grammarDocuments()) {
        auto *grammarDocument = dynamic_cast<GrammarDocumentRole *>(document);
        if (!grammarDocument || grammarDocument->grammar() != grammar)
            continue;
        for (int index = m_firstDocumentIndex; index < end; ++index)
            if (box->itemData(index).value<void *>() == static_cast<void *>(document))
                return index;
    }
    return -1;
}

void ReferenceDocument::setGrammar(HGRAMMAR grammar)
{
    if (!grammar) {
        // The box shows what the window now holds; showing it chooses nothing.
        {
            SignalBlocker blocker(m_form->comboBoxGrammar);
            m_form->comboBoxGrammar->setCurrentIndex(m_noneIndex >= 0 ? m_noneIndex : 0);
        }
        if (m_grammar && GrammarDestroy(m_grammar))
            REPORT_DESTROY("grammar", "GrammarDestroy");
        m_grammar = nullptr;
        HPARSINGRESULTS previous = m_results;
        m_results = nullptr;
        m_form->HexView->setResults(nullptr);
        // A run of the grammar let go of hands over nothing.
        m_mappingThread->cancel();
        m_remapAfterRun = false;
        m_remapTimer->stop();
        setResultsModel(new ResultsTreeModel(nullptr, this));
        MappingThread::releaseResultsInBackground(previous);
        // The box must not keep the scripts of a grammar let go of.
        fillResultsScriptCombo();
        setResultActionsEnabled(false);
        return;
    }
    HGRAMMAR reference = nullptr;
    RC rc = GrammarCreateReference(&reference, grammar);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (m_grammar && GrammarDestroy(m_grammar))
        REPORT_DESTROY("grammar", "GrammarDestroy");
    m_grammar = reference;
    // The running mapping maps what was chosen before: it stops and the new
    // choice maps when it has.
    if (m_mappingThread->isBusy()) {
        m_mappingThread->cancel();
        m_remapAfterRun = true;
    }
    // The box shows the entry of the grammar's own document: grammars of
    // different files can share a name, and the first of that name would
    // choose another grammar.
    const int entry = grammarEntry(grammar);
    if (entry >= 0) {
        SignalBlocker blocker(m_form->comboBoxGrammar);
        m_form->comboBoxGrammar->setCurrentIndex(entry);
    }
    fillResultsScriptCombo();
    startMapping();
}

void ReferenceDocument::setResultActionsEnabled(bool enabled)
{
    m_form->resultsTreeView->setVisible(enabled);
    m_form->comboBoxResultsScript->setEnabled(enabled);
    m_form->actionProcessResults->setEnabled(enabled && m_form->comboBoxResultsScript->currentIndex() > 1);
    m_exportMenu->setEnabled(enabled);
    m_form->actionTo_Text->setEnabled(enabled);
    m_form->actionTo_XML->setEnabled(enabled);
}

void ReferenceDocument::startMapping()
{
    if (!m_grammar)
        return;
    if (m_mappingThread->isBusy()) {
        // Mapped when the running one has ended.
        m_remapAfterRun = true;
        return;
    }
    // A question about scripts is open: a run follows it.
    if (m_askingAboutScripts) {
        m_remapAfterRun = true;
        return;
    }
    // Asked here, before the run, as the mapping thread must never wait for
    // an answer: unless the user said no for these contents before, or
    // anyway when the user pressed Parse.  A no maps without the scripts.
    m_askingAboutScripts = true;
    m_runAskedAboutScripts = std::exchange(m_askAboutScripts, false);
    DocumentSeams::mappingScriptsMayRun(this, m_grammar, m_runAskedAboutScripts);
    m_askingAboutScripts = false;
    m_remapAfterRun = false;
    if (!m_grammar)
        return;
    m_runScriptPolicy = DocumentSeams::mappingScriptPolicy();
    m_mappingThread->setScriptPolicy(m_runScriptPolicy);
    logModel()->clear();
    logModel()->setUpdatesDeferred(true);
    m_mappingThread->startMapping(m_grammar, m_byteArray, logSource());
}

void ReferenceDocument::suggestGrammar()
{
    if (!TrellanPreferences::instance()->suggestGrammars() || !documentController())
        return;
    m_suggesting = true;
    GrammarSuggester(documentController()).suggest(this);
    m_suggesting = false;
}

// Called before and after every change of a grammar of this name.  A run
// reading the grammar stops before the grammar changes under it; a burst of
// changes (an editing session) maps once, after it.
void ReferenceDocument::grammarModified()
{
    // A run whose script is stuck in one call hears the stop only when the
    // call returns: nothing waits for it longer, and the edited grammar maps
    // when it has ended (its results dropped).  A new thread would share the
    // window's log with it.
    m_mappingThread->cancelAndWait(MappingThread::LetGoWaitMs);
    // The stopped run's end starts nothing: the timer maps once the burst is
    // over.
    m_remapAfterRun = false;
    if (TrellanPreferences::instance()->parseFilesOnGrammarChangesAuto())
        m_remapTimer->start();
    else
        m_form->actionParse->setEnabled(true);
}

void ReferenceDocument::slotRemapTimeout()
{
    startMapping();
    fillResultsScriptCombo();
    m_form->HexView->update();
}

MappingThread *ReferenceDocument::mappingThread() const { return m_mappingThread.get(); }

void ReferenceDocument::setResultsModel(ResultsTreeModel *model)
{
    ResultsTreeModel *previous = m_resultsModel;
    m_resultsModel = model;
    if (model) {
        model->setScriptWriter([this](HPARSINGRESULT result, const ResultTreeItem::ScriptWrite &write) {
            writeValueThroughScript(result, write);
        });
        // A data-type script that could not say whether its values may be
        // edited says why here.
        model->setScriptLog(logSource());
        connect(model, &ResultsTreeModel::editableLearnt, this, [this](bool ran) {
            if (!ran)
                slotShowMessages();
        });
    }
    m_form->resultsTreeView->setModel(model);
    // The model's results are let go of last on a worker thread.
    HPARSINGRESULTS shown = nullptr;
    if (previous && previous->results() && ResultsCreateReference(&shown, previous->results()))
        shown = nullptr;
    delete previous;
    MappingThread::releaseResultsInBackground(shown);
}

void ReferenceDocument::slotGrammarChanged(int index)
{
    QComboBox *box = m_form->comboBoxGrammar;
    if (index == m_noneIndex) {
        setGrammar(nullptr);
        return;
    }
    if (index == m_createIndex) {
        DocumentController *controller = documentController();
        TrellanDocument *created = controller ? controller->newGrammarDocument(fileSuffix()) : nullptr;
        auto *grammarDocument = dynamic_cast<GrammarDocumentRole *>(created);
        fillGrammarCombo();
        if (!grammarDocument) {
            setGrammar(nullptr);
            return;
        }
        activateAndShow(created);
        setGrammar(grammarDocument->grammar());
        return;
    }
    if (m_installedIndex < 0 || index < m_installedIndex) {
        if (m_firstDocumentIndex < 0 || index < m_firstDocumentIndex)
            return;
        auto *document = static_cast<TrellanDocument *>(box->itemData(index).value<void *>());
        auto *grammarDocument = dynamic_cast<GrammarDocumentRole *>(document);
        if (grammarDocument)
            setGrammar(grammarDocument->grammar());
        return;
    }
    const QString path = box->itemData(index).toString();
    DocumentController *controller = documentController();
    if (!controller || path.isEmpty())
        return;
    m_choosing = true;
    TrellanDocument *opened = controller->findOrOpenGrammarDocument(path, this);
    m_choosing = false;
    auto *grammarDocument = dynamic_cast<GrammarDocumentRole *>(opened);
    if (!grammarDocument || !grammarDocument->grammar()) {
        setGrammar(nullptr);
        return;
    }
    setGrammar(grammarDocument->grammar());
    bool complete = true;
    RC rc = GrammarQueryComplete(grammarDocument->grammar(), &complete);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (!complete)
        activateAndShow(opened);
}

void ReferenceDocument::slotGrammarOpened(HGRAMMAR hGrammar)
{
    fillGrammarCombo();
    if (!m_grammar && !m_suggesting && !m_choosing && hGrammar && documentController())
        GrammarSuggester(documentController()).grammarOpened(this, hGrammar);
}

void ReferenceDocument::slotGrammarDownloaded() { fillGrammarCombo(); }

void ReferenceDocument::slotParseClicked()
{
    m_askAboutScripts = true;
    startMapping();
}

void ReferenceDocument::slotMappingProgress(double progressPercent)
{
    m_form->verticalScrollBarHexEditor->setProgress(progressPercent);
    m_form->verticalScrollBarHexEditor->update();
}

void ReferenceDocument::slotMappingResults()
{
    // A later run was started since: its own signal comes.
    if (m_mappingThread->isBusy())
        return;
    // Two runs can end before the first one's signal comes: that signal
    // handles the last run's end, and the later one finds nothing new (and
    // must not take the results away).
    const uint64_t finished = m_mappingThread->finishedRuns();
    if (finished == m_handledRuns)
        return;
    m_handledRuns = finished;
    const bool failed = m_mappingThread->lastRunFailed();
    uint64_t counter = 0;
    if (m_byteArray && ByteArrayQueryChangeCounter(m_byteArray, &counter))
        counter = ~uint64_t(0);
    const bool canceled = m_mappingThread->lastRunCanceled();
    // Edited during the run: its results describe bytes that are gone.
    const bool stale = !canceled && counter != m_mappingThread->lastRunChangeCounter();
    if (canceled || stale || !m_grammar) {
        logModel()->setUpdatesDeferred(false);
        if (m_grammar && (stale || m_remapAfterRun))
            startMapping();
        return;
    }

    const bool treeWasHidden = m_form->resultsTreeView->isHidden();
    // The window's own holders let go of the previous results before the
    // document's reference goes to a worker thread, which frees them.
    HPARSINGRESULTS previous = m_results;
    m_results = m_mappingThread->takeResults();
    // The run read a snapshot of the pieces, which are the document's own
    // still: an edited value is written into the document's bytes.
    if (m_results) {
        RC rc = ResultsSetByteArray(m_results, m_byteArray);
        if (rc)
            REPORT_RC(rc);
    }
    m_form->HexView->setResults(m_results);
    logModel()->setUpdatesDeferred(false);

    if (failed) {
        // A run that a failing call ended says why (the grammar's own
        // misfits are told by the mapper).
        const QString failure = m_mappingThread->lastRunFailure();
        if (!failure.isEmpty())
            LogSrcMessage(logSource(), 0, nullptr, "MAP", 1, SEVERITY_ERROR, "%s",
                          tr("The mapping stopped: %1.").arg(failure).toUtf8().constData());
        setGrammar(nullptr);
    } else {
        setResultsModel(new ResultsTreeModel(m_results, this));
        // A run stopped short (for the machine's memory) says so beside
        // what it mapped; scripts that did not run leave the run's message
        // in sight.
        const QString stop = m_mappingThread->lastRunStop();
        if (!stop.isEmpty())
            LogSrcMessage(logSource(), 0, nullptr, "MAP", 1, SEVERITY_ERROR, "%s", stop.toUtf8().constData());
        else if (messagesShown() && logView() && logView()->hideIfSuccessful() &&
                 !m_mappingThread->lastRunWithheldScripts())
            hideMessages();
        setResultActionsEnabled(true);
    }
    MappingThread::releaseResultsInBackground(previous);
    m_form->actionParse->setEnabled(false);
    slotSelectionChanged(m_selectionManager->currentSelection());
    // Divided once the tree shows (a splitter keeps no size for a hidden
    // side) and has opened the rows at the caret, whose names it measures.
    if (!failed && treeWasHidden)
        divideHexAndResults();
    // The grammars the run reached through grammar references were not
    // known before it: asked about now, and a yes maps again.
    if (!failed && m_grammar) {
        m_askingAboutScripts = true;
        if (DocumentSeams::askAboutWithheldScripts(this, m_runScriptPolicy, m_grammar, m_runAskedAboutScripts))
            m_remapAfterRun = true;
        m_askingAboutScripts = false;
    }
    if (m_remapAfterRun)
        startMapping();
}

void ReferenceDocument::divideHexAndResults()
{
    QSplitter *splitter = m_form->splitter;
    if (!m_form->resultsTreeView->isVisible())
        return;
    const int width = splitter->width() - splitter->handleWidth();
    // The hex side: its fixed count of bytes a line, or at least sixteen.
    const int perLine = m_form->HexView->isBytesPerLineFixed() ? m_hexEditorCore->bytesPerLine() : 16;
    const int hexWanted =
        m_hexEditorCore->widthForBytesPerLine(perLine) + m_form->verticalScrollBarHexEditor->sizeHint().width();
    // The results keep room for names and values of the usual length
    // beside the hex view's sixteen bytes, where those in sight now are
    // shorter: the nodes the user opens next may hold longer ones.
    int resultsNeeded = 0;
    const int resultsWanted = std::max(m_form->resultsTreeView->fitColumnsBeforeValues(&resultsNeeded),
                                       m_form->resultsTreeView->widthForTypicalResults());
    // The values in sight ask for more than the window gives them: it
    // widens, once, as far as the screen has room (a window opens leaving
    // room for the cascade), and is divided again at its new width.
    if (!m_widenedForResults && hexWanted + resultsWanted > width && isVisible() &&
        !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) && screen()) {
        m_widenedForResults = true;
        const QRect available = screen()->availableGeometry();
        const QRect frame = frameGeometry();
        const int grow = std::min(hexWanted + resultsWanted - width, available.width() - frame.width());
        if (grow > 0) {
            const int left = std::min(frame.x(), available.x() + available.width() - frame.width() - grow);
            m_divideOnResize = true;
            setGeometry(geometry().adjusted(left - frame.x(), 0, left - frame.x() + grow, 0));
        }
    }
    int hexWidth;
    if (hexWanted + resultsWanted <= width) {
        // A view that fits its bytes per line to its width takes the rest.
        hexWidth = m_form->HexView->isBytesPerLineFixed() ? hexWanted : width - resultsWanted;
    } else if (hexWanted + resultsNeeded <= width) {
        // Long values show in part.
        hexWidth = hexWanted;
    } else {
        // Too narrow for both: the results as far as the hex view keeps
        // half the window.
        hexWidth = std::max(width - resultsNeeded, std::min(hexWanted, width / 2));
    }
    splitter->setSizes({hexWidth, std::max(0, width - hexWidth)});
    // The names fill what the division left them.
    m_form->resultsTreeView->fitColumnsBeforeValues();
}

void ReferenceDocument::slotSelectionChanged(Selection *newSelection)
{
    m_currentPosition = newSelection
                            ? static_cast<BYTEARRAYPOS>(std::max<int64_t>(0, newSelection->start()))
                            : static_cast<BYTEARRAYPOS>(std::max<int64_t>(0, m_selectionManager->cursorPosition()));
    if (!m_results)
        return;
    HPARSINGRESULT *path = nullptr;
    int32_t *indexes = nullptr;
    int32_t count = 0;
    RC rc = ResultsQueryResultPath(m_results, m_currentPosition * 8, &path, &indexes, &count);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_resultPath.clear();
    for (int32_t i = 0; i < count; ++i)
        m_resultPath << indexes[i];
    ResultsFreeArray(path);
    ResultsFreeArray(indexes);
    if (!m_rangeSelecting && m_grammar && TrellanPreferences::instance()->hexViewConnectedToResults() &&
        !m_resultPath.isEmpty())
        m_form->resultsTreeView->selectResultPath(m_resultPath);
}

void ReferenceDocument::slotSelectRange(BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    if (length == 0)
        return;
    m_rangeSelecting = true;
    m_selectionManager->clearSelections();
    Selection *selection = m_selectionManager->createSelection();
    m_selectionManager->addSelection(selection);
    selection->set(static_cast<int64_t>(position), static_cast<int64_t>(position + length - 1), false, true);
    // The result's bytes in sight, from their start.
    m_hexEditorCore->ensureRangeVisible(static_cast<int64_t>(position), static_cast<int64_t>(length));
    m_rangeSelecting = false;
}

void ReferenceDocument::slotMenuViewConnectResults()
{
    TrellanPreferences *preferences = TrellanPreferences::instance();
    preferences->setHexViewConnectedToResults(!preferences->hexViewConnectedToResults());
}

void ReferenceDocument::slotMenuViewAboutToShow()
{
    m_form->actionConnect_Results_to_Hex_View->setText(TrellanPreferences::instance()->hexViewConnectedToResults()
                                                           ? tr("Disconnect Results from Hex View")
                                                           : tr("Connect Results to Hex View"));
}
