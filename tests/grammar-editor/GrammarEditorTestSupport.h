// What the grammar editor's window tests share: opening a grammar file into a
// document as the document controller does, finding rows by name, and an
// outline of a grammar read from the core ("file[a,b,inner[x]] other[p]"),
// so that a test compares the whole tree in one line.
#ifndef TRELLAN_GRAMMAREDITORTESTSUPPORT_H
#define TRELLAN_GRAMMAREDITORTESTSUPPORT_H

#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarTreeItem.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "Helpers/QOstrixString.h"

#include "elementstructure.h"
#include "structurewriter.h"

#include <QAbstractItemModel>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace grammartest {

inline QString fixture(const QString &name) { return QStringLiteral(GRAMMAR_EDITOR_TEST_DATA "/") + name; }

inline std::unique_ptr<GrammarDocument> openGrammar(const QString &path)
{
    auto document = std::make_unique<GrammarDocument>(nullptr, HGRAMMAR(nullptr));
    QOstrixString corePath(path);
    if (!document->openFile(corePath.coreString()) || !document->loadDocument(corePath.coreString()))
        return nullptr;
    document->setWindowFilePath(path);
    return document;
}

inline QModelIndex rowNamed(const QAbstractItemModel *model, const QString &name,
                            const QModelIndex &parent = QModelIndex())
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (index.data().toString() == name)
            return index;
        const QModelIndex below = rowNamed(model, name, index);
        if (below.isValid())
            return below;
    }
    return QModelIndex();
}

inline QString outlineOf(HSTRUCTURE structure)
{
    QStringList parts;
    int32_t count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; ++i) {
        StructureElement *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureQueryElementByIndex(structure, i, &element);
        StructureElementQueryType(element, &kind);
        if (kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE embedded = nullptr;
            HSTRING name = nullptr;
            StructureElementStructureQueryStructure(element, &embedded);
            StructureQueryName(embedded, &name);
            parts << QOstrixString(name).text() + QLatin1Char('[') + outlineOf(embedded) + QLatin1Char(']');
        } else {
            HSTRING name = nullptr;
            StructureElementQueryName(element, &name);
            parts << QOstrixString(name).text();
        }
    }
    return parts.join(QLatin1Char(','));
}

// The top-level structures with their elements, blank-separated.
inline QString outline(HGRAMMAR grammar)
{
    QStringList parts;
    int32_t count = 0;
    GrammarQueryNodeCount(grammar, &count);
    for (int32_t i = 0; i < count; ++i) {
        HSTRUCTURE structure = nullptr;
        HSTRING name = nullptr;
        GrammarQueryNodeByIndex(grammar, i, &structure);
        StructureQueryName(structure, &name);
        parts << QOstrixString(name).text() + QLatin1Char('[') + outlineOf(structure) + QLatin1Char(']');
    }
    return parts.join(QLatin1Char(' '));
}

// QSignalSpy on a model's layout signals needs their argument types.
inline void registerModelSignalTypes()
{
    qRegisterMetaType<QList<QPersistentModelIndex>>();
    qRegisterMetaType<QAbstractItemModel::LayoutChangeHint>();
    qRegisterMetaType<QList<GrammarTreeItem *>>();
}

// The same outline as the tree view's model shows it.
inline QString modelOutline(const QAbstractItemModel *model, const QModelIndex &parent = QModelIndex())
{
    QStringList parts;
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        QString part = index.data().toString();
        // Structure rows take drops; element rows do not.
        if (model->flags(index) & Qt::ItemIsDropEnabled)
            part += QLatin1Char('[') + modelOutline(model, index) + QLatin1Char(']');
        parts << part;
    }
    return parts.join(parent.isValid() ? QStringLiteral(",") : QStringLiteral(" "));
}

// The grammar as the grammar writer writes it and the reader reads it back.
inline QString writtenOutline(HGRAMMAR grammar)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("written.grammar"));
    QOstrixString corePath(path);
    if (GrammarWriteToFile(grammar, "1.17", corePath.coreString(), true) != RC_SUCCESS)
        return QStringLiteral("<not written>");
    auto reread = openGrammar(path);
    return reread ? outline(reread->grammar()) : QStringLiteral("<not read>");
}

} // namespace grammartest

#endif
