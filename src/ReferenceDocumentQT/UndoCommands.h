// The elementary undo commands of a binary document: each records one
// insertion or deletion that an edit of the byte array made, as the array
// announced it, and can take it back and make it again.  The document's undo
// builder gathers them under one plain QUndoCommand per edit bracket.  The
// bytes a deletion removed are kept as a byte array that shares the
// storages of the document (piece records only, never a copy of the bytes).
#ifndef TRELLAN_UNDOCOMMANDS_H
#define TRELLAN_UNDOCOMMANDS_H

#include "bytearray.h"

#include <QUndoCommand>

#include <functional>

class ReferenceDocument;

class TrellanUndoOperation : public QUndoCommand {
public:
    explicit TrellanUndoOperation(QUndoCommand *parent = nullptr);

    void setDocument(ReferenceDocument *document) { m_document = document; }
    void setUndoFunction(std::function<void()> function) { m_undoFunction = std::move(function); }
    void setRedoFunction(std::function<void()> function) { m_redoFunction = std::move(function); }

    void undo() override;
    // The first call only notes that it came: the stack calls redo when the
    // command is pushed, and the change it records has happened already.
    void redo() override;

protected:
    ReferenceDocument *m_document = nullptr;

private:
    void apply(const std::function<void()> &function);

    std::function<void()> m_undoFunction;
    std::function<void()> m_redoFunction;
    bool m_firstRedoPending = true;
};

// Records a deletion: undo inserts the deleted bytes again.
class InsertUndoOperation : public TrellanUndoOperation {
public:
    explicit InsertUndoOperation(QUndoCommand *parent = nullptr);
    ~InsertUndoOperation() override;

    // Before the range is deleted: keeps its bytes and a reference on the
    // array.  False (reported) when either cannot be had.
    bool record(ReferenceDocument *document, ByteArray *array, const BYTEARRAYRANGE &range);

private:
    ByteArray *m_savedBytes = nullptr;
    ByteArray *m_byteArray = nullptr;
    BYTEARRAYPOS m_position = 0;
};

// Records an insertion: undo deletes the inserted bytes again (keeping them
// for the redo).
class DeleteUndoOperation : public TrellanUndoOperation {
public:
    explicit DeleteUndoOperation(QUndoCommand *parent = nullptr);
    ~DeleteUndoOperation() override;

    // After the range was inserted: keeps the range and a reference on the array.
    bool record(ReferenceDocument *document, ByteArray *array, const BYTEARRAYRANGE &range);

private:
    ByteArray *m_byteArray = nullptr;
    BYTEARRAYRANGE m_range{0, 0};
    ByteArray *m_savedBytes = nullptr;
};

#endif
