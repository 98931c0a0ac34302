/*
 * Carries out the undo and redo of single insertions and deletions in a byte array. A constructor
 * installs two lambdas, record() fills in the data they work on, and undo() and redo() run them
 * through apply(), so record() has to succeed before the command is of use. Both commands hold
 * their own reference on the array and release it with the saved bytes when they are destroyed.
 */
#include "ReferenceDocumentQT/UndoCommands.h"

#include "ReferenceDocumentQT/ReferenceDocument.h"

namespace {

// Takes the pointer by reference and nulls it, so a second call on the same member does nothing.
void releaseArray(ByteArray *&array)
{
    if (array && ByteArrayDestroy(array))
        REPORT_DESTROY("byte array", "ByteArrayDestroy");
    array = nullptr;
}

} // namespace

TrellanUndoOperation::TrellanUndoOperation(QUndoCommand *parent) : QUndoCommand(parent) {}

void TrellanUndoOperation::apply(const std::function<void()> &function)
{
    // The change an undo makes must not be recorded as a new edit.
    if (m_document)
        m_document->setUndoInProgress(true);
    if (function)
        function();
    // The repaint comes before the flag is cleared, so whatever it sets off still counts as part
    // of the undo.
    if (m_document) {
        m_document->repaintHexView();
        m_document->setUndoInProgress(false);
    }
}

void TrellanUndoOperation::undo() { apply(m_undoFunction); }

void TrellanUndoOperation::redo()
{
    if (m_firstRedoPending) {
        m_firstRedoPending = false;
        return;
    }
    apply(m_redoFunction);
}

// ------------------------------------------------------------ insert

InsertUndoOperation::InsertUndoOperation(QUndoCommand *parent) : TrellanUndoOperation(parent)
{
    setUndoFunction([this] {
        RC rc = ByteArrayInsertByteArray(m_byteArray, m_position, m_savedBytes);
        if (rc)
            REPORT_RC(rc);
    });
    setRedoFunction([this] {
        // The length is asked from the saved bytes: 3 bytes saved at position 10 make the redo
        // delete the range {10, 3}.
        BYTEARRAYLENGTH length = 0;
        RC rc = ByteArrayQueryLength(m_savedBytes, &length);
        if (!rc) {
            const BYTEARRAYRANGE range{m_position, length};
            rc = ByteArrayDeleteRange(m_byteArray, &range);
        }
        if (rc)
            REPORT_RC(rc);
    });
}

InsertUndoOperation::~InsertUndoOperation()
{
    releaseArray(m_savedBytes);
    releaseArray(m_byteArray);
}

bool InsertUndoOperation::record(ReferenceDocument *document, ByteArray *array, const BYTEARRAYRANGE &range)
{
    setDocument(document);
    m_position = range.pos;
    // Has to run while the range is still in the array, since these bytes are what undo inserts.
    RC rc = ByteArrayCreateFromRange(&m_savedBytes, &range, array);
    if (!rc)
        rc = ByteArrayCreateReference(&m_byteArray, array);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    return true;
}

// ------------------------------------------------------------ delete

DeleteUndoOperation::DeleteUndoOperation(QUndoCommand *parent) : TrellanUndoOperation(parent)
{
    setUndoFunction([this] {
        // Undo can run again after a redo, so the bytes saved last time are released before the
        // range is saved anew and then deleted.
        releaseArray(m_savedBytes);
        RC rc = ByteArrayCreateFromRange(&m_savedBytes, &m_range, m_byteArray);
        if (!rc)
            rc = ByteArrayDeleteRange(m_byteArray, &m_range);
        if (rc)
            REPORT_RC(rc);
    });
    setRedoFunction([this] {
        // The bytes exist once undo has saved them; without them there is nothing to insert.
        if (!m_savedBytes)
            return;
        RC rc = ByteArrayInsertByteArray(m_byteArray, m_range.pos, m_savedBytes);
        if (rc)
            REPORT_RC(rc);
    });
}

DeleteUndoOperation::~DeleteUndoOperation()
{
    releaseArray(m_savedBytes);
    releaseArray(m_byteArray);
}

bool DeleteUndoOperation::record(ReferenceDocument *document, ByteArray *array, const BYTEARRAYRANGE &range)
{
    setDocument(document);
    m_range = range;
    RC rc = ByteArrayCreateReference(&m_byteArray, array);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    return true;
}
