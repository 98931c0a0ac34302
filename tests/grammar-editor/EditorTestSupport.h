// What the grammar editor's window tests share: opening a fixture in a
// grammar document, finding rows, driving fields and boxes as the user does,
// and writing the edited grammar to read it back with the grammar reader.
#ifndef TRELLAN_EDITORTESTSUPPORT_H
#define TRELLAN_EDITORTESTSUPPORT_H

#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarTreeItem.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "Helpers/QOstrixString.h"

#include "structurewriter.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <memory>

inline QString fixture(const QString &name) { return QStringLiteral(GRAMMAR_EDITOR_TEST_DATA "/") + name; }

inline std::unique_ptr<GrammarDocument> openGrammar(const QString &path)
{
    auto document = std::make_unique<GrammarDocument>(nullptr, HGRAMMAR(nullptr));
    QOstrixString corePath(path);
    if (!document->openFile(corePath.coreString()) || !document->loadDocument(corePath.coreString()))
        return nullptr;
    return document;
}

inline QModelIndex rowNamed(QAbstractItemModel *model, const QString &path, const QModelIndex &parent = QModelIndex())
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

#endif
