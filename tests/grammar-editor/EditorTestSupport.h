// What the grammar editor's window tests share: opening a fixture in a
// grammar document as the document controller does, finding rows, driving
// fields, boxes and table cells as the user does, checking a page's
// "derived" boxes, writing the edited grammar to read it back with the
// grammar reader, and an outline of a grammar read from the core
// ("file[a,b,inner[x]] other[p]"), so that a test compares the whole tree in
// one line.
#ifndef TRELLAN_EDITORTESTSUPPORT_H
#define TRELLAN_EDITORTESTSUPPORT_H

#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarTreeItem.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "Helpers/QOstrixString.h"

#include "bytearray.h"
#include "elementstructure.h"
#include "gio.h"
#include "log.h"
#include "results.h"
#include "resultsexport.h"
#include "structuremapper.h"
#include "structurewriter.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStringList>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <initializer_list>
#include <memory>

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

inline QModelIndex rowNamed(const QAbstractItemModel *model, const QString &path,
                            const QModelIndex &parent = QModelIndex())
{
    // "structure/element" names a row below a structure; a bare name is
    // searched depth first.
    const int slash = path.indexOf(QLatin1Char('/'));
    if (slash > 0) {
        const QModelIndex outer = rowNamed(model, path.left(slash), parent);
        return outer.isValid() ? rowNamed(model, path.mid(slash + 1), outer) : QModelIndex();
    }
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (index.data().toString() == path)
            return index;
    }
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex below = rowNamed(model, path, model->index(row, 0, parent));
        if (below.isValid())
            return below;
    }
    return QModelIndex();
}

inline GrammarTreeItem *itemNamed(GrammarDocument *document, const QString &path)
{
    const QModelIndex index = rowNamed(document->treeModel(), path);
    return index.isValid() ? document->treeModel()->itemOf(index) : nullptr;
}

inline StructureElement *elementNamed(GrammarDocument *document, const QString &path)
{
    GrammarTreeItem *item = itemNamed(document, path);
    return item ? item->coreHandle() : nullptr;
}

inline void selectRow(GrammarDocument *document, const QString &path)
{
    QTreeView *view = document->form()->grammarTreeView;
    view->setCurrentIndex(rowNamed(view->model(), path));
}

// The fixture opened and shown, the row (if any) selected.
inline std::unique_ptr<GrammarDocument> shownGrammar(const QString &name, const QString &row = QString())
{
    auto document = openGrammar(fixture(name));
    if (!document)
        return nullptr;
    document->show();
    if (!row.isEmpty())
        selectRow(document.get(), row);
    return document;
}

// The tree fixture (or another grammar) in a window of a fixed size with
// every row expanded, for the tests of the tree's commands and drops.
const QString kTreeOutline = QStringLiteral("file[a,b,c,inner[x,y]] other[p,q,deep[z]] third[r]");

inline std::unique_ptr<GrammarDocument> shownTree(const QString &path = fixture(QStringLiteral("tree.grammar")))
{
    auto document = openGrammar(path);
    if (!document)
        return nullptr;
    document->resize(1000, 800);
    document->show();
    document->treeView()->expandAll();
    QCoreApplication::processEvents();
    return document;
}

// Types the text into the field, replacing what it holds, and ends the edit.
inline void typeInto(QLineEdit *field, const QString &text, bool pressReturn = true)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(field, c.toLatin1());
        } else {
            // QTest types ASCII only: a key event with the character's text.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(field, &press);
        }
    }
    if (pressReturn)
        QTest::keyClick(field, Qt::Key_Return);
}

// Types into a table cell through its editor.
inline void typeIntoCell(QTableWidget *table, int row, int col, const QString &text)
{
    table->setFocus();
    table->setCurrentCell(row, col);
    table->editItem(table->item(row, col));
    auto *editor = qobject_cast<QLineEdit *>(table->indexWidget(table->model()->index(row, col)));
    QVERIFY2(editor, "no cell editor");
    editor->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    // The view commits the editor's text on its next turn of the event loop.
    QCoreApplication::processEvents();
}

// Chooses the entry with the keyboard, as the user does: Home, then Down.
inline bool chooseInCombo(QComboBox *box, const QString &text)
{
    const int index = box->findText(text);
    if ((index < 0 && !box->isEditable()) || !box->isEnabled()) {
        qWarning("%s: \"%s\" cannot be chosen", qPrintable(box->objectName()), qPrintable(text));
        return false;
    }
    box->setFocus();
    if (box->isEditable()) {
        box->lineEdit()->selectAll();
        QTest::keyClick(box->lineEdit(), Qt::Key_Backspace);
        QTest::keyClicks(box->lineEdit(), text);
        QTest::keyClick(box->lineEdit(), Qt::Key_Return);
        return box->currentText() == text;
    }
    QTest::keyClick(box, Qt::Key_Home);
    for (int i = 0; i < index; ++i)
        QTest::keyClick(box, Qt::Key_Down);
    return box->currentIndex() == index;
}

// Answers the next save dialog with the typed name in the folder.
inline void answerSaveDialog(const QString &folder, const QString &typed)
{
    QTimer::singleShot(0, [folder, typed] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QFileDialog *>(widget)) {
                if (!dialog->isVisible())
                    continue;
                dialog->setDirectory(folder);
                dialog->selectFile(typed);
                QMetaObject::invokeMethod(dialog, "accept");
                return;
            }
    });
}

// Writes the document's grammar and reads it again into a new document.
inline std::unique_ptr<GrammarDocument> writeAndReread(GrammarDocument *document, QTemporaryDir &folder)
{
    const QString path = folder.filePath(QStringLiteral("edited.grammar"));
    QOstrixString corePath(path);
    if (GrammarWriteToFile(document->grammar(), "1.17", corePath.coreString(), true))
        return nullptr;
    return openGrammar(path);
}

inline QString coreText(HSTRING text) { return text ? QOstrixString(text).text() : QString(); }

// An inherited value becomes the row's own: its "derived" box unchecked.
inline void takeOver(QCheckBox *derivedBox)
{
    if (derivedBox->isChecked())
        derivedBox->click();
}

// A page's "derived" box against what the core says of its structure or
// element: checked while the value is inherited, enabled only when there is
// something to inherit from (or always, for the values a structure hands
// down to its elements).
template <typename Handle> struct DerivedBox {
    QCheckBox *box;
    RC (*derived)(Handle, bool *);
    bool alwaysEnabled;
};

template <typename Handle>
void checkDerivedBoxes(Handle object, bool hasParent, std::initializer_list<DerivedBox<Handle>> boxes)
{
    for (const DerivedBox<Handle> &b : boxes) {
        bool derived = false;
        QCOMPARE(b.derived(object, &derived), RC(RC_SUCCESS));
        QVERIFY2(b.box->isChecked() == derived, qPrintable(b.box->objectName()));
        QVERIFY2(b.box->isEnabled() == (b.alwaysEnabled || hasParent), qPrintable(b.box->objectName()));
    }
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

// The mapping of the grammar onto the data file, as the results' text
// export (written beside the data); *failed as the mapper says.
inline QString mapped(HGRAMMAR grammar, const QString &dataPath, bool *failed)
{
    const QByteArray data = QFile::encodeName(dataPath);
    const QString exportPath = dataPath + QStringLiteral(".txt");
    const QByteArray exported = QFile::encodeName(exportPath);
    Gio *stream = nullptr;
    ByteStorage *storage = nullptr;
    ByteArray *array = nullptr;
    Log *log = nullptr;
    LogSrc *source = nullptr;
    StructureMapper *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    Gio *output = nullptr;
    RC rc = GioCreateFile(&stream);
    if (!rc)
        rc = GioOpenFile(stream, GIO_MODE_READ, data.constData());
    if (!rc)
        rc = ByteStorageCreateFromFile(&storage, stream);
    if (!rc)
        rc = ByteArrayCreate(&array);
    if (!rc)
        rc = ByteArrayAppend(array, storage);
    if (!rc)
        rc = LogCreate(&log);
    if (!rc)
        rc = LogSrcCreate(&source);
    if (!rc)
        rc = LogAttachSrc(log, source);
    if (!rc)
        rc = StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, source);
    if (!rc)
        rc = ResultsCreate(&results);
    if (!rc)
        rc = StructureMapperProcessFile(mapper, results, failed);
    if (!rc)
        rc = GioCreateFile(&output);
    if (!rc)
        rc = GioOpenFile(output, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, exported.constData());
    if (!rc)
        rc = ResultsExportToFile(results, output, EXPORT_RESULTS_FORMAT_TEXT);
    if (output) {
        bool open = false;
        if (!GioQueryIsOpen(output, &open) && open)
            GioClose(output);
        GioDestroy(output);
    }
    if (results)
        ResultsDestroy(results);
    if (mapper)
        StructureMapperDestroy(mapper);
    if (source)
        LogSrcDestroy(source);
    if (log)
        LogDestroy(log);
    if (array)
        ByteArrayDestroy(array);
    if (storage)
        ByteStorageDestroy(storage);
    if (stream)
        GioDestroy(stream);
    if (rc)
        return QStringLiteral("<mapping failed: %1>").arg(rc);
    QFile file(exportPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<no export>");
}

// The same for the grammar file, as a grammar window reads it.
inline QString mapped(const QString &grammarPath, const QString &dataPath, bool *failed)
{
    auto document = openGrammar(grammarPath);
    return document ? mapped(document->grammar(), dataPath, failed) : QStringLiteral("<grammar not read>");
}

#endif
