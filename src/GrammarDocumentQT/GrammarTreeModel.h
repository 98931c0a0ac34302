// The grammar editor's tree: the grammar's structures at the top, each with
// its elements below it; an element of kind structure shows as the structure
// it embeds.  Rows are tree items attached to their core objects; the model
// makes them on demand, owns them and detaches them when it goes.  Two
// columns: "Element" and "Type".
//
// Role 256 carries a row's core element as the meta-type "DUMMY_TYPE*".
#ifndef TRELLAN_GRAMMARTREEMODEL_H
#define TRELLAN_GRAMMARTREEMODEL_H

#include "GrammarDocumentQT/GrammarOptionsWidgets.h"
#include "qogrammar.h"
#include "structure.h"

#include <QAbstractItemModel>
#include <QPointer>

#include <memory>
#include <unordered_map>
#include <vector>

class GrammarTreeItem;
class QComboBox;
class QMimeData;
class QTimer;
class StructureTreeItem;

// A pointer-sized stand-in for a core handle in item data.
struct DUMMY_TYPE {
    char unused;
};
Q_DECLARE_METATYPE(DUMMY_TYPE *)

class GrammarTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // Holds a reference of its own on the grammar.
    explicit GrammarTreeModel(HGRAMMAR grammar, QObject *parent = nullptr);
    // The model of a grammar document: the structure page's and the common
    // panel's records go to every item it makes.
    GrammarTreeModel(HGRAMMAR grammar, const OptionsStructureWidgets *structureOptions,
                     const CommonOptionsWidgets *commonOptions, QObject *parent);
    ~GrammarTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QMap<int, QVariant> itemData(const QModelIndex &index) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // A new top-level structure "<structure>"; its index.
    QModelIndex addStructure();
    // A new element of the kind at the row of the item's structure.
    QModelIndex insertNewElement(GrammarTreeItem *item, int row, STRUCTURE_ELEMENT_TYPE kind,
                                 HSTRUCTURE referencedStructure, HSCRIPT script);
    void removeElementRow(GrammarTreeItem *item, int row);

    // The attached item, made when missing; null for an element of kind
    // structure (its row is the embedded structure's).
    GrammarTreeItem *elementItem(StructureElement *element);
    StructureTreeItem *structureItem(HSTRUCTURE structure);
    GrammarTreeItem *createElementItem(StructureElement *element);
    StructureTreeItem *createStructureItem(HSTRUCTURE structure);
    StructureTreeItem *rootItem() const { return m_rootItem; }
    QModelIndex indexOfItem(GrammarTreeItem *item);
    GrammarTreeItem *itemOf(const QModelIndex &index) const;
    // The views redraw the item's row.
    void itemChanged(GrammarTreeItem *item);
    // Appends one entry per top-level structure (its structure element as
    // data).
    void fillStructureCombo(QComboBox *comboBox);
    HGRAMMAR grammar() const { return m_grammar; }

    // The option pages' records, handed on to the items (not owned).
    void setRepeatOptions(const OptionsRepeatWidgets *options) { m_repeatOptions = options; }
    void setBinaryOptions(const OptionsBinaryWidgets *options) { m_binaryOptions = options; }
    void setCustomOptions(const OptionsCustomWidgets *options) { m_customOptions = options; }
    void setGrammarRefOptions(const OptionsGrammarRefWidgets *options) { m_grammarRefOptions = options; }
    void setNumberOptions(const OptionsNumberWidgets *options) { m_numberOptions = options; }
    void setOffsetOptions(const OptionsOffsetWidgets *options) { m_offsetOptions = options; }
    void setScriptOptions(const OptionsScriptWidgets *options) { m_scriptOptions = options; }
    void setStringOptions(const OptionsStringWidgets *options) { m_stringOptions = options; }
    void setStructRefOptions(const OptionsStructRefWidgets *options) { m_structRefOptions = options; }
    const OptionsStructureWidgets *structureOptions() const { return m_structureOptions; }
    const CommonOptionsWidgets *commonOptions() const { return m_commonOptions; }
    const OptionsRepeatWidgets *repeatOptions() const { return m_repeatOptions; }
    const OptionsBinaryWidgets *binaryOptions() const { return m_binaryOptions; }
    const OptionsCustomWidgets *customOptions() const { return m_customOptions; }
    const OptionsGrammarRefWidgets *grammarRefOptions() const { return m_grammarRefOptions; }
    const OptionsNumberWidgets *numberOptions() const { return m_numberOptions; }
    const OptionsOffsetWidgets *offsetOptions() const { return m_offsetOptions; }
    const OptionsScriptWidgets *scriptOptions() const { return m_scriptOptions; }
    const OptionsStringWidgets *stringOptions() const { return m_stringOptions; }
    const OptionsStructRefWidgets *structRefOptions() const { return m_structRefOptions; }

    // ---- Drag and drop inside the tree.  A drop is taken only with the
    // payload this model made for the drag in progress: the handles in it
    // mean nothing outside this process, so nothing else is trusted.
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    Qt::DropActions supportedDropActions() const override;
    bool canDropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                         const QModelIndex &parent) const override;
    bool dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                      const QModelIndex &parent) override;
    bool moveRows(const QModelIndex &sourceParent, int sourceRow, int count, const QModelIndex &destinationParent,
                  int destinationChild) override;
    void setDraggingNonStructure(bool dragging) { m_draggingNonStructure = dragging; }
    bool draggingNonStructure() const { return m_draggingNonStructure; }
    void resetDragState();
    void completeDrop();
    bool isOwnDragPayload(const QMimeData *data) const;
    // The elements moved (or copies of them put) into the item's structure
    // from the row on, in their order, as one change of the grammar and one
    // relayout of the tree.  Refused as a whole, changing nothing, when a
    // structure would go into itself or into one of its own descendants, or
    // when an element (not a structure) would go to the top level.
    bool placeElements(const std::vector<StructureElement *> &elements, GrammarTreeItem *target, int row, bool copy);
    bool canPlaceElements(const std::vector<StructureElement *> &elements, GrammarTreeItem *target) const;

    // ---- Bursts of changes.  Rows changed by anything else than this
    // model's own operations (a script, a page, the core) are relaid once
    // per turn of the event loop, and texts and colours repainted once,
    // however many changes came.
    void refreshRows();
    // Ends a pending relayout now (the timer does it otherwise).
    void flushLayout();
    // While a script works on the grammar on another thread, the model reads
    // nothing of it: the bursts asked for meanwhile wait for the release.
    void holdRefreshes();
    void releaseRefreshes();
    // Items in use, for the tests that check rows leave no items behind.
    size_t itemCount() const { return m_items.size(); }

signals:
    void baseStructureCountChangedSignal();
    // The items go with their rows: whoever points at one lets go of it.
    void itemsAboutToBeDestroyed(const QList<GrammarTreeItem *> &items);

private:
    class OwnChange;
    static RC grammarChanged(HGRAMMAR grammar, GRAMMAR_CHANGE_DATA *data, void *context);
    void beginLayoutBurst();
    // Items whose core object left the tree are freed.
    void collectOrphans();
    GrammarTreeItem *existingParent(GrammarTreeItem *item) const;
    bool isInTree(GrammarTreeItem *item, std::unordered_map<GrammarTreeItem *, bool> &known) const;
    // The dragged rows as core elements: column 0, without rows whose
    // ancestor is dragged too, in tree order.
    std::vector<StructureElement *> draggedElements(const QModelIndexList &indexes) const;
    void releaseDragElements() const;

    bool m_callbackRegistered = false;
    int m_ownChange = 0;
    bool m_layoutPending = false;
    QModelIndexList m_savedPersistent;
    QTimer *m_layoutTimer = nullptr;
    QTimer *m_dataTimer = nullptr;
    bool m_held = false;
    bool m_dataWaiting = false;
    bool m_draggingNonStructure = false;
    mutable QPointer<QMimeData> m_dragPayload;
    // Strong references on the dragged elements while the drag runs.
    mutable std::vector<StructureElement *> m_dragElements;

    HGRAMMAR m_grammar = nullptr;
    StructureTreeItem *m_rootItem = nullptr;
    std::vector<std::unique_ptr<GrammarTreeItem>> m_items;
    const OptionsStructureWidgets *m_structureOptions = nullptr;
    const CommonOptionsWidgets *m_commonOptions = nullptr;
    const OptionsRepeatWidgets *m_repeatOptions = nullptr;
    const OptionsBinaryWidgets *m_binaryOptions = nullptr;
    const OptionsCustomWidgets *m_customOptions = nullptr;
    const OptionsGrammarRefWidgets *m_grammarRefOptions = nullptr;
    const OptionsNumberWidgets *m_numberOptions = nullptr;
    const OptionsOffsetWidgets *m_offsetOptions = nullptr;
    const OptionsScriptWidgets *m_scriptOptions = nullptr;
    const OptionsStringWidgets *m_stringOptions = nullptr;
    const OptionsStructRefWidgets *m_structRefOptions = nullptr;
};

// The model's own structural edits announce their rows themselves: a
// relayout still pending goes out first, and the grammar's notices of the
// edit are not taken for an outside change.
class GrammarTreeModel::OwnChange {
public:
    explicit OwnChange(GrammarTreeModel *model) : m_model(model)
    {
        m_model->flushLayout();
        ++m_model->m_ownChange;
    }
    ~OwnChange() { --m_model->m_ownChange; }
    OwnChange(const OwnChange &) = delete;
    OwnChange &operator=(const OwnChange &) = delete;

private:
    GrammarTreeModel *m_model;
};

#endif
