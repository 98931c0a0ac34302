/*
 * Presents a grammar's structures and their elements to Qt views as a tree, reading names and
 * order from the core on demand instead of copying them. Each row is answered by an item that the
 * model owns in m_items and finds again through the client pointer on the core object, so one
 * object keeps one item. Structural edits made here hold an OwnChange while the core call runs
 * between the begin and end row signals. Repaints and relayouts caused from outside are gathered
 * by two zero-interval timers. Items point into the grammar, so it has to outlive them.
 */
#include "GrammarDocumentQT/GrammarTreeModel.h"

#include "GrammarDocumentQT/GrammarTreeItem.h"
#include "GrammarDocumentQT/NumberElementTreeItem.h"
#include "GrammarDocumentQT/OffsetElementTreeItem.h"
#include "GrammarDocumentQT/OtherElementTreeItems.h"
#include "GrammarDocumentQT/StringElementTreeItem.h"
#include "GrammarDocumentQT/StructureTreeItem.h"
#include "Helpers/QOstrixString.h"

#include "elementstructure.h"

#include <QComboBox>
#include <QDataStream>
#include <QTimer>

namespace {

// The pointer travels as a 64-bit number, so the stream has the same width on 32-bit and 64-bit
// builds. It means something only in the process that wrote it and while the core object lives.
QDataStream &writeHandle(QDataStream &stream, DUMMY_TYPE *const &handle)
{
    return stream << static_cast<quint64>(reinterpret_cast<quintptr>(handle));
}

QDataStream &readHandle(QDataStream &stream, DUMMY_TYPE *&handle)
{
    // Starting from 0 makes a stream that ends too early yield a null handle.
    quint64 value = 0;
    stream >> value;
    handle = reinterpret_cast<DUMMY_TYPE *>(static_cast<quintptr>(value));
    return stream;
}

// The static local runs the registration once, however many models are made. Without the stream
// operators a QVariant holding a handle could not be written to a QDataStream, which is what Qt's
// default drag encoding does with itemData.
void registerHandleType()
{
    static const bool registered = [] {
        qRegisterMetaType<DUMMY_TYPE *>("DUMMY_TYPE*");
        qRegisterMetaTypeStreamOperators<DUMMY_TYPE *>("DUMMY_TYPE*");
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace

QDataStream &operator<<(QDataStream &stream, DUMMY_TYPE *const &handle) { return writeHandle(stream, handle); }
QDataStream &operator>>(QDataStream &stream, DUMMY_TYPE *&handle) { return readHandle(stream, handle); }

// The delegated constructor has already made the root item when the option widgets are stored, so
// code running during that construction cannot count on them.
GrammarTreeModel::GrammarTreeModel(HGRAMMAR grammar, const OptionsStructureWidgets *structureOptions,
                                   const CommonOptionsWidgets *commonOptions, QObject *parent)
    : GrammarTreeModel(grammar, parent)
{
    m_structureOptions = structureOptions;
    m_commonOptions = commonOptions;
}

GrammarTreeModel::GrammarTreeModel(HGRAMMAR grammar, QObject *parent) : QAbstractItemModel(parent)
{
    registerHandleType();
    // Outside changes are relaid and repainted once per turn of the event
    // loop.
    m_layoutTimer = new QTimer(this);
    // Starting a single-shot timer that is already pending only restarts it, so many requests in
    // one turn end in one timeout.
    m_layoutTimer->setSingleShot(true);
    m_layoutTimer->setInterval(0);
    connect(m_layoutTimer, &QTimer::timeout, this, &GrammarTreeModel::flushLayout);
    m_dataTimer = new QTimer(this);
    m_dataTimer->setSingleShot(true);
    m_dataTimer->setInterval(0);
    connect(m_dataTimer, &QTimer::timeout, this, [this] {
        // While the model is held no repaint goes out; the request is only remembered in
        // m_dataWaiting.
        if (m_held) {
            m_dataWaiting = true;
            return;
        }
        // dataChanged can name only siblings under one parent, here the top-level rows: with 3
        // rows and 2 columns the range runs from (0, 0) to (2, 1). An empty tree has no last row
        // to name, so nothing is emitted.
        const int rows = rowCount();
        if (rows > 0)
            emit dataChanged(index(0, 0), index(rows - 1, columnCount() - 1));
    });
    // Without a grammar no root item is made, and the model answers 0 rows and 0 columns.
    if (!grammar)
        return;
    HSTRUCTURE root = nullptr;
    // The model takes its own reference, given back in the destructor, so the grammar stays alive
    // as long as the items that point into it.
    RC rc = GrammarCreateReference(&m_grammar, grammar);
    if (!rc)
        rc = GrammarQueryRootNode(m_grammar, &root);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_rootItem = structureItem(root);
    // Registered last, when the root item exists. The flag lets the destructor remove only a
    // callback that was really added.
    rc = GrammarAddChangeCallback(m_grammar, &GrammarTreeModel::grammarChanged, this);
    if (rc)
        REPORT_RC(rc);
    else
        m_callbackRegistered = true;
}

// The order matters: the callback goes first, so that the core no longer calls into a model being
// taken down; drag elements and items go while the grammar still lives; the grammar reference goes
// last.
GrammarTreeModel::~GrammarTreeModel()
{
    if (m_callbackRegistered && GrammarRemoveChangeCallback(m_grammar, &GrammarTreeModel::grammarChanged, this))
        REPORT_DESTROY("grammar change callback", "GrammarRemoveChangeCallback");
    releaseDragElements();
    // Items detach from their core objects as they go.
    m_items.clear();
    if (m_grammar && GrammarDestroy(m_grammar))
        REPORT_DESTROY("grammar", "GrammarDestroy");
}

// An invalid index stands for the root, which may be null. The internal pointer must have been
// stored as a GrammarTreeItem pointer, since the cast back from void does no adjustment for a
// derived class.
GrammarTreeItem *GrammarTreeModel::itemOf(const QModelIndex &index) const
{
    return index.isValid() ? static_cast<GrammarTreeItem *>(index.internalPointer()) : m_rootItem;
}

QModelIndex GrammarTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    // hasIndex checks row and column against rowCount and columnCount, so child() is never asked
    // for a row out of range.
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    GrammarTreeItem *parentItem = itemOf(parent);
    GrammarTreeItem *child = parentItem ? parentItem->child(row) : nullptr;
    if (!child)
        return QModelIndex();
    // Its row is known here: asking it later costs no search.
    child->setRowHint(row);
    return createIndex(row, column, child);
}

// Top-level rows have the root item as parent, which is shown to views as the invalid index. Other
// parents are given in column 0, the only column that has children.
QModelIndex GrammarTreeModel::parent(const QModelIndex &index) const
{
    if (!index.isValid())
        return QModelIndex();
    GrammarTreeItem *parentItem = itemOf(index)->parentItem();
    if (!parentItem || parentItem == m_rootItem)
        return QModelIndex();
    return createIndex(parentItem->row(), 0, parentItem);
}

int GrammarTreeModel::rowCount(const QModelIndex &parent) const
{
    // The invalid index has column -1 and so passes this test as the root.
    if (parent.column() > 0)
        return 0;
    GrammarTreeItem *item = itemOf(parent);
    return item ? item->childCount() : 0;
}

int GrammarTreeModel::columnCount(const QModelIndex &parent) const
{
    GrammarTreeItem *item = itemOf(parent);
    return item ? item->columnCount() : 0;
}

QVariant GrammarTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    GrammarTreeItem *item = itemOf(index);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return item->columnText(index.column());
    case Qt::DecorationRole:
        return index.column() == 0 ? QVariant(item->icon()) : QVariant();
    case Qt::FontRole:
        return index.column() == 0 ? QVariant(item->font()) : QVariant();
    case Qt::ForegroundRole: {
        // An invalid colour becomes an empty variant, which leaves the text in the view's own
        // colour.
        const QColor colour = item->foregroundColor();
        return colour.isValid() ? QVariant(colour) : QVariant();
    }
    case Qt::UserRole:
        // DUMMY_TYPE is only a carrier for the pointer. Readers must cast it back to
        // StructureElement, as setData does.
        return QVariant::fromValue(reinterpret_cast<DUMMY_TYPE *>(item->coreHandle()));
    default:
        return QVariant();
    }
}

bool GrammarTreeModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid())
        return true;
    GrammarTreeItem *item = itemOf(index);
    if (role == Qt::EditRole)
        item->rename(value.toString());
    else if (role == Qt::UserRole)
        item->setCoreHandle(reinterpret_cast<StructureElement *>(value.value<DUMMY_TYPE *>()));
    return true;
}

QVariant GrammarTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::EditRole))
        return QVariant();
    if (section == 0)
        return tr("Element");
    if (section == 1)
        return tr("Type");
    return QVariant();
}

QMap<int, QVariant> GrammarTreeModel::itemData(const QModelIndex &index) const
{
    // Qt's base version collects only the roles below Qt::UserRole, so the core handle has to be
    // added by hand; a null handle adds no entry.
    QMap<int, QVariant> roles = QAbstractItemModel::itemData(index);
    if (index.isValid())
        if (StructureElement *handle = itemOf(index)->coreHandle())
            roles.insert(Qt::UserRole, QVariant::fromValue(reinterpret_cast<DUMMY_TYPE *>(handle)));
    return roles;
}

Qt::ItemFlags GrammarTreeModel::flags(const QModelIndex &index) const
{
    // Elements cannot go among the top-level structures.
    if (!index.isValid())
        return m_draggingNonStructure ? Qt::NoItemFlags : Qt::ItemIsDropEnabled;
    // Rows stay selectable and enabled for Qt even when their element is disabled in the grammar;
    // only their colour shows that state.
    Qt::ItemFlags flags = QAbstractItemModel::flags(index) | Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Element rows never have rows below them: views need not ask, and
    // expanding everything leaves them alone.
    if (!qobject_cast<StructureTreeItem *>(itemOf(index)))
        flags |= Qt::ItemNeverHasChildren;
    if (index.column() == 0)
        flags |= Qt::ItemIsEditable | itemOf(index)->itemFlags();
    return flags;
}

// m_items owns the item and callers get a plain pointer. Growing m_items moves the unique_ptr but
// not the item, so the pointer holds until the entry is dropped.
StructureTreeItem *GrammarTreeModel::createStructureItem(HSTRUCTURE structure)
{
    auto item = std::make_unique<StructureTreeItem>(this, structure);
    StructureTreeItem *made = item.get();
    m_items.push_back(std::move(item));
    return made;
}

// Looking for the client first keeps one item per structure: a second one would give the same row
// two identities. Null comes back for a null structure or a failed query.
StructureTreeItem *GrammarTreeModel::structureItem(HSTRUCTURE structure)
{
    if (!structure)
        return nullptr;
    void *client = nullptr;
    RC rc = StructureQueryClient(structure, &client);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    // The client was stored as a GrammarTreeItem pointer, so the void pointer goes back to that
    // type first and only then down to the derived one.
    if (client)
        return static_cast<StructureTreeItem *>(static_cast<GrammarTreeItem *>(client));
    return createStructureItem(structure);
}

GrammarTreeItem *GrammarTreeModel::createElementItem(StructureElement *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    // An embedded structure gets its item through structureItem, so none is made for its element
    // here; the kind numbered 10 gets no item either.
    if (kind == ELEMENT_STRUCTURE || int(kind) == 10)
        return nullptr;
    std::unique_ptr<GrammarTreeItem> item;
    switch (kind) {
    case ELEMENT_BINARY:
        item = std::make_unique<BinaryElementTreeItem>(this, element);
        break;
    case ELEMENT_CUSTOM:
        item = std::make_unique<CustomElementTreeItem>(this, element);
        break;
    case ELEMENT_GRAMMAR_REF:
        item = std::make_unique<GrammarRefElementTreeItem>(this, element);
        break;
    case ELEMENT_NUMBER:
        item = std::make_unique<NumberElementTreeItem>(this, element);
        break;
    case ELEMENT_OFFSET:
        item = std::make_unique<OffsetElementTreeItem>(this, element);
        break;
    case ELEMENT_SCRIPT:
        item = std::make_unique<ScriptElementTreeItem>(this, element);
        break;
    case ELEMENT_STRING:
        item = std::make_unique<StringElementTreeItem>(this, element);
        break;
    case ELEMENT_STRUCTURE_REF:
        item = std::make_unique<StructRefElementTreeItem>(this, element);
        break;
    // Kinds without a class of their own share the plain element item and differ only by icon.
    default:
        item = std::make_unique<ElementTreeItem>(this, element, ElementTreeItem::iconPathFor(kind));
        break;
    }
    GrammarTreeItem *made = item.get();
    m_items.push_back(std::move(item));
    return made;
}

GrammarTreeItem *GrammarTreeModel::elementItem(StructureElement *element)
{
    if (!element)
        return nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    // An embedded structure's element resolves to the item of the structure itself, so both lead
    // to the same row. If the structure cannot be read, the error skips the client query and is
    // reported below.
    if (!rc && kind == ELEMENT_STRUCTURE) {
        HSTRUCTURE embedded = nullptr;
        rc = StructureElementStructureQueryStructure(element, &embedded);
        if (!rc)
            return structureItem(embedded);
    }
    void *client = nullptr;
    if (!rc)
        rc = StructureElementQueryClient(element, &client);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    if (client)
        return static_cast<GrammarTreeItem *>(client);
    return createElementItem(element);
}

// Null, the root and an item no longer found among its parent's elements all give the invalid
// index. Callers passing the root thereby get the right parent for top-level rows.
QModelIndex GrammarTreeModel::indexOfItem(GrammarTreeItem *item)
{
    if (!item || item == m_rootItem)
        return QModelIndex();
    const int row = item->indexInParent();
    return row < 0 ? QModelIndex() : createIndex(row, 0, item);
}

void GrammarTreeModel::itemChanged(GrammarTreeItem *)
{
    // A burst of core changes (a script's loop) repaints the tree once, at
    // the next turn of the event loop.
    refreshRows();
}

QModelIndex GrammarTreeModel::addStructure()
{
    HSTRUCTURE structure = nullptr;
    int32_t count = 0;
    // The structure is created and named, and the count read, before any row is announced, so a
    // failure up to here leaves the views untouched.
    RC rc = StructureCreate(&structure, m_grammar);
    if (!rc)
        rc = StructureSetName(structure, QOstrixString(QStringLiteral("<structure>")).coreString());
    if (!rc)
        rc = GrammarQueryNodeCount(m_grammar, &count);
    if (rc) {
        REPORT_RC(rc);
        if (structure)
            StructureDestroy(structure);
        return QModelIndex();
    }
    OwnChange own(this);
    // The old count is the new row: with 3 structures the insert is announced as row 3 and
    // index(3, 0) is returned.
    beginInsertRows(QModelIndex(), count, count);
    rc = GrammarAddNode(m_grammar, structure);
    endInsertRows();
    // The grammar holds the structure now.
    StructureDestroy(structure);
    if (rc) {
        REPORT_RC(rc);
        return QModelIndex();
    }
    // Sent after endInsertRows, so receivers already find the new row in the model.
    emit baseStructureCountChangedSignal();
    return index(count, 0);
}

// Only a structure's item can take elements; the cast gives null for other items and for null. The
// row is the index the new element will have, 0 for the first place, and the caller must keep it
// within the element count.
QModelIndex GrammarTreeModel::insertNewElement(GrammarTreeItem *item, int row, STRUCTURE_ELEMENT_TYPE kind,
                                               HSTRUCTURE referencedStructure, HSCRIPT script)
{
    auto *structureItem = qobject_cast<StructureTreeItem *>(item);
    if (!structureItem)
        return QModelIndex();
    OwnChange own(this);
    // The parent's index is taken before the insert begins, while rows and core still agree.
    const QModelIndex parent = indexOfItem(item);
    beginInsertRows(parent, row, row);
    RC rc = StructureInsertNewElement(structureItem->structure(), kind, referencedStructure, script, nullptr, row);
    endInsertRows();
    if (rc) {
        REPORT_RC(rc);
        return QModelIndex();
    }
    return index(row, 0, parent);
}

void GrammarTreeModel::removeElementRow(GrammarTreeItem *item, int row)
{
    auto *structureItem = qobject_cast<StructureTreeItem *>(item);
    if (!structureItem)
        return;
    {
        // The inner block ends the OwnChange before orphans are collected and the signal is sent.
        OwnChange own(this);
        // Starting at 0 refuses every row when the query fails without writing a count.
        int32_t count = 0;
        StructureQueryElementCount(structureItem->structure(), &count);
        if (row < 0 || row >= count)
            return;
        beginRemoveRows(indexOfItem(item), row, row);
        RC rc = StructureDeleteElementAtIndex(structureItem->structure(), row);
        endRemoveRows();
        if (rc)
            REPORT_RC(rc);
        // The removed element's bytes may have gone to an unused neighbour
        // that went too: the rows are laid out again from the grammar.
        int32_t left = 0;
        StructureQueryElementCount(structureItem->structure(), &left);
        // Views were told of one removed row. With 5 elements, 4 should be left; 3 means that a
        // neighbour went as well, which the row signals did not say.
        if (left != count - 1) {
            beginLayoutBurst();
            // Called directly instead of through the timer, so the views are laid out anew before
            // collectOrphans frees items they may still refer to.
            flushLayout();
        }
    }
    // The rows' items go with them; none is left pointing at a freed row.
    collectOrphans();
    if (structureItem->isRootStructure())
        emit baseStructureCountChangedSignal();
}

// Appends the top-level structures in grammar order without clearing the box first. A failure ends
// the loop, and entries already added stay.
void GrammarTreeModel::fillStructureCombo(QComboBox *comboBox)
{
    int32_t count = 0;
    RC rc = GrammarQueryNodeCount(m_grammar, &count);
    for (int32_t i = 0; !rc && i < count; ++i) {
        HSTRUCTURE structure = nullptr;
        HSTRING name = nullptr;
        StructureElement *element = nullptr;
        rc = GrammarQueryNodeByIndex(m_grammar, i, &structure);
        if (!rc)
            rc = StructureQueryName(structure, &name);
        if (!rc)
            rc = StructureQueryStructureElement(structure, &element);
        // The entry's data is the structure's own element, the same object a structure row gives
        // as its core handle. It is stored as a void pointer, so it must be read back as void and
        // not as DUMMY_TYPE.
        if (!rc)
            comboBox->addItem(QIcon(), QOstrixString(name).text(), QVariant::fromValue(static_cast<void *>(element)));
    }
    if (rc)
        REPORT_RC(rc);
}
