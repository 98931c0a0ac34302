/*
 * Presents one grammar structure as an item of the Qt tree model, holding its own reference to the
 * core handle from construction to destruction. Names, counts and flags are read from the core on
 * each call rather than kept here, so they follow its current state. Child and enclosing items are
 * obtained from the model by handle. Core calls return zero on success, which is why results are
 * tested with a plain if (rc) or negated.
 */
#include "GrammarDocumentQT/StructureTreeItem.h"

#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "Helpers/QOstrixString.h"

StructureTreeItem::StructureTreeItem(GrammarTreeModel *model, HSTRUCTURE structure)
    : GrammarTreeItem(model, QStringLiteral("://Images/StructureElement.png")), m_structure(nullptr)
{
    RC rc = StructureCreateReference(&m_structure, structure);
    // The client pointer travels as void*, so it is cast to GrammarTreeItem first; the destructor
    // must use the same cast for its comparison to match. A failure here is reported, but the item
    // still gets constructed.
    if (!rc)
        rc = StructureSetClient(m_structure, static_cast<GrammarTreeItem *>(this), nullptr,
                                &StructureTreeItem::structureChanged);
    if (rc)
        REPORT_RC(rc);
}

StructureTreeItem::~StructureTreeItem()
{
    if (!m_structure)
        return;
    // Unregister only while this item is still the client, so that a registration made later by
    // another item survives. This comes before the reference is released, while the handle is
    // still usable.
    void *client = nullptr;
    if (!StructureQueryClient(m_structure, &client) && client == static_cast<GrammarTreeItem *>(this))
        StructureSetClient(m_structure, nullptr, nullptr, nullptr);
    if (StructureDestroy(m_structure))
        REPORT_DESTROY("structure", "StructureDestroy");
}

GrammarTreeItem *StructureTreeItem::child(int row)
{
    StructureElement *element = nullptr;
    RC rc = StructureQueryElementByIndex(m_structure, row, &element);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    return m_model->elementItem(element);
}

int StructureTreeItem::childCount()
{
    int32_t count = 0;
    RC rc = m_structure ? StructureQueryElementCount(m_structure, &count) : RC_SUCCESS;
    if (rc)
        REPORT_RC(rc);
    return count;
}

QString StructureTreeItem::nameText()
{
    HSTRING name = nullptr;
    RC rc = m_structure ? StructureQueryName(m_structure, &name) : RC_SUCCESS;
    if (rc)
        REPORT_RC(rc);
    return QOstrixString(name).text();
}

QVariant StructureTreeItem::columnText(int column)
{
    if (column == 0)
        return nameText();
    if (column != 1)
        return QVariant();
    // Column 1 shows the name of the parent structure, which is a separate relation from the
    // enclosing structure that parentItem() uses for the tree position.
    HSTRUCTURE parent = nullptr;
    HSTRING name = nullptr;
    RC rc = StructureQueryParent(m_structure, &parent);
    if (!rc && parent)
        rc = StructureQueryName(parent, &name);
    if (rc)
        REPORT_RC(rc);
    return QOstrixString(name).text();
}

GrammarTreeItem *StructureTreeItem::parentItem()
{
    HSTRUCTURE enclosing = nullptr;
    RC rc = m_structure ? StructureQueryEnclosingStructure(m_structure, &enclosing) : RC_SUCCESS;
    if (rc)
        REPORT_RC(rc);
    return enclosing ? m_model->structureItem(enclosing) : nullptr;
}

bool StructureTreeItem::hasParent()
{
    HSTRUCTURE parent = nullptr;
    // A failed query reads as false and goes unreported, as in the two predicates below.
    return m_structure && !StructureQueryParent(m_structure, &parent) && parent;
}

bool StructureTreeItem::isStartStructure()
{
    bool start = false;
    return m_structure && !StructureQueryIsStartNode(m_structure, &start) && start;
}

bool StructureTreeItem::isTopLevel()
{
    bool topLevel = false;
    return m_structure && !StructureQueryIsTopLevel(m_structure, &topLevel) && topLevel;
}

bool StructureTreeItem::isRootStructure()
{
    HSTRUCTURE root = nullptr;
    return m_model->grammar() && !GrammarQueryRootNode(m_model->grammar(), &root) && root == m_structure;
}

Qt::ItemFlags StructureTreeItem::itemFlags()
{
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsDropEnabled | Qt::ItemIsEnabled;
    // The start structure still accepts selection and drops, but can't be dragged.
    if (!isStartStructure())
        flags |= Qt::ItemIsDragEnabled;
    return flags;
}

StructureElement *StructureTreeItem::coreHandle()
{
    StructureElement *element = nullptr;
    if (m_structure && StructureQueryStructureElement(m_structure, &element))
        return nullptr;
    return element;
}

bool StructureTreeItem::rename(const QString &name)
{
    QOstrixString text(name);
    RC rc = StructureSetName(m_structure, text.coreString());
    if (rc)
        REPORT_RC(rc);
    return !rc;
}

bool StructureTreeItem::isEnabled()
{
    bool disabled = false;
    // Defaults to enabled: only a successful query that sets disabled to true yields false.
    return !m_structure || StructureQueryDisabled(m_structure, &disabled) || !disabled;
}

QFont StructureTreeItem::font()
{
    // Work on a copy so that bold doesn't stick in m_font.
    QFont font = m_font;
    font.setBold(isStartStructure());
    return font;
}

QModelIndex StructureTreeItem::appendElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script)
{
    // The child count is the position just past the last child: with three children in rows 0 to
    // 2, it passes 3.
    return m_model->insertNewElement(this, childCount(), kind, structure, script);
}
