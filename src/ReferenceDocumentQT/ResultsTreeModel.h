// The results of one mapping run as a tree of six columns.  Nothing is
// copied or built ahead: an index carries its core Result, so structure
// queries (index, parent, row counts) cost one core call each and make
// nothing; a row's ResultTreeItem is made when the view first asks for its
// texts.  Every row is there from the start: the view (LazyTreeView) keeps
// nothing per row, so a structure with millions of children opens at once.
#ifndef TRELLAN_RESULTSTREEMODEL_H
#define TRELLAN_RESULTSTREEMODEL_H

#include "ReferenceDocumentQT/ResultTreeItem.h"
#include "log.h"
#include "results.h"

#include <QAbstractItemModel>
#include <QHash>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class ResultsTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // Takes its own reference on the results; none gives an empty model.
    explicit ResultsTreeModel(HPARSINGRESULTS results, QObject *parent = nullptr);
    ~ResultsTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

    void setPositionDisplayType(NUMBER_DISPLAY_TYPE type);
    void setOffsetDisplayType(NUMBER_DISPLAY_TYPE type);

    HPARSINGRESULTS results() const { return m_results; }

    // Whether a custom element's value may be edited is known once its
    // data-type script has run, which it never does on the window's thread:
    // the answer is learnt on a script thread (editableLearnt follows), and
    // the value is not editable until then.  A script that could not run
    // (another script keeps Python, say) is tried again only when asked
    // with again.
    bool editableUnknown(const QModelIndex &index) const;
    void learnEditable(const QModelIndex &index, bool again) const;
    // The last try to learn it failed.
    bool editableFailed(const QModelIndex &index) const;

    // Takes a custom element's edited value, which its data-type script
    // writes (on a script thread); without one such a value is refused.
    using ScriptWriter = std::function<void(HPARSINGRESULT, const ResultTreeItem::ScriptWrite &)>;
    void setScriptWriter(ScriptWriter writer) { m_scriptWriter = std::move(writer); }
    // Where the scripts that answer whether a value may be edited say what
    // they say (a reference; by default the grammar's log).
    void setScriptLog(LogSrc *log);

signals:
    // An edited value was refused (no value of its element, or one its field
    // cannot hold): nothing was written.
    void valueRefused(const QString &reason);
    // An answer came; ran false: the script could not run.
    void editableLearnt(bool ran);

public:
    HPARSINGRESULT resultOf(const QModelIndex &index) const;
    // The row's item (made on first use); the root's for an invalid index.
    ResultTreeItem *itemOf(const QModelIndex &index) const;
    ResultTreeItem *rootItem() const;
    // The index of a result in column 0; invalid for the root.
    QModelIndex indexOf(HPARSINGRESULT result) const;

private:
    int childCount(HPARSINGRESULT result) const;
    struct EditableQuestion {
        StructureElement *element = nullptr; // a reference
        Script *script = nullptr;            // a reference
        uint64_t changeCount = 0;
        bool failed = false;
    };
    void editableAnswered(StructureElement *element, RC rc, bool editable);
    static void releaseQuestion(EditableQuestion &question);

    HPARSINGRESULTS m_results = nullptr;
    HPARSINGRESULT m_root = nullptr;
    NUMBER_DISPLAY_TYPE m_positionDisplay;
    NUMBER_DISPLAY_TYPE m_offsetDisplay;
    // Asked or failed, by element.
    mutable QHash<StructureElement *, EditableQuestion> m_questions;
    ScriptWriter m_scriptWriter;
    LogSrc *m_scriptLog = nullptr;
    // The scripts still asked, told to stop as the model goes; one stuck in
    // a call that hears no stop is left to end on its own (DetachedRuns).
    struct Askings {
        std::atomic<bool> stop{false};
        std::mutex lock;
        int running = 0;
        bool left = false;
    };
    std::shared_ptr<Askings> m_askings = std::make_shared<Askings>();
};

#endif
