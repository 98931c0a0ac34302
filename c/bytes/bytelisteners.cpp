// Edit brackets, change listeners and the start-position stack of byte arrays.
#include "bytearrayimpl.h"

#include <new>

// Calls the listeners in the order they were added and stops at the first that returns an error,
// which becomes the result; the later ones are then not called. A listener added during the round
// is not in the copy and first hears the next notification.
RC ByteArrayNotify(ByteArray *array, bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                   const BYTEARRAYRANGE *range)
{
    if (!array->listenersEnabled || array->listeners.empty())
        return 0;
    // Listeners may add or remove listeners while they are called: walk a
    // copy, and skip the ones removed meanwhile (their context may be gone).
    std::vector<ByteListener> snapshot;
    try {
        snapshot = array->listeners;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    for (const ByteListener &listener : snapshot) {
        bool present = false;
        // The id, not the callback and context, decides: a listener removed and added again during
        // the round has a new id, so its old entry is skipped.
        for (const ByteListener &l : array->listeners)
            if (l.id == listener.id) {
                present = true;
                break;
            }
        if (!present)
            continue;
        RC rc = listener.callback(array, listener.context, before, change, operation, range);
        if (rc)
            return FAIL(rc);
    }
    return 0;
}

RC ByteArrayAnnounceBefore(ByteArray *array, BYTEARRAY_OPERATION operation, BYTEARRAYPOS pos, uint64_t len)
{
    // Operation and range are stored before the listeners run, because ByteArrayAnnounceAfter
    // takes no arguments and reports what it finds here.
    array->currentOperation = operation;
    array->operationRange = BYTEARRAYRANGE{pos, len};
    const BYTEARRAYRANGE range = array->operationRange;
    RC rc = ByteArrayNotify(array, true, array->currentChange, operation, &range);
    if (rc)
        return FAIL(rc);
    return 0;
}

RC ByteArrayAnnounceAfter(ByteArray *array)
{
    // Listeners get a pointer to this local copy, so a listener that starts another operation on
    // the array does not change the range the remaining listeners see.
    const BYTEARRAYRANGE range = array->operationRange;
    RC rc = ByteArrayNotify(array, false, array->currentChange, array->currentOperation, &range);
    if (rc)
        return FAIL(rc);
    array->currentOperation = BYTEARRAY_OPERATION_NONE;
    array->operationRange = BYTEARRAYRANGE{0, 0};
    return 0;
}

RC ByteArrayAddChangeCallback(ByteArray *array, FNBYTEARRAYCHANGE callback, void *context)
{
    if (!array || !callback)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        array->listeners.push_back(ByteListener{callback, context, array->nextListenerId++});
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

RC ByteArrayRemoveChangeCallback(ByteArray *array, FNBYTEARRAYCHANGE callback, void *context)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    // Removes one entry per call: a pair added twice must be removed twice. A pair that is not
    // found still returns 0. The loop has to end after the erase, which invalidates the iterator.
    for (auto it = array->listeners.begin(); it != array->listeners.end(); ++it) {
        if (it->callback == callback && it->context == context) {
            array->listeners.erase(it);
            break;
        }
    }
    return 0;
}

RC ByteArrayEnableChangeCallbacks(ByteArray *array, bool on)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    array->listenersEnabled = on;
    return 0;
}

RC ByteArrayStartEditing(ByteArray *array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE *range)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    array->currentChange = change;
    // A null range stands for the whole array at its present length. The listeners of the opening
    // bracket get the caller's pointer, null included, while the closing bracket reports this
    // stored range.
    array->editRange = range ? *range : BYTEARRAYRANGE{0, array->pieces.length()};
    RC rc = ByteArrayNotify(array, true, change, BYTEARRAY_OPERATION_BRACKET, range);
    if (rc)
        return FAIL(rc);
    return 0;
}

RC ByteArrayEndEditing(ByteArray *array)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    const BYTEARRAYRANGE range = array->editRange;
    RC rc = ByteArrayNotify(array, false, array->currentChange, BYTEARRAY_OPERATION_BRACKET, &range);
    if (rc)
        return FAIL(rc);
    // Reset only after the closing notification, which still needs the change and the range.
    array->currentChange = BYTEARRAY_CHANGE_NONE;
    array->editRange = BYTEARRAYRANGE{0, 0};
    return 0;
}

RC ByteArrayPushStartPosition(ByteArray *array, BYTEARRAYPOS position)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        array->startPositions.push_back(position);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

RC ByteArrayPopStartPosition(ByteArray *array)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    // Popping an empty stack is traced but counts as success, so callers see no error.
    if (array->startPositions.empty()) {
        TRACE_ERROR("Stack of start positions if empty - can't pop entry");
        return 0;
    }
    array->startPositions.pop_back();
    return 0;
}

// Reads the top without removing it; with an empty stack the start position is 0.
RC ByteArrayQueryStartPosition(ByteArray *array, BYTEARRAYPOS *position)
{
    if (!array || !position)
        return FAIL(RC_INVALID_PARAMETER);
    *position = array->startPositions.empty() ? 0 : array->startPositions.back();
    return 0;
}
