// The binary document's editing: the change listener and undo builder, cut,
// copy and paste, fill, select all, insert mode, the go-to field and the
// views of the selections.
#include "ReferenceDocumentQT/ReferenceDocument.h"

#include "FindDialog/FindDialog.h"
#include "Helpers/ByteArrayEditBracket.h"
#include "Helpers/HexStrConverter.h"
#include "Helpers/ProgressWork.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/StringFactoryQT.h"
#include "Helpers/TypedNumber.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/QorHexEditor.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ByteArrayWriter.h"
#include "ReferenceDocumentQT/FillSelectionDialog.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/SelectionsTableWidget.h"
#include "ReferenceDocumentQT/UndoCommands.h"

#include "value.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>
#include <QUndoStack>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Raw bytes travel under this type, and a paste looks for it before text. A copy made in the text
// column does not set it, so that copy comes back as text and is encoded again.
const char kOctetStream[] = "application/octet-stream";
// The selections table previews this many bytes of a selection.
const BYTEARRAYLENGTH kPreviewBytes = 200;
// Table rows beyond this are left without a preview.
const int kPreviewRows = 100;

// Names the undo step after the kind and range the outermost bracket was opened with, not after
// what was recorded inside it. A cut opened over {16, 4} reads "cut at position 16 with length 4".
// For a paste the length is the number of bytes pasted, not the number replaced.
QString macroText(BYTEARRAY_CHANGE change, const BYTEARRAYRANGE &range)
{
    const QString position = QString::number(range.pos);
    const QString length = QString::number(range.len);
    switch (change) {
    case BYTEARRAY_CHANGE_NUMBER:
        return ReferenceDocument::tr("number change at position %1").arg(position);
    case BYTEARRAY_CHANGE_STRING:
        return ReferenceDocument::tr("string change at position %1").arg(position);
    case BYTEARRAY_CHANGE_INSERT_TEXT:
        return ReferenceDocument::tr("insert text at position %1").arg(position);
    case BYTEARRAY_CHANGE_OVERWRITE_TEXT:
        return ReferenceDocument::tr("overwrite text at position %1").arg(position);
    case BYTEARRAY_CHANGE_INSERT_BYTE:
        return ReferenceDocument::tr("insert byte at position %1").arg(position);
    case BYTEARRAY_CHANGE_REPLACE_BYTE:
        return ReferenceDocument::tr("replace byte at position %1").arg(position);
    case BYTEARRAY_CHANGE_FILL_RANGE:
        return ReferenceDocument::tr("fill range at position %1").arg(position);
    case BYTEARRAY_CHANGE_DELETE:
        return ReferenceDocument::tr("delete at position %1 with length %2").arg(position, length);
    case BYTEARRAY_CHANGE_CUT:
        return ReferenceDocument::tr("cut at position %1 with length %2").arg(position, length);
    case BYTEARRAY_CHANGE_PASTE:
        return ReferenceDocument::tr("paste at position %1 with length %2").arg(position, length);
    default:
        return ReferenceDocument::tr("change at position %1").arg(position);
    }
}

} // namespace

// ------------------------------------------------------------ listener

RC ReferenceDocument::byteArrayChanged(ByteArray *, void *context, bool before, BYTEARRAY_CHANGE change,
                                       BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range)
{
    // The context is cast without a check, so the listener must be registered with the document's
    // own pointer.
    auto *self = static_cast<ReferenceDocument *>(context);
    // While undo or redo runs, its changes come through here as well. Recording them would push
    // new steps on the stack being walked, so just the recorder is skipped; the length and the
    // find dialog still follow.
    if (!self->m_undoInProgress)
        self->recordUndoOperation(before, change, operation, range);
    // The notice before a change serves the recorder alone, which must see bytes that are about to
    // go. The views wait for the notice after it, when length and content are the new ones.
    if (before)
        return 0;
    // The results may no longer match the bytes.
    if (self->m_results)
        self->m_form->actionParse->setEnabled(true);
    switch (operation) {
    case BYTEARRAY_OPERATION_BRACKET:
        self->refreshSelectionViews();
        break;
    case BYTEARRAY_OPERATION_INSERT:
    case BYTEARRAY_OPERATION_DELETE:
        // A file read in is no edit: a saved file holds the bytes the hits
        // were found in.
        if (self->m_findDialog && range && !self->m_loading)
            self->m_findDialog->followEdit(operation == BYTEARRAY_OPERATION_INSERT, *range);
        // The length is read again before the views are refreshed, since reading a preview is
        // bounded by m_fileLength and would otherwise work with the old end.
        self->byteArrayLengthChanged();
        // Bytes changed outside an edit (the file read again, a script's
        // own write) show in the selection views at once; an edit's show
        // at its end.
        if (self->m_bracketDepth == 0 && !self->m_undoInProgress)
            self->refreshSelectionViews();
        break;
    default:
        TRACE_ERROR("Unknown byte array operation: '%d'", static_cast<int>(operation));
        break;
    }
    return 0;
}

// One undo step per edit bracket.  Brackets started inside a bracket (a
// core edit that brackets itself) belong to the outer one, whose kind and
// range name the step.
void ReferenceDocument::recordUndoOperation(bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                                            const BYTEARRAYRANGE *range)
{
    switch (operation) {
    case BYTEARRAY_OPERATION_BRACKET:
        if (before) {
            // The depth makes nested brackets one step. An outer start takes it from 0 to 1 and
            // makes the macro, an inner one from 1 to 2; the inner end brings it back to 1 without
            // effect, and the outer end to 0, which finishes the macro.
            if (m_bracketDepth++ == 0) {
                m_macro = std::make_unique<QUndoCommand>();
                m_macroChange = change;
                // A bracket that names no range is taken to cover the whole file as it was when
                // the bracket opened.
                m_macroRange = range ? *range : BYTEARRAYRANGE{0, m_fileLength};
                m_macroBroken = false;
                // One check is enough for a burst of edits, so the flag stops each new bracket
                // from queueing a timer of its own. The zero timer fires once control is back in
                // the event loop, so a bracket must not be held open across a return to it.
                if (!m_strayCheckPending) {
                    m_strayCheckPending = true;
                    QTimer::singleShot(0, this, &ReferenceDocument::closeStrayBracket);
                }
            }
        } else if (m_bracketDepth == 0) {
            // The depth stays at 0 here. If it went to -1, the next outer start would be taken for
            // a nested one and get no macro.
            TRACE_ERROR("An edit of the bytes ended that had not started");
        } else if (--m_bracketDepth == 0) {
            finishMacro();
        }
        break;
    case BYTEARRAY_OPERATION_DELETE:
        // Recorded before the bytes go, while they can still be read from the array. The record is
        // the opposite of the change: undoing a delete inserts, hence its type and text.
        if (before && range)
            addUndoRecord<InsertUndoOperation>(
                *range, range->len == 1 ? tr("insert byte at position %1").arg(range->pos)
                                        : tr("insert %1 bytes at position %2").arg(range->len).arg(range->pos));
        break;
    case BYTEARRAY_OPERATION_INSERT:
        // Recorded after the change, when the range holds the new bytes; undoing it is a delete.
        // Bytes that arrive because a file is being loaded are not an edit and leave no step.
        if (!before && range && !m_loading)
            addUndoRecord<DeleteUndoOperation>(
                *range, range->len == 1 ? tr("delete byte at position %1").arg(range->pos)
                                        : tr("delete %1 bytes at position %2").arg(range->len).arg(range->pos));
        break;
    default:
        if (!before)
            TRACE_ERROR("Unknown byte array operation: '%d'", static_cast<int>(operation));
        break;
    }
}

// Records one change. Inside a bracket the record becomes a child of the open macro and waits for
// finishMacro; outside one it is pushed as an undo step of its own. A change of no bytes leaves no
// trace, so that finishMacro can tell an empty bracket by its child count.
template <class Record> void ReferenceDocument::addUndoRecord(const BYTEARRAYRANGE &range, const QString &text)
{
    if (range.len == 0)
        return;
    if (m_macro) {
        if (m_macroBroken)
            return;
        // Owned by the macro from here on.
        auto *record = new Record(m_macro.get());
        // The failed record stays a child of the macro and is deleted with it. The broken flag
        // makes later changes in the same bracket skip recording, because a macro with a gap would
        // restore wrong bytes; finishMacro then drops the whole of it.
        if (!record->record(this, m_byteArray, range)) {
            m_macroBroken = true;
            return;
        }
        record->setText(text);
        return;
    }
    auto record = std::make_unique<Record>();
    if (!record->record(this, m_byteArray, range)) {
        undoHistoryBroken();
        return;
    }
    record->setText(text);
    undoStack()->push(record.release());
}

void ReferenceDocument::finishMacro()
{
    // The macro is moved out first, so m_macro is already null on each way out of here and the
    // next change outside a bracket is recorded as a step of its own.
    std::unique_ptr<QUndoCommand> macro = std::move(m_macro);
    if (!macro)
        return;
    if (m_macroBroken) {
        m_macroBroken = false;
        undoHistoryBroken();
        return;
    }
    // A bracket that changed nothing is no step.
    if (macro->childCount() == 0)
        return;
    macro->setText(macroText(m_macroChange, m_macroRange));
    // QUndoStack::push takes ownership and calls redo() on the command at once, at a time when the
    // changes are already in the array. A change to the record classes has to keep that first call
    // in mind.
    undoStack()->push(macro.release());
}

void ReferenceDocument::closeStrayBracket()
{
    // Cleared before the depth is looked at, so that the next bracket can queue its own check even
    // when this one finds nothing to do.
    m_strayCheckPending = false;
    if (m_bracketDepth == 0)
        return;
    TRACE_ERROR("An edit of the bytes was not ended; its changes become one undo step");
    // With the depth back at 0, an end that still arrives for this bracket is reported as one that
    // had not started, and does not touch a later bracket's macro.
    m_bracketDepth = 0;
    finishMacro();
}

// A change whose undo could not be recorded would make every earlier undo
// step restore wrong bytes: they are dropped, and the document stays modified.
void ReferenceDocument::undoHistoryBroken()
{
    // QUndoStack::clear also puts the stack in its clean state, which would otherwise pass for an
    // unmodified document. The mark therefore has to come after it.
    undoStack()->clear();
    markDiffersFromFile();
    LogSrcMessage(logSource(), 0, nullptr, "EDIT", 1, SEVERITY_ERROR, "%s",
                  "A change could not be recorded for undo; the changes before it can no longer be undone");
}

// Brackets the replay of an undo or redo. While it is on, the listener records nothing and inserts
// and deletes do not refresh the selection views; switching it off refreshes them once for the
// whole replay. A nibble still pending in the editor core is dropped then, as the byte it was
// meant for may have moved or gone.
void ReferenceDocument::setUndoInProgress(bool on)
{
    m_undoInProgress = on;
    if (on)
        return;
    refreshSelectionViews();
    m_hexEditorCore->clearPendingNibble();
}

void ReferenceDocument::repaintHexView() { m_form->HexView->update(); }

void ReferenceDocument::byteArrayLengthChanged()
{
    BYTEARRAYLENGTH length = 0;
    // When the query fails the old length stays in place, and the selection manager is not told of
    // a new one.
    RC rc = ByteArrayQueryLength(m_byteArray, &length);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_fileLength = length;
    // An empty array has no byte to overwrite, so insert mode is turned on. The slot toggles the
    // mode, hence the test first: without it, emptying the file in insert mode would turn the mode
    // off. m_fileLength is already 0 here, which the slot relies on when it refreshes the views.
    if (length == 0 && !m_selectionManager->isInsertMode())
        slotMenuEditInsertModeTriggered();
    m_selectionManager->setFileSize(static_cast<int64_t>(length));
}

// ------------------------------------------------------------ helpers

Selection *ReferenceDocument::currentByteSelection() const
{
    // Gives the current selection if it begins on an existing byte, else null: for no selection,
    // an empty one, an empty file, or a start at or past the end, such as position 100 in a file
    // of 100 bytes. The end is not checked, so a caller that goes on to touch the bytes has to
    // bound the length itself.
    Selection *selection = m_selectionManager->currentSelection();
    if (!selection || selection->length() < 1 || m_fileLength == 0)
        return nullptr;
    if (static_cast<BYTEARRAYPOS>(selection->start()) >= m_fileLength)
        return nullptr;
    return selection;
}

QByteArray ReferenceDocument::readBytes(BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    QByteArray bytes;
    if (!m_byteView || position >= m_fileLength)
        return bytes;
    // A read is cut at the end of the file: 200 bytes asked at position 900 of 1000 give 100. The
    // test above has made sure that the subtraction cannot wrap.
    length = std::min(length, m_fileLength - position);
    // A length over the limit gives no bytes rather than a part of them. The bound also keeps the
    // count well inside the int that QByteArray is given below.
    if (length == 0 || length > static_cast<BYTEARRAYLENGTH>(ClipboardLimit))
        return bytes;
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    const BYTEARRAYRANGE range{position, length};
    RC rc = ByteViewReadRange(m_byteView, &range, &buffer);
    if (rc)
        REPORT_RC(rc);
    else
        bytes = QByteArray(static_cast<const char *>(buffer.items), static_cast<int>(buffer.count));
    GrowArrayEmpty(&buffer);
    return bytes;
}

// Bytes as the window shows them: text in the encoding while the text
// column is active, else hexadecimal pairs.
QString ReferenceDocument::decodeBytes(const QByteArray &bytes) const
{
    // The active column decides the form, so the same selection previews differently after a
    // switch between the columns. That is why refreshSelectionViews keeps the column and the
    // encoding in its preview key.
    if (!m_form->HexView->isTextColumnActive())
        return HexStrConverter::bytesToHex(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size(),
                                           true);
    return HexStrConverter::bytesToText(stringFactory(), bytes, currentEncodingName().toLatin1().constData(), true);
}

bool ReferenceDocument::encodeText(const QString &text, QByteArray *bytes) const
{
    return encodeTextWith(stringFactory(), text, currentEncodingName().toLatin1(), bytes);
}

bool ReferenceDocument::encodeTextWith(StringFactory *factory, const QString &text, const QByteArray &encoding,
                                       QByteArray *bytes)
{
    // Static and given its factory and encoding, so that a paste's worker can call it without
    // touching the window. The caller's bytes are changed on success alone.
    HSTRING string = nullptr;
    RC rc = StringCreateFromUtf16StringWithLength(&string, factory, reinterpret_cast<const UCCHAR *>(text.utf16()),
                                                  text.size());
    const char *encoded = nullptr;
    size_t length = 0;
    if (!rc)
        rc = StringQueryCodepageString(string, encoding.constData(), &encoded, &length);
    // The encoded text is copied before the string is destroyed below, because the pointer was
    // obtained from that string and is not freed here.
    if (!rc)
        *bytes = QByteArray(encoded, static_cast<int>(length));
    if (rc)
        REPORT_RC(rc);
    if (string && StringDestroy(string))
        REPORT_DESTROY("string", "StringDestroy");
    return rc == 0;
}

// ------------------------------------------------------------ clipboard

namespace {

// Copies and pastes of up to this many bytes are made on the GUI thread: a
// few milliseconds.  Longer ones work on a worker under a progress dialog.
qint64 gClipboardDirectLimit = 1 << 20;
void (*gClipboardHook)(bool done) = nullptr;
// A worker reads and converts this much at a time, and says how far it got.
constexpr int kClipboardChunk = 1 << 20;

// Publishes the progress and says whether to go on; false means Cancel was pressed. The bar stands
// at from plus the done part of share: 1 MiB of 4 done in a stage that starts at 400 with a share
// of 600 shows 550. A total of 0 counts as the whole share. Without a progress object the work
// runs directly and cannot be cancelled.
bool clipboardStep(WorkProgress *progress, int64_t done, int64_t total, int from, int share)
{
    if (!progress)
        return true;
    if (gClipboardHook)
        gClipboardHook(false);
    // Relaxed order is enough, since the number and the cancel flag are each used by themselves
    // and announce no other data.
    progress->permille.store(from + static_cast<int>(total ? done * share / total : share), std::memory_order_relaxed);
    return !progress->cancel.load(std::memory_order_relaxed);
}

// The work is done: all of it shows, and what Cancel does now is the GUI
// thread's to decide.
void clipboardDone(WorkProgress *progress)
{
    if (!progress)
        return;
    if (gClipboardHook)
        gClipboardHook(true);
    progress->permille.store(1000, std::memory_order_relaxed);
}

// What a copy puts on the clipboard, made from the array's range: the bytes
// and, as asked, their text.
struct ClipboardCopy {
    // None puts the bytes alone on the clipboard, Hex the bytes with their hexadecimal text, and
    // Decoded the text without the bytes.
    enum Text { None, Hex, Decoded };
    Text text = None;
    bool spaced = false;
    QString encoding;
    QByteArray bytes;
    QString shown;

    // Reads the range and then makes the text. It works on the document's array when called
    // directly, or on a worker with a snapshot; either way it makes a view of its own and shares
    // neither m_byteView nor any widget.
    RC make(ByteArray *array, const BYTEARRAYRANGE &range, WorkProgress *progress)
    {
        ByteView *view = nullptr;
        RC rc = ByteViewCreate(&view, array);
        GROW_ARRAY64 buffer;
        GrowArrayInit(&buffer, 1, nullptr);
        if (!rc)
            bytes.resize(static_cast<int>(range.len));
        // Reading fills the whole bar when no text follows, else the first 400 of 1000, and making
        // the text moves it through the rest.
        const int readShare = text == None ? 1000 : 400;
        // A range of 2.5 MiB is read in three chunks of 1, 1 and 0.5 MiB, with a look at Cancel
        // before each. Cancelling and failing both leave through the end of the loop, not by a
        // return, so that the buffer and the view are released below.
        for (BYTEARRAYLENGTH done = 0; !rc && done < range.len;) {
            if (!clipboardStep(progress, static_cast<int64_t>(done), static_cast<int64_t>(range.len), 0, readShare)) {
                rc = RC_CANCELED;
                break;
            }
            const BYTEARRAYRANGE chunk{range.pos + done, std::min<BYTEARRAYLENGTH>(kClipboardChunk, range.len - done)};
            GrowArrayEmpty(&buffer);
            rc = ByteViewReadRange(view, &chunk, &buffer);
            // A short read counts as a failure; the memcpy that follows takes chunk.len bytes and
            // would otherwise run past the end of the buffer.
            if (!rc && buffer.count != chunk.len)
                rc = RC_FILE_READ;
            if (!rc)
                std::memcpy(bytes.data() + done, buffer.items, static_cast<size_t>(chunk.len));
            done += chunk.len;
        }
        GrowArrayEmpty(&buffer);
        if (view && ByteViewDestroy(view))
            REPORT_DESTROY("byte view", "ByteViewDestroy");
        if (rc)
            return rc;
        const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
        if (text == Decoded) {
            // Decoded whole: a character of several bytes may span any cut.
            if (!clipboardStep(progress, 0, 1, readShare, 0))
                return RC_CANCELED;
            // This is one call that cannot be interrupted, so Cancel is looked at just before it.
            // The step has a share of 0 and leaves the bar at 400 until the text is finished.
            shown = HexStrConverter::bytesToText(data, bytes.size(), encoding, false);
        } else if (text == Hex) {
            // With spaces, n bytes take 2n digits and n - 1 separators, so 4 bytes need 11
            // characters. A range is never empty here, because copySelection starts from a
            // selection of at least one byte inside the file.
            shown.reserve(spaced ? bytes.size() * 3 - 1 : bytes.size() * 2);
            for (int done = 0; done < bytes.size(); done += kClipboardChunk) {
                if (!clipboardStep(progress, done, bytes.size(), readShare, 1000 - readShare))
                    return RC_CANCELED;
                // The converter sees one chunk at a time and cannot know of its neighbour, so the
                // space between two chunks is added here, before each chunk except the first.
                if (spaced && done > 0)
                    shown += QLatin1Char(' ');
                shown +=
                    HexStrConverter::bytesToHex(data + done, std::min(kClipboardChunk, bytes.size() - done), spaced);
            }
        }
        clipboardDone(progress);
        return RC_SUCCESS;
    }
};

// The bytes a paste inserts: the clipboard's bytes, or made from its text;
// on a worker, put in a storage of their own, which the GUI thread inserts
// without copying them again.
struct ClipboardPaste {
    // Set when the clipboard offered no raw bytes. Then encode says how the text is read: true
    // encodes its characters, false tries it as hexadecimal digits first.
    bool fromText = false;
    bool encode = false;
    QString text;
    QByteArray encoding;
    QByteArray bytes;
    ByteStorage *storage = nullptr;

    ~ClipboardPaste()
    {
        // The storage is released here after a successful paste too, as the commit merely lends it
        // to insertPaste.
        if (storage && ByteStorageDestroy(storage))
            REPORT_DESTROY("storage", "ByteStorageDestroy");
    }

    RC make(WorkProgress *progress)
    {
        if (fromText) {
            if (!clipboardStep(progress, 0, 1, 0, 0))
                return RC_CANCELED;
            // In the hex column, text that is not hexadecimal is encoded like text instead of
            // being refused: "4142" gives the two bytes 41 and 42, while "xyz" gives the
            // characters in the window's encoding. In the text column "4142" is encoded as four
            // characters.
            if (!encode && !HexStrConverter::isHexString(text))
                encode = true;
            // The conversion cannot report from inside, so the bar moves in thirds: 333 before it
            // and 666 before the storage is made.
            if (!clipboardStep(progress, 1, 3, 0, 1000))
                return RC_CANCELED;
            if (!encode) {
                bytes = HexStrConverter::hexToBytes(text);
            } else {
                // A factory of the worker's own.
                StringFactoryQT factory;
                if (!ReferenceDocument::encodeTextWith(factory.factory(), text, encoding, &bytes))
                    return RC_CONVERT_STRING;
            }
        }
        // A direct paste stops here and leaves storage null, by which insertPaste knows to insert
        // from memory. An empty result makes no storage either and is answered there with a beep.
        if (!progress || bytes.isEmpty())
            return RC_SUCCESS;
        if (!clipboardStep(progress, 2, 3, 0, 1000))
            return RC_CANCELED;
        const RC rc =
            ByteStorageCreateFromMemory(&storage, bytes.constData(), static_cast<uint64_t>(bytes.size()), false);
        if (!rc)
            clipboardDone(progress);
        return rc;
    }
};

} // namespace

void ReferenceDocument::setClipboardDirectLimit(qint64 bytes) { gClipboardDirectLimit = bytes; }

void ReferenceDocument::setClipboardHook(void (*hook)(bool done)) { gClipboardHook = hook; }

void ReferenceDocument::copySelection(bool cut)
{
    Selection *selection = currentByteSelection();
    if (!selection)
        return;
    // The selection may reach past the end of the file, so its length is cut there;
    // currentByteSelection has already made sure of the start.
    const BYTEARRAYRANGE range{static_cast<BYTEARRAYPOS>(selection->start()),
                               std::min<BYTEARRAYLENGTH>(static_cast<BYTEARRAYLENGTH>(selection->length()),
                                                         m_fileLength - static_cast<BYTEARRAYPOS>(selection->start()))};
    // The limit also keeps the int sizes in ClipboardCopy in range: 64 MiB as spaced hexadecimal
    // is about 201 million characters, or some 384 MiB of UTF-16, still below what an int counts.
    if (range.len > static_cast<BYTEARRAYLENGTH>(ClipboardLimit)) {
        QMessageBox::information(this, cut ? tr("Cut") : tr("Copy"),
                                 tr("The selection is too large for the clipboard: at most %1 MiB can be copied.")
                                     .arg(ClipboardLimit >> 20));
        return;
    }
    TrellanPreferences *preferences = TrellanPreferences::instance();
    const bool textColumn = m_form->HexView->isTextColumnActive();
    // The worker's, and then the commit's.
    const auto copy = std::make_shared<ClipboardCopy>();
    // The column, the preferences and the encoding are read now, on the GUI thread, since the
    // worker must not touch widgets. They hold for the whole copy.
    copy->text = textColumn ? ClipboardCopy::Decoded
                            : (preferences->copyBytesAsText() ? ClipboardCopy::Hex : ClipboardCopy::None);
    copy->spaced = preferences->insertSpaces();
    copy->encoding = currentEncodingName();
    // What a copy and a cut do once the data is made: cancelled or failed
    // before, the clipboard keeps what it had and nothing is cut.
    const auto commit = [this, copy, textColumn, cut, range]() -> int {
        QClipboard *clipboard = QApplication::clipboard();
        // The text column offers text alone. The hex column offers the bytes, with their digits
        // beside them if the preference asks for it; a paste here then takes the bytes and need
        // not parse the digits.
        if (textColumn) {
            clipboard->setText(copy->shown);
        } else {
            auto *data = new QMimeData;
            data->setData(QLatin1String(kOctetStream), copy->bytes);
            if (copy->text == ClipboardCopy::Hex)
                data->setText(copy->shown);
            clipboard->setMimeData(data);
        }
        // The clipboard is filled before the bytes are deleted, so a deletion that fails costs no
        // data: the copy is there and the error goes back to the caller.
        if (!cut)
            return RC_SUCCESS;
        ByteArrayEditBracket bracket(m_byteArray, BYTEARRAY_CHANGE_CUT, range);
        if (!bracket.isOpen())
            return RC_SUCCESS;
        return ByteArrayDeleteRange(m_byteArray, &range);
    };
    if (static_cast<qint64>(range.len) <= gClipboardDirectLimit) {
        RC rc = copy->make(m_byteArray, range, nullptr);
        if (!rc)
            rc = commit();
        clipboardWorkDone(rc);
        return;
    }
    // The worker reads its own array of the same pieces (no byte copied),
    // which goes once it is done; the window cannot be edited while the
    // dialog is up.
    RC rc = RC_SUCCESS;
    const std::shared_ptr<ByteArray> snapshot = ByteArrayWriter::snapshot(m_byteArray, range, &rc);
    if (!snapshot) {
        clipboardWorkDone(rc);
        return;
    }
    // The snapshot holds just the selected range, so the worker counts from 0: 5 MiB selected at
    // position 1000 are positions 0 to 5 MiB of the snapshot.
    const BYTEARRAYRANGE all{0, range.len};
    // The worker's function holds plain pointers. The copy is kept alive by the commit and the
    // snapshot by the last callback, which captures it for that purpose and does not otherwise use
    // it; neither capture can be removed.
    startUnderProgressDialogThenCommit(
        this, cut ? tr("Cutting %L1 bytes ...").arg(range.len) : tr("Copying %L1 bytes ...").arg(range.len),
        tr("Cancel"),
        [copy = copy.get(), made = snapshot.get(), all](WorkProgress *progress) {
            return static_cast<int>(copy->make(made, all, progress));
        },
        commit, RC_CANCELED, [this, snapshot](int rc) { clipboardWorkDone(rc); });
}

void ReferenceDocument::clipboardWorkDone(RC rc)
{
    // Cancelling is the user's choice and no error. The signal goes out after success, failure and
    // cancelling alike; a copy turned away before it began does not reach this point.
    if (rc && rc != RC_CANCELED)
        REPORT_RC(rc);
    emit clipboardWorkFinished();
}

void ReferenceDocument::slotMenuEditCutTriggered() { copySelection(true); }

void ReferenceDocument::slotMenuEditCopyTriggered() { copySelection(false); }

void ReferenceDocument::slotMenuEditPasteTriggered()
{
    const QMimeData *data = QApplication::clipboard()->mimeData();
    // The worker's, and then the commit's.
    const auto paste = std::make_shared<ClipboardPaste>();
    // Raw bytes win over text when both are offered, as they need no conversion that could change
    // them.
    if (data && data->hasFormat(QLatin1String(kOctetStream))) {
        paste->bytes = data->data(QLatin1String(kOctetStream));
    } else if (!data || !data->hasText()) {
        QApplication::beep();
        return;
    } else {
        paste->fromText = true;
        paste->text = data->text();
        paste->encode = m_form->HexView->isTextColumnActive();
        paste->encoding = currentEncodingName().toLatin1();
    }
    // Counted in characters for text and in bytes for raw data, so a long hexadecimal text can go
    // to the worker although it yields fewer bytes than the limit.
    const qint64 size = paste->fromText ? paste->text.size() : paste->bytes.size();
    const auto commit = [this, paste] { return static_cast<int>(insertPaste(paste->bytes, paste->storage)); };
    if (size <= gClipboardDirectLimit) {
        RC rc = paste->make(nullptr);
        if (!rc)
            rc = commit();
        clipboardWorkDone(rc);
        return;
    }
    startUnderProgressDialogThenCommit(
        this, tr("Pasting %L1 %2 ...").arg(size).arg(paste->fromText ? tr("characters") : tr("bytes")), tr("Cancel"),
        [paste = paste.get()](WorkProgress *progress) { return static_cast<int>(paste->make(progress)); }, commit,
        RC_CANCELED, [this](int rc) { clipboardWorkDone(rc); });
}

// The bytes a paste made, put in at the caret or over the selection.
RC ReferenceDocument::insertPaste(const QByteArray &bytes, ByteStorage *storage)
{
    // Tested before the bracket opens and before anything is deleted, so an empty paste leaves the
    // selection and its bytes alone.
    if (bytes.isEmpty()) {
        QApplication::beep();
        return RC_SUCCESS;
    }
    const BYTEARRAYLENGTH count = static_cast<BYTEARRAYLENGTH>(bytes.size());
    Selection *selection = currentByteSelection();
    // Without a selection the caret is brought into the range from 0 to the file length. A caret
    // at 120 in a file of 100 bytes inserts at 100, which appends.
    const BYTEARRAYPOS start =
        selection
            ? static_cast<BYTEARRAYPOS>(selection->start())
            : std::min<BYTEARRAYPOS>(
                  static_cast<BYTEARRAYPOS>(std::max<int64_t>(0, m_selectionManager->cursorPosition())), m_fileLength);
    {
        // The block ends the bracket before the caret is moved. By then the undo step is complete
        // and the selection manager knows the new length, so a caret behind the pasted bytes is
        // within the file.
        ByteArrayEditBracket bracket(m_byteArray, BYTEARRAY_CHANGE_PASTE, BYTEARRAYRANGE{start, count});
        if (!bracket.isOpen())
            return RC_SUCCESS;
        if (selection) {
            // The caret's one-byte selection is overwritten by as many bytes
            // as are pasted; a longer selection is replaced by them.
            BYTEARRAYLENGTH replaced =
                selection->length() == 1 ? count : static_cast<BYTEARRAYLENGTH>(selection->length());
            // Overwriting stops at the end of the file. Pasting 5 bytes on the caret's byte at
            // position 8 of 10 removes 2 bytes and inserts 5, which leaves 13; pasting 1 byte over
            // a selection of 4 makes the file 3 bytes shorter.
            replaced = std::min(replaced, m_fileLength - start);
            if (replaced) {
                const BYTEARRAYRANGE range{start, replaced};
                RC rc = ByteArrayDeleteRange(m_byteArray, &range);
                if (rc)
                    return rc;
            }
        }
        // The selections refer to positions before the edit, so they are dropped before the new
        // bytes shift what follows. The Selection pointer taken above must not be used after this.
        m_selectionManager->clearSelections();
        RC rc = storage ? ByteArrayInsert(m_byteArray, start, storage)
                        : ByteArrayInsertBytes(m_byteArray, start, bytes.constData(), count);
        // If the insert fails after the delete went through, the bracket still ends with the
        // block, and the delete stands as an undo step that brings the bytes back.
        if (rc)
            return rc;
    }
    m_selectionManager->setCursorPosition(static_cast<int64_t>(start + count));
    m_form->HexView->update();
    return RC_SUCCESS;
}

void ReferenceDocument::slotMenuEditDeleteTriggered()
{
    // The hex view's Delete key: one kind-8 edit over the selections.
    m_hexEditorCore->deletePressed();
    m_form->HexView->update();
}

void ReferenceDocument::slotMenuEditSelectAllTriggered() { m_hexEditorCore->selectAll(); }

void ReferenceDocument::slotMenuEditInsertModeTriggered()
{
    // Clearing the selections can take the caret with it, so its position is kept here and put
    // back once the mode has changed.
    const int64_t cursor = m_selectionManager->cursorPosition();
    m_selectionManager->clearSelections();
    m_hexEditorCore->toggleInsertMode();
    // The check mark is set from the manager's state and not from the click, because
    // byteArrayLengthChanged also calls this slot, without the menu entry having been used.
    m_form->actionInsert_mode->setChecked(m_selectionManager->isInsertMode());
    m_selectionManager->setCursorPosition(cursor);
    m_form->HexView->update();
    update();
    m_form->HexView->setFocus();
    refreshSelectionViews();
}

// ------------------------------------------------------------ fill

void ReferenceDocument::showFillDialog()
{
    Selection *selection = currentByteSelection();
    if (!selection)
        return;
    // The dialog is made on first use and kept. Encoding and range are set again on each showing,
    // as both may have changed since; being window modal, it keeps the user from editing the
    // document under the range it shows.
    if (!m_fillDialog) {
        m_fillDialog = new FillSelectionDialog(this);
        m_fillDialog->setWindowModality(Qt::WindowModal);
        connect(m_fillDialog, &FillSelectionDialog::sigFillOk, this, &ReferenceDocument::slotFillOk);
    }
    m_fillDialog->setCurrentEncoding(m_form->comboBoxEncoding->currentText());
    m_fillDialog->setRange(selection->start(), selection->length());
    m_fillDialog->show();
}

void ReferenceDocument::slotFillOk(qint64 pos, qint64 nBytes, QByteArray withBytes)
{
    fillRange(pos, nBytes, withBytes);
}

bool ReferenceDocument::fillRange(qint64 position, qint64 length, const QByteArray &pattern)
{
    if (pattern.isEmpty()) {
        QApplication::beep();
        return false;
    }
    // The length is compared with the room left, not added to the position, so large numbers
    // cannot overflow. In a file of 100 bytes, 10 bytes at position 90 pass and 20 are refused,
    // because 20 is more than the 10 left. The signs are tested first, before the casts to
    // unsigned types.
    if (position < 0 || length <= 0 || static_cast<BYTEARRAYPOS>(position) > m_fileLength ||
        static_cast<BYTEARRAYLENGTH>(length) > m_fileLength - static_cast<BYTEARRAYPOS>(position)) {
        TRACE_ERROR("Fill range %lld+%lld lies outside the %llu bytes", static_cast<long long>(position),
                    static_cast<long long>(length), static_cast<unsigned long long>(m_fileLength));
        return false;
    }
    // The core makes a long fill of pieces that share one block of whole
    // patterns, so filling gigabytes costs a few megabytes.
    const BYTEARRAYRANGE range{static_cast<BYTEARRAYPOS>(position), static_cast<BYTEARRAYLENGTH>(length)};
    ByteArrayEditBracket bracket(m_byteArray, BYTEARRAY_CHANGE_FILL_RANGE, range);
    if (!bracket.isOpen())
        return false;
    RC rc = ByteArrayFillRange(m_byteArray, &range, pattern.constData(), static_cast<uint64_t>(pattern.size()));
    if (rc)
        REPORT_RC(rc);
    return rc == 0;
}

// ------------------------------------------------------------ go to

// A plain number is read whole (positions of large files are past what the
// expression language holds exactly); anything else is an expression.  A
// leading sign moves from the caret.
void ReferenceDocument::slotGotoPositionReturnPressed()
{
    QLineEdit *field = m_form->lineEditGotoPosition;
    const QString text = field->text().trimmed();
    if (text.isEmpty() || !m_expression)
        return;
    const Qt::KeyboardModifiers modifiers = QApplication::keyboardModifiers();
    // Just the first character makes a move relative; its direction comes from the value. An
    // expression such as -4+10 is worth 6 and so moves forward from the caret.
    const bool relative = text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'));
    TypedNumber::Integer number;
    QString refusal;
    int32_t first = -1, last = -1; // the part that could not be read
    const TypedNumber::Reading reading = TypedNumber::readInteger(text, 10, &number);
    if (reading == TypedNumber::Reading::TooLarge) {
        refusal = TypedNumber::doesNotFit(text, tr("a position"), 64, true);
    } else if (reading == TypedNumber::Reading::NotAnInteger) {
        // A refusal found here skips the parser, and with it the evaluation below. Each later
        // stage runs on an empty refusal, so the first reason found is the one shown.
        refusal = TypedNumber::cutHexadecimal(text);
        QOstrixString source(text);
        RC rc = refusal.isEmpty() ? ExpressionParse(m_expression, source.coreString()) : RC(RC_SUCCESS);
        if (rc) {
            QApplication::beep();
            // When the parser cannot say where it failed, both ends go back to -1 and the field is
            // focused without marking any part of the text.
            if (ExpressionQueryErrorPosition(m_expression, &first, &last))
                first = last = -1;
            refusal = TypedNumber::notANumber(text);
        }
        // A name stands for no number here.
        bool names = false;
        if (refusal.isEmpty() && !ExpressionQueryHasVariables(m_expression, &names) && names)
            refusal = TypedNumber::notANumber(text);
        Value *value = nullptr;
        double evaluated = 0;
        if (refusal.isEmpty()) {
            rc = ValueCreate(&value);
            if (!rc)
                rc = ExpressionEvaluate(m_expression, logSource(), nullptr, nullptr, value, VALUE_NUMBER_FLOAT);
            if (!rc)
                rc = ValueQueryNumberFloat(value, &evaluated);
            if (value && ValueDestroy(value))
                REPORT_DESTROY("value", "ValueDestroy");
            if (rc) {
                REPORT_RC(rc);
                QApplication::beep();
                refusal = TypedNumber::notANumber(text);
            } else if (!TypedNumber::fromDouble(std::trunc(evaluated), &number)) {
                refusal = TypedNumber::notExact(text);
            }
        }
    }
    if (!refusal.isEmpty()) {
        QMessageBox::warning(this, tr("Go to position"),
                             refusal + QLatin1Char(' ') + tr("The caret stays where it is."));
        // The keys go back to the field, to mend the text where it went wrong.
        activateWindow();
        field->setFocus(Qt::OtherFocusReason);
        // Both ends are inclusive, hence the + 1: an error from 3 to 5 marks three characters.
        if (first >= 0 && last >= first)
            field->setSelection(first, last - first + 1);
        return;
    }
    // Beyond the ends the caret stops at them.
    const qint64 limit = std::numeric_limits<qint64>::max();
    const qint64 magnitude = number.magnitude > quint64(limit) ? limit : qint64(number.magnitude);
    qint64 target = number.negative ? 0 : magnitude;
    if (relative) {
        const qint64 from = m_selectionManager->cursorPosition();
        // Both directions compare before they calculate, so neither can overflow. From caret 10,
        // -25 goes to 0 and +5 to 15; a forward move past the largest qint64 stops at it. Without
        // a leading sign, an expression with a negative value goes to 0.
        target = number.negative ? (magnitude > from ? 0 : from - magnitude)
                                 : (magnitude > limit - from ? limit : from + magnitude);
    }
    if (modifiers & Qt::ShiftModifier) {
        // With Shift held, the selection grows to the target instead of the caret moving there
        // alone.
        m_selectionManager->extendSelectionTo(target);
    } else if (m_selectionManager->setCursorPosition(target)) {
        slotSelectionChanged(m_selectionManager->currentSelection());
    }
    m_form->HexView->update();
    // What is typed next belongs at the caret, not in the field.
    m_form->HexView->setFocus(Qt::OtherFocusReason);
}

void ReferenceDocument::slotMenuEditGotoPosTriggered()
{
    bool ok = false;
    const QString text = QInputDialog::getText(this, tr("Go to position: "), tr("Go to position: "), QLineEdit::Normal,
                                               QStringLiteral("0"), &ok);
    if (!ok)
        return;
    bool number = false;
    // Base 0 lets the prefix choose the base: 0x10 is 16 and 010 is octal 8, unlike the toolbar
    // field, which reads plain numbers in base 10. Text that is no number, or a negative one,
    // leaves the caret where it is without a message; signs are not relative here.
    const qlonglong position = text.trimmed().toLongLong(&number, 0);
    if (number && position >= 0)
        m_selectionManager->setCursorPosition(position);
}

void ReferenceDocument::slotHexEditorGotoPosition(FILEPOS position)
{
    m_selectionManager->setSinglePosition(position);
    m_selectionManager->setCursorPosition(position);
}

void ReferenceDocument::slotSearchResultsChanged() { m_form->HexView->update(); }

// ------------------------------------------------------------ selection views

void ReferenceDocument::slotSelectionCountChanged(int selectionCount)
{
    SelectionsTableWidget *table = m_form->tableWidgetSelections;
    // The rows must exist before the height of row 0 is asked for below, and before
    // refreshSelectionViews, which fills no more rows than the table has.
    table->setRowCount(selectionCount);
    int height = 0;
    if (selectionCount > 0)
        height = selectionCount * table->rowHeight(0) + table->horizontalHeader()->sizeHint().height() +
                 2 * table->frameWidth();
    // Equal bounds fix the table at the height of its rows, header and frame: 3 rows of 20 with a
    // header of 24 and a frame of 1 give 86. Without selections it shrinks to 0 and takes no room.
    table->setMaximumHeight(height);
    table->setMinimumHeight(height);
    const bool any = selectionCount > 0;
    m_form->actionCut->setEnabled(any);
    m_form->actionCopy->setEnabled(any);
    m_form->actionDelete->setEnabled(any);
    refreshSelectionViews();
}

void ReferenceDocument::slotSelectionContentChanged(Selection *newSelection)
{
    if (newSelection)
        refreshSelectionViews(newSelection);
}

void ReferenceDocument::refreshSelectionViews(Selection *selection)
{
    if (!m_byteArray || !m_selectionManager)
        return;
    if (!selection)
        selection = m_selectionManager->currentSelection();
    SelectionsTableWidget *table = m_form->tableWidgetSelections;
    const std::vector<Selection *> selections = m_selectionManager->selections();
    // The table's row count and the manager's list can differ while a change is being announced,
    // so the smallest of both and kPreviewRows is used. With 250 selections the first 100 rows get
    // a preview.
    const int rows = std::min<int>(table->rowCount(), std::min<int>(static_cast<int>(selections.size()), kPreviewRows));
    // The counter is part of the preview key because an edit anywhere may have moved or changed
    // the bytes of a selection whose start and length stayed the same.
    uint64_t counter = 0;
    ByteArrayQueryChangeCounter(m_byteArray, &counter);
    const bool textColumn = m_form->HexView->isTextColumnActive();
    const QString encoding = m_form->comboBoxEncoding->currentText();
    // Entries of rows that are gone are dropped. New ones start with a start of -1 and the highest
    // counter, so they do not match a real selection and are read.
    m_previews.resize(static_cast<size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        Selection *shown = selections[static_cast<size_t>(row)];
        if (shown->length() < 1)
            continue;
        table->showSelection(shown);
        // Several signals ask for the same preview after one edit: the bytes
        // are read once.
        const Preview key{counter, shown->start(), shown->length(), textColumn, encoding};
        // A matching key is not enough: the cell itself may be missing, as QTableWidget deletes
        // the items of rows it removes.
        if (m_previews[static_cast<size_t>(row)] == key && table->item(row, 3))
            continue;
        m_previews[static_cast<size_t>(row)] = key;
        const QByteArray preview =
            readBytes(static_cast<BYTEARRAYPOS>(std::max<int64_t>(0, shown->start())),
                      std::min<BYTEARRAYLENGTH>(static_cast<BYTEARRAYLENGTH>(shown->length()), kPreviewBytes));
        const QString text = decodeBytes(preview);
        if (QTableWidgetItem *item = table->item(row, 3)) {
            // Setting a text, even the same one, makes QTableWidget announce a changed item, so an
            // unchanged preview is left alone.
            if (item->text() != text)
                item->setText(text);
            continue;
        }
        auto *item = new QTableWidgetItem(text);
        // Enabled and nothing else: the preview can be neither selected nor edited in the table.
        item->setFlags(Qt::ItemIsEnabled);
        table->setItem(row, 3, item);
    }
    // The panels get the selection passed in, or else the current one. If there is none or it is
    // empty, they get the caret with a length of 0.
    if (selection && selection->length() >= 1)
        updateToolPanels(static_cast<BYTEARRAYPOS>(std::max<int64_t>(0, selection->start())),
                         static_cast<BYTEARRAYLENGTH>(selection->length()));
    else
        updateToolPanels(static_cast<BYTEARRAYPOS>(std::max<int64_t>(0, m_selectionManager->cursorPosition())), 0);
}

namespace {

// What a write through a data-type script holds until it has run.
struct PendingScriptWrite {
    HPARSINGRESULTS results = nullptr;
    // Not released by the destructor, because it belongs to results, whose reference keeps it
    // alive.
    HPARSINGRESULT result = nullptr;
    ResultTreeItem::ScriptWrite write;
    PendingScriptWrite() = default;
    // The destructor gives back three references, so a copy would give them back twice. The struct
    // is shared through a shared_ptr instead.
    PendingScriptWrite(const PendingScriptWrite &) = delete;
    PendingScriptWrite &operator=(const PendingScriptWrite &) = delete;
    ~PendingScriptWrite()
    {
        if (write.value && ValueDestroy(write.value))
            REPORT_DESTROY("value", "ValueDestroy");
        if (write.script && ScriptDestroy(write.script))
            REPORT_DESTROY("script", "ScriptDestroy");
        if (results && ResultsDestroy(results))
            REPORT_DESTROY("results", "ResultsDestroy");
    }
};

} // namespace

void ReferenceDocument::writeValueThroughScript(HPARSINGRESULT result, const ResultTreeItem::ScriptWrite &write)
{
    auto pending = std::make_shared<PendingScriptWrite>();
    // Taken over before anything can fail: the early return below then releases the value and the
    // script through the destructor.
    pending->write = write;
    pending->result = result;
    HPARSINGRESULTS owner = nullptr;
    RC rc = ResultQueryOwner(result, &owner);
    // The result lives as long as its results.
    if (!rc)
        rc = owner ? ResultsCreateReference(&pending->results, owner) : RC_INVALID_PARAMETER;
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // Runs once the editor has closed, from the window's own event loop: the
    // run serves events while it waits, and the model may go meanwhile.
    QTimer::singleShot(0, this, [this, pending] {
        HSTRING nameString = nullptr;
        const QString name =
            ScriptQueryName(pending->write.script, &nameString) ? QString() : QOstrixString(nameString).text();
        DocumentScriptRun::Request request;
        request.script = pending->write.script;
        request.logSource = logSource();
        request.factory = stringFactory();
        request.array = m_byteArray;
        request.results = pending->results;
        request.result = pending->result;
        request.value = pending->write.value;
        request.range = pending->write.bits;
        // Starts as a failure, so that a run which never gets as far as setting it is still
        // reported.
        DocumentScriptRun::Outcome outcome = DocumentScriptRun::Failed;
        runShowingMessages([&request, &outcome, this] { outcome = DocumentScriptRun::run(this, request); });
        repaintHexView();
        m_form->resultsTreeView->viewport()->update();
        if (outcome == DocumentScriptRun::Failed || outcome == DocumentScriptRun::Stopped)
            QMessageBox::warning(this, tr("Value not written"),
                                 (outcome == DocumentScriptRun::Stopped
                                      ? tr("Script '%1' that writes the value was stopped.")
                                      : tr("Script '%1' that writes the value failed (the messages "
                                           "say why)."))
                                         .arg(name) +
                                     QLatin1Char(' ') + tr("Nothing was written."));
    });
}
