/*
 * Lets a Qt view browse a core results tree: an index holds the core result's pointer, structure
 * queries go straight to the core, and ResultTreeItem supplies the texts and takes edits. When
 * flags or the view meets a value whose editability is unknown, learnEditable records a question
 * per element and runs the script on a pool thread; the answer is posted back to editableAnswered,
 * which signals editableLearnt. The question table belongs to the model's thread. The stop flag
 * and run count are shared with the workers, and outlive the model if a script does.
 */
#include "ReferenceDocumentQT/ResultsTreeModel.h"

#include "Helpers/DetachedRuns.h"
#include "Helpers/ThreadHandOff.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ResultTreeItem.h"
#include "TrellanDocument/DocumentScriptRun.h"

#include "elementcustom.h"
#include "scriptengineapi.h"
#include "stringfactory.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace {

// Valid columns are 0 to 5; the last is the value column, the one flags can mark editable.
constexpr int ColumnCount = 6;

// A script that answers whether values may be edited stops once the model
// that asked has gone.
RC askStop(void *stop, bool *cancel)
{
    *cancel = static_cast<std::atomic<bool> *>(stop)->load(std::memory_order_relaxed);
    // The wish to stop travels in cancel; the return code says only that the asking itself worked.
    return RC_SUCCESS;
}

// Relaxed order is enough here and in askStop: the flag stands alone and publishes no other data.
bool stopWanted(void *stop) { return static_cast<std::atomic<bool> *>(stop)->load(std::memory_order_relaxed); }

// Runs the script on an engine that hears the stop; its strings come from a
// factory of its own (the log's serves one thread).
RC scriptHasFill(Script *script, LogSrc *logSrc, std::atomic<bool> *stop, bool *hasFill)
{
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    // Both start as null so that the cleanup below can tell what was made, whichever step failed.
    StringFactory *factory = nullptr;
    ScriptEngine *engine = nullptr;
    RC rc = ScriptQueryLanguage(script, &language);
    if (!rc)
        rc = StringFactoryCreate(&factory, nullptr, 0);
    if (!rc)
        rc = ScriptEngineCreate(&engine, SCRIPT_ENGINE_MODE_APPLICATION, language, logSrc, factory);
    if (!rc)
        rc = ScriptEngineSetCancelCallback(engine, askStop, stop);
    if (!rc)
        rc = ScriptEngineSetStopWanted(engine, stopWanted, stop);
    if (!rc)
        rc = StructureElementCustomScriptHasFill(script, logSrc, factory, engine, hasFill);
    // The engine goes before the factory it was created with. A failed destroy is reported but
    // leaves rc, the script's own outcome, as it was.
    if (engine && ScriptEngineDestroy(engine))
        REPORT_DESTROY("script engine", "ScriptEngineDestroy");
    if (factory && StringFactoryDestroy(factory))
        REPORT_DESTROY("string factory", "StringFactoryDestroy");
    return rc;
}

} // namespace

ResultsTreeModel::ResultsTreeModel(HPARSINGRESULTS results, QObject *parent) : QAbstractItemModel(parent)
{
    TrellanPreferences *preferences = TrellanPreferences::instance();
    // The signals tell of changes only, so the formats now in force are read first.
    m_positionDisplay = preferences->resultPosDisplayType();
    m_offsetDisplay = preferences->resultOffsetDisplayType();
    // Texts are formatted when painted: a changed format shows at the next
    // paint, whoever changed it.
    connect(preferences, &TrellanPreferences::resultPosDisplayTypeChanged, this,
            [this](NUMBER_DISPLAY_TYPE type) { m_positionDisplay = type; });
    connect(preferences, &TrellanPreferences::resultOffsetDisplayTypeChanged, this,
            [this](NUMBER_DISPLAY_TYPE type) { m_offsetDisplay = type; });
    if (!results)
        return;
    // If the root query fails after this succeeded, m_results stays set and the destructor gives
    // the reference back; the null root alone makes the model empty.
    RC rc = ResultsCreateReference(&m_results, results);
    if (!rc)
        rc = ResultsQueryRootResult(m_results, &m_root);
    if (rc) {
        REPORT_RC(rc);
        m_root = nullptr;
        return;
    }
    if (m_root)
        ResultTreeItem::of(m_root);
}

ResultsTreeModel::~ResultsTreeModel()
{
    // Raised before the lock is taken, so running scripts can begin to end while the rest is torn
    // down.
    m_askings->stop.store(true);
    {
        // Under this lock a run has either left the count already or will find left set when it
        // ends. With two asked and one finished, running is 1: one thread is released here, and
        // the remaining worker reserves it again.
        std::lock_guard<std::mutex> hold(m_askings->lock);
        m_askings->left = true;
        // The pool makes up for the threads they may keep.
        for (int run = 0; run < m_askings->running; ++run) {
            DetachedRuns::add();
            DocumentScriptRun::threadPool()->releaseThread();
        }
    }
    // An answer that comes later finds its model pointer null and does not touch these questions.
    for (EditableQuestion &question : m_questions)
        releaseQuestion(question);
    if (m_scriptLog && LogSrcDestroy(m_scriptLog))
        REPORT_DESTROY("log source", "LogSrcDestroy");
    if (m_results && ResultsDestroy(m_results))
        REPORT_DESTROY("results", "ResultsDestroy");
}

HPARSINGRESULT ResultsTreeModel::resultOf(const QModelIndex &index) const
{
    // An invalid index stands for the root, so the result is null when the model is empty.
    return index.isValid() ? static_cast<HPARSINGRESULT>(index.internalPointer()) : m_root;
}

ResultTreeItem *ResultsTreeModel::itemOf(const QModelIndex &index) const { return ResultTreeItem::of(resultOf(index)); }

ResultTreeItem *ResultsTreeModel::rootItem() const { return m_root ? ResultTreeItem::of(m_root) : nullptr; }

int ResultsTreeModel::childCount(HPARSINGRESULT result) const { return queryResult(ResultQueryChildCount, result); }

QModelIndex ResultsTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    // Children hang under column 0 only. An invalid parent has column -1, passes this test and
    // means the root.
    if (!m_root || row < 0 || column < 0 || column >= ColumnCount || parent.column() > 0)
        return QModelIndex();
    HPARSINGRESULT above = resultOf(parent);
    int32_t count = 0;
    HPARSINGRESULT child = nullptr;
    // The order matters: count is compared only once its query has succeeded, and the child is
    // fetched only for a row within it. With a count of 3, row 3 is refused.
    if (ResultQueryChildCount(above, &count) || row >= count || ResultQueryChildByIndex(above, row, &child) || !child)
        return QModelIndex();
    return createIndex(row, column, child);
}

QModelIndex ResultsTreeModel::indexOf(HPARSINGRESULT result) const
{
    // The root is never a row of its own: its children are the top-level rows, whose parent is the
    // invalid index.
    if (!result || result == m_root)
        return QModelIndex();
    int32_t row = 0;
    RC rc = ResultQueryIndexInParent(result, &row);
    if (rc) {
        REPORT_RC(rc);
        return QModelIndex();
    }
    return createIndex(row, 0, result);
}

QModelIndex ResultsTreeModel::parent(const QModelIndex &index) const
{
    if (!index.isValid())
        return QModelIndex();
    HPARSINGRESULT parent = nullptr;
    RC rc = ResultQueryParent(resultOf(index), &parent);
    if (rc) {
        REPORT_RC(rc);
        return QModelIndex();
    }
    // For a top-level row the core's parent is the root, which indexOf turns into the invalid
    // index Qt expects.
    return indexOf(parent);
}

int ResultsTreeModel::rowCount(const QModelIndex &parent) const
{
    if (!m_root || parent.column() > 0)
        return 0;
    return childCount(resultOf(parent));
}

bool ResultsTreeModel::hasChildren(const QModelIndex &parent) const { return rowCount(parent) > 0; }

int ResultsTreeModel::columnCount(const QModelIndex &) const { return m_root ? ColumnCount : 0; }

QVariant ResultsTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    switch (role) {
    case Qt::TextAlignmentRole:
        // Columns 0 to 3 are set to the right, columns 4 and 5 to the left.
        return QVariant::fromValue<int>(index.column() < 4 ? Qt::AlignRight | Qt::AlignVCenter
                                                           : Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::DisplayRole:
    // An editor starts from the same text the cell shows.
    case Qt::EditRole:
        if (ResultTreeItem *item = itemOf(index))
            return item->columnText(index.column(), m_positionDisplay, m_offsetDisplay);
        return QVariant();
    case Qt::ToolTipRole:
        if (ResultTreeItem *item = itemOf(index))
            return item->toolTip();
        return QVariant();
    default:
        return QVariant();
    }
}

// Called by the view for every child row it lays out: no item is made here.
Qt::ItemFlags ResultsTreeModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    HPARSINGRESULT result = resultOf(index);
    if (index.column() == 0) {
        int32_t count = 0;
        // The flag is set only on a count known to be 0; if the query fails, the row may still
        // have children.
        if (!ResultQueryChildCount(result, &count) && count == 0)
            flags |= Qt::ItemNeverHasChildren;
    } else if (index.column() == ColumnCount - 1) {
        // known starts as true, so a failed query does not start a script.
        bool editable = false, known = true;
        if (!ResultQueryIsEditableKnown(result, &editable, &known) && editable)
            flags |= Qt::ItemIsEditable;
        if (!known)
            learnEditable(index, false);
    }
    return flags;
}

void ResultsTreeModel::setScriptLog(LogSrc *log)
{
    LogSrc *reference = nullptr;
    // The new reference is taken before the old one is let go, so setting the same log again
    // cannot drop its last reference in between. Scripts already started hold their own.
    if (log && LogSrcCreateReference(&reference, log))
        REPORT_RC(RC_INVALID_CONTEXT);
    if (m_scriptLog && LogSrcDestroy(m_scriptLog))
        REPORT_DESTROY("log source", "LogSrcDestroy");
    m_scriptLog = reference;
}

bool ResultsTreeModel::editableUnknown(const QModelIndex &index) const
{
    bool editable = false, known = true;
    // An invalid index or a failed query counts as not unknown, so callers do not wait for an
    // answer.
    return index.isValid() && !ResultQueryIsEditableKnown(resultOf(index), &editable, &known) && !known;
}

bool ResultsTreeModel::editableFailed(const QModelIndex &index) const
{
    StructureElement *element = nullptr;
    Value *current = nullptr;
    if (!index.isValid() || ResultQueryStructureElement(resultOf(index), &element, &current, nullptr))
        return false;
    const auto asked = m_questions.constFind(element);
    // A pending question is in the table too, but with failed unset; an answered one has been
    // removed.
    return asked != m_questions.constEnd() && asked->failed;
}

void ResultsTreeModel::releaseQuestion(EditableQuestion &question)
{
    if (question.script && ScriptDestroy(question.script))
        REPORT_DESTROY("script", "ScriptDestroy");
    if (question.element && StructureElementDestroy(question.element))
        REPORT_DESTROY("element", "StructureElementDestroy");
    // Clearing the fields makes a second release do nothing, and a half-filled question can be
    // released as well.
    question = EditableQuestion();
}

void ResultsTreeModel::learnEditable(const QModelIndex &index, bool again) const
{
    StructureElement *element = nullptr;
    Value *current = nullptr;
    if (!index.isValid() || ResultQueryStructureElement(resultOf(index), &element, &current, nullptr) || !element)
        return;
    // Questions are kept by element, not by row: a thousand rows of one element start one script.
    auto asked = m_questions.find(element);
    if (asked != m_questions.end()) {
        // Even with again, a pending question is not asked twice; only a failed one is dropped and
        // asked anew.
        if (!asked->failed || !again)
            return;
        releaseQuestion(*asked);
        m_questions.erase(asked);
    }
    EditableQuestion question;
    Script *copy = nullptr;
    LogSrc *grammarLog = nullptr, *logSrc = nullptr;
    // The question keeps the script and the change count until the answer is handed to the core
    // with them; the copy is what runs.
    RC rc = StructureElementCustomTakeEditableQuestion(element, &question.script, &copy, &question.changeCount);
    if (!rc)
        rc = StructureElementCreateReference(&question.element, element);
    // The log set on the model wins; the element's is looked up only without one. If neither
    // exists, logSrc stays null.
    if (!rc && !m_scriptLog)
        rc = StructureElementQueryEditableLogSrc(element, &grammarLog);
    if (!rc && (m_scriptLog || grammarLog))
        rc = LogSrcCreateReference(&logSrc, m_scriptLog ? m_scriptLog : grammarLog);
    // Nothing has entered the table yet, so after a failure here the next request starts afresh.
    if (rc) {
        REPORT_RC(rc);
        releaseQuestion(question);
        if (copy && ScriptDestroy(copy))
            REPORT_DESTROY("script", "ScriptDestroy");
        return;
    }
    // Entered before the run starts, so that further requests meanwhile find it and return.
    m_questions.insert(element, question);
    // The copy and the log source are the script thread's own.
    QPointer<ResultsTreeModel> model(const_cast<ResultsTreeModel *>(this));
    {
        std::lock_guard<std::mutex> hold(m_askings->lock);
        // Counted before the run is handed over: the worker may end at once, and its decrement
        // must not come first.
        m_askings->running++;
    }
    runOnPool(
        [copy, logSrc, model, element, askings = m_askings] {
            bool editable = false;
            const RC answered = scriptHasFill(copy, logSrc, &askings->stop, &editable);
            {
                std::lock_guard<std::mutex> hold(askings->lock);
                askings->running--;
                // The model went while this run was counted: undo the destructor's add and take
                // back the thread it released.
                if (askings->left) {
                    DetachedRuns::remove();
                    DocumentScriptRun::threadPool()->reserveThread();
                }
            }
            if (ScriptDestroy(copy))
                REPORT_DESTROY("script", "ScriptDestroy");
            if (logSrc && LogSrcDestroy(logSrc))
                REPORT_DESTROY("log source", "LogSrcDestroy");
            // Posted to the application object, which does not go with the model; whether the
            // model still exists is tested when the call runs.
            postCall(QCoreApplication::instance(), [model, element, answered, editable] {
                if (model)
                    model->editableAnswered(element, answered, editable);
            });
        },
        DocumentScriptRun::threadPool());
}

void ResultsTreeModel::editableAnswered(StructureElement *element, RC rc, bool editable)
{
    auto asked = m_questions.find(element);
    if (asked == m_questions.end())
        return;
    if (rc) {
        // The entry stays, with its references, so that flags does not ask again and
        // editableFailed can tell; learnEditable with again removes it.
        asked->failed = true;
    } else {
        // The script and change count are those taken when the question was asked, so the core
        // gets the answer together with the state it was found for.
        RC kept = StructureElementCustomKeepEditable(element, asked->script, asked->changeCount, editable);
        if (kept)
            REPORT_RC(kept);
        releaseQuestion(*asked);
        m_questions.erase(asked);
    }
    // Sent after the table is up to date, because receivers query editableUnknown and
    // editableFailed at once. It names no element, so they must check whether their own value was
    // meant.
    emit editableLearnt(rc == RC_SUCCESS);
}

QVariant ResultsTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The section is checked against both bounds before it indexes the list of names.
    if (!m_root || orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::EditRole) || section < 0 ||
        section >= ColumnCount)
        return QVariant();
    return ResultTreeItem::columnNames().at(section);
}

bool ResultsTreeModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role == Qt::EditRole && index.isValid())
        if (ResultTreeItem *item = itemOf(index)) {
            QString refusal;
            ResultTreeItem::ScriptWrite write;
            // The item gets a place for a script write only if a writer is set. If it fills in a
            // script, the value goes to that writer next.
            item->setValue(value, &refusal, m_scriptWriter ? &write : nullptr);
            if (write.script)
                m_scriptWriter(resultOf(index), write);
            if (!refusal.isEmpty())
                emit valueRefused(refusal);
        }
    return true;
}

void ResultsTreeModel::setPositionDisplayType(NUMBER_DISPLAY_TYPE type)
{
    // The member is not set here: the preference's change signal updates it, in this model and in
    // others open at the time.
    TrellanPreferences::instance()->setResultPosDisplayType(type);
}

void ResultsTreeModel::setOffsetDisplayType(NUMBER_DISPLAY_TYPE type)
{
    TrellanPreferences::instance()->setResultOffsetDisplayType(type);
}
