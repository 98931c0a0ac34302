// Private to the element kind modules (number, offset, string, structure
// reference, grammar reference, script, custom): walks along the parent chain,
// change-notice brackets and the messages the read operations send.
#ifndef TRELLAN_ELEMENTKINDSUPPORT_H
#define TRELLAN_ELEMENTKINDSUPPORT_H

#include "grammarmodel.h"
#include "log.h"
#include "mappingcontext.h"

// The kind whose record an element of this kind holds: structure references
// keep theirs in the offset kind's record.
inline int32_t KindRecord(int32_t kind) { return kind == ELEMENT_STRUCTURE_REF ? ELEMENT_OFFSET : kind; }

// Whether an element holds the record of the kind; a null element passes (the
// operations answer it themselves).
inline bool KindHolds(const StructureElement *element, int32_t kind)
{
    return element == nullptr || KindRecord(element->area.kind) == KindRecord(kind);
}

// An operation of one kind refuses an element of another kind before it reads
// or changes anything: its kind area holds another record.
#define KIND_REQUIRE(element, required)                                                                                \
    do {                                                                                                               \
        if ((element) != nullptr && (element)->area.kind != (required))                                                \
            return FAIL(RC_INVALID_CONTEXT);                                                                           \
    } while (0)
// The same for the operations on the offset kind's record, which structure
// references share.
#define KIND_REQUIRE_RECORD(element, required)                                                                         \
    do {                                                                                                               \
        if (!KindHolds((element), (required)))                                                                         \
            return FAIL(RC_INVALID_CONTEXT);                                                                           \
    } while (0)

// The first element of the parent chain (the element itself included) for
// which has() is true, or null.  The walk stops at an element that holds the
// record of another kind (its kind was changed, or it was made the parent of
// an element of another kind): it has nothing to hand down.  The walk is
// bounded so that a damaged chain cannot loop.
template <typename Has> StructureElement *KindSupplier(StructureElement *element, int32_t kind, Has has)
{
    for (int depth = 0; element != nullptr && depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        if (!KindHolds(element, kind))
            return nullptr;
        if (has(element))
            return element;
        element = element->parent;
    }
    return nullptr;
}

// The kind record of an element.
template <typename T> inline T *KindDataOf(StructureElement *element) { return ElementKindData<T>(&element->area); }

#define KIND_NOTIFY_BEFORE(element, code)                                                                              \
    do {                                                                                                               \
        RC notifyRc = StructureElementNotifyBeforeChange((element), (code));                                           \
        if (notifyRc != RC_SUCCESS)                                                                                    \
            return FAIL(notifyRc);                                                                                     \
    } while (0)
#define KIND_NOTIFY_AFTER(element, code)                                                                               \
    do {                                                                                                               \
        RC notifyRc = StructureElementNotifyAfterChange((element), (code));                                            \
        if (notifyRc != RC_SUCCESS)                                                                                    \
            return FAIL(notifyRc);                                                                                     \
    } while (0)

// The element's name as UTF-8 for messages ("" without one).
const char *KindElementName(StructureElement *element);

// One message of a read operation through the mapper's LogSrc (nothing when
// the mapper has none).  The format is always ours.
void KindMessage(MAPPING_RUNTIME_DATA *mapper, int flags, int64_t position, LENGTH_UNIT unit, const char *category,
                 int number, LOG_SEVERITY severity, const char *format, ...) __attribute__((format(printf, 8, 9)));

// Whether the element is disabled, and its effective length record: what
// every kind with a length asks first when it reads.
RC KindQueryDisabledAndLength(StructureElement *element, bool *disabled, LENGTH_DATA **record);

// Evaluates a length expression in the mapper's context into *number.
RC KindEvaluateLength(MAPPING_RUNTIME_DATA *mapper, Expression *expression, int64_t *number);

// LengthDataCopy into a kind area of the element, parsing a copied text
// again: a length given by an expression maps only when parsed.
RC KindLengthDataCopy(ELEMENT_KIND_AREA *to, LENGTH_DATA *target, const LENGTH_DATA *source);

// The length record that a kind converting from another kind may keep: the
// binary, number, offset, string and structure-reference kinds hold it first
// in their data.  False (and an empty record) for the other kinds.
bool KindTakeOldLength(const ELEMENT_KIND_AREA *area, LENGTH_DATA *length);

// A byte count in bits; counts that bits cannot hold exceed any data.
inline int64_t KindBytesToBits(int64_t bytes)
{
    if (bytes > INT64_MAX / 8)
        return INT64_MAX;
    if (bytes < INT64_MIN / 8)
        return INT64_MIN;
    return bytes * 8;
}

// Writes the common outputs of a read operation.
inline void KindReadOutputs(Value **value, Value *result, int64_t *length, int64_t bits, bool *outOfData, bool out,
                            bool *enabled, bool isEnabled)
{
    *value = result;
    *length = bits;
    *outOfData = out;
    if (enabled)
        *enabled = isEnabled;
}

#endif
