// Number elements: the number attributes with their inheritance, and the read
// operation that turns the bits at a position into a number value.
#include "elementnumber.h"

#include "bytearray.h"
#include "elementkindsupport.h"
#include "elementoffset.h"

#include <cstring>

// Keeps the attributes of a number element and reads its value from the data. Type, signedness,
// byte order, display and byte alignment are each stored as a value with a flag beside it; the
// Effective helpers walk the parent chain to an element whose flag is set, and both queries and
// reads go through them. Setters pass through shared helpers that decide what is announced. The
// general read reports messages and creates a value, while the packed read follows a plan prepared
// beforehand; both fetch their bits through the same routine. The table's entries must stay in the
// order of the struct's fields.
const ElementKindOps NumberElementKindOps = {
    ELEMENT_NUMBER,
    StructureElementNumberInit,
    StructureElementNumberRelease,
    StructureElementNumberCopy,
    StructureElementNumberCompare,
    StructureElementNumberConvert,
    StructureElementNumberQueryEditable,
    StructureElementNumberReadValue,
};

namespace {

// The overload for a bare area serves the kind operations, several of which (release, copy,
// compare, convert) are handed no usable element.
NUMBER_ELEMENT_DATA *DataOf(ELEMENT_KIND_AREA *area) { return ElementKindData<NUMBER_ELEMENT_DATA>(area); }

NUMBER_ELEMENT_DATA *DataOf(StructureElement *element) { return KindDataOf<NUMBER_ELEMENT_DATA>(element); }

// A conversion clears the kind area, leaving a list without element size.
void PrepareMaskList(NUMBER_ELEMENT_DATA *data)
{
    // An element size of 0 marks a list that was never set up, so calling this again keeps the
    // masks already stored. The destroy callback makes the list the owner of its masks.
    if (data->masks.elementSize == 0)
        GrowArrayInit(&data->masks, sizeof(Mask *), MaskDestroyCallback);
}

// Effective values, walking the parent chain.
int32_t EffectiveType(StructureElement *element)
{
    // The element itself is asked first, then its parents. The flag alone decides, so a set flag
    // ends the walk even if the stored value is 0; with no flag set in the chain the result is 0.
    StructureElement *from =
        KindSupplier(element, ELEMENT_NUMBER, [](StructureElement *e) { return DataOf(e)->numberTypeSet; });
    return from ? DataOf(from)->numberType : 0;
}

// Unlike the number type, signedness has a fallback outside the chain, so the walk must also
// remember where it ended.
int32_t EffectiveSigned(StructureElement *element)
{
    StructureElement *last = element;
    StructureElement *from = KindSupplier(element, ELEMENT_NUMBER, [&last](StructureElement *e) {
        // The predicate has a side effect: after a walk without a match, `last` is the final
        // element asked. Its enclosing structure can differ from that of the element the walk
        // began with.
        last = e;
        return DataOf(e)->signedSet;
    });
    if (from)
        return DataOf(from)->signedType;
    // At the end of the chain: the default of the structure enclosing the
    // last element of the chain.
    SIGNED_TYPE fallback = SIGNED_TYPE_UNSIGNED;
    // A failed query and a default of 0 are treated alike. The reset is needed because the query
    // may have written 0 into the variable.
    if (StructureQueryDefaultSigned(last ? last->enclosing : nullptr, &fallback) != RC_SUCCESS || fallback == 0)
        fallback = SIGNED_TYPE_UNSIGNED;
    return fallback;
}

// The result can be ENDIAN_DYNAMIC, which stands for no fixed order; the read operations resolve
// it through the mapper before they use it.
int32_t EffectiveEndianness(StructureElement *element)
{
    StructureElement *last = element;
    StructureElement *from = KindSupplier(element, ELEMENT_NUMBER, [&last](StructureElement *e) {
        last = e;
        // Here a stored 0 counts as not set and the walk goes on to the parent, while the walks
        // for type, signedness and display stop at the flag alone.
        return DataOf(e)->endiannessSet && DataOf(e)->endianness != 0;
    });
    if (from)
        return DataOf(from)->endianness;
    ENDIAN_TYPE fallback = ENDIAN_BIG;
    if (StructureQueryDefaultEndianness(last ? last->enclosing : nullptr, &fallback) != RC_SUCCESS || fallback == 0)
        fallback = ENDIAN_BIG;
    return fallback;
}

int32_t EffectiveDisplay(StructureElement *element)
{
    StructureElement *from =
        KindSupplier(element, ELEMENT_NUMBER, [](StructureElement *e) { return DataOf(e)->displaySet; });
    return from ? DataOf(from)->display : 0;
}

int32_t EffectiveByteAlignment(StructureElement *element)
{
    StructureElement *from =
        KindSupplier(element, ELEMENT_NUMBER, [](StructureElement *e) { return DataOf(e)->byteAlignmentSet; });
    return from ? DataOf(from)->byteAlignment : 0;
}

// Masks are inherited as a whole list and never merged: an element with one mask of its own hides
// all three of a parent that has three.
StructureElement *MaskSupplier(StructureElement *element)
{
    return KindSupplier(element, ELEMENT_NUMBER, [](StructureElement *e) { return DataOf(e)->masks.count > 0; });
}

// The width of the own length in bits, or 0 when an expression gives it.
int32_t OwnLengthBits(NUMBER_ELEMENT_DATA *data)
{
    // The number stored beside a length text is not a width to rely on, so 0 is returned instead
    // of a guess.
    if (data->length.text)
        return 0;
    // Calculated in 64 bits and limited before narrowing: 2 bytes give 16, while 300000000 bytes
    // would be 2400000000 bits, more than an int32_t holds, and give INT32_MAX.
    int64_t bits = data->length.unit == LENGTH_UNIT_BITS ? data->length.number : KindBytesToBits(data->length.number);
    if (bits < 0)
        return 0;
    return bits > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bits);
}

// Gives the element's own masks the width of its own length, so it has to run after that length
// changes. Inherited masks belong to the parent and are not touched. With a length given by text
// the masks keep the width they have, and an error midway leaves the earlier masks already
// updated.
RC UpdateMaskWidths(StructureElement *element)
{
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    if (data->length.text)
        return RC_SUCCESS;
    int32_t bits = OwnLengthBits(data);
    for (uint32_t i = 0; i < data->masks.count; i++) {
        RC rc = MaskSetValueBitLength(GROW_ARRAY_ITEM(&data->masks, Mask *, i), bits);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// The plain setter: only a stored value other than 0 is announced as changed.
RC SetPlain(StructureElement *element, int32_t *field, bool *setLocally, int32_t value, int32_t code)
{
    // Both conditions are needed: an equal value with the flag still clear must go on, because
    // setting the flag is what stops the element from inheriting.
    if (*setLocally && *field == value)
        return RC_SUCCESS;
    // Judged by the old value and kept in a variable, since the field is overwritten before the
    // second notification. A first change from 0 to 2 is silent; a later one from 2 to 1 is
    // announced on both sides of the write.
    bool announce = *field != 0;
    if (announce)
        KIND_NOTIFY_BEFORE(element, code);
    else
        GrammarModelChanged(); // unannounced, still a change a mapping run must see
    *field = value;
    *setLocally = true;
    if (announce)
        KIND_NOTIFY_AFTER(element, code);
    return RC_SUCCESS;
}

// The float rule: a float is at least 32 bits long, and a length of its
// own is one a float has (16, 32 or 64 bits), as a reading makes it.
RC ApplyFloatLength(StructureElement *element)
{
    int64_t number = 0;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    // The effective length is asked for here, so a length inherited from a parent can also prove
    // too short.
    RC rc = StructureElementQueryLength(element, &number, nullptr, &unit);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Starting from true means that a unit other than bytes or bits counts as too short as well.
    // In the known units 3 bytes or 31 bits are too short, 4 bytes or 32 bits are not.
    bool shorter = true;
    if (unit == LENGTH_UNIT_BYTES)
        shorter = number < 4;
    else if (unit == LENGTH_UNIT_BITS)
        shorter = number < 32;
    // A reference to the live record, not a copy: it is read before a setter is called and must
    // not be taken for the old state afterwards.
    const LENGTH_DATA &own = DataOf(element)->length;
    // If the short length came from a parent, this gives the element a length of its own and
    // leaves the parent's alone.
    if (shorter) {
        rc = StructureElementSetLength(element, 32, nullptr, LENGTH_UNIT_BITS);
    } else if (own.setLocally && !own.text && own.number > 0) {
        // Lengths that are long enough but fit no float are rounded up: 5 bytes become 8, 40 bits
        // become 64. NUMBER_FLOAT is passed outright because the element may not have stored that
        // type yet; see SetTypeValue.
        const int64_t fitting = NumberLengthNormalize(own.number, NUMBER_FLOAT, static_cast<LENGTH_UNIT>(own.unit));
        if (fitting != own.number)
            rc = StructureElementSetLength(element, fitting, nullptr, own.unit);
    }
    if (rc == RC_SUCCESS)
        rc = UpdateMaskWidths(element);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The editor's type: a float is given a length of 32 bits where its own or
// inherited one is shorter.  As written, the length stays as it is.
RC SetTypeValue(StructureElement *element, int32_t type, bool asWritten = false)
{
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    // Setting the same type again returns before the float rule, so it does not disturb a length
    // chosen since.
    if (data->numberTypeSet && data->numberType == type)
        return RC_SUCCESS;
    if (type == NUMBER_FLOAT && !asWritten) {
        // The length is adjusted before the type is stored, so if that fails the element keeps its
        // former type.
        RC rc = ApplyFloatLength(element);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // Fetched again because the length change above ran other setters and their notifications in
    // between.
    data = DataOf(element);
    RC rc = SetPlain(element, &data->numberType, &data->numberTypeSet, type, ELEMENT_CHANGE_NUMBER_TYPE);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The derived setters of number type, signedness and display.
template <typename Effective, typename Inherited, typename SetOwn>
RC SetDerived(StructureElement *element, bool derived, bool NUMBER_ELEMENT_DATA::*flag,
              int32_t NUMBER_ELEMENT_DATA::*field, int32_t code, Effective effective, Inherited inherited,
              SetOwn setOwn)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    // The flag means "set here", the opposite of derived. If derived is true and the flag is
    // clear, or derived is false and the flag is set, the element is already in the state asked
    // for.
    if (derived == !(data->*flag))
        return RC_SUCCESS;
    // Only the flag is switched and the stored value stays. An element that goes to derived and
    // back therefore regains its former value, without the caller having to supply it.
    if (derived || data->*field != 0) {
        // The effective value is taken on both sides of the switch, so listeners hear of it only
        // when the visible result differs. If own and parent value are equal, nothing is
        // announced. Both notifications come after the flag has changed.
        int32_t before = effective(element);
        data->*flag = !derived;
        int32_t after = effective(element);
        if (before != after) {
            KIND_NOTIFY_BEFORE(element, code);
            KIND_NOTIFY_AFTER(element, code);
        }
        return RC_SUCCESS;
    }
    // Nothing was ever stored, so there is no value to return to. The inherited one is copied in
    // through the attribute's setter, which also sets the flag; the element then looks as before
    // but no longer follows its parent.
    int32_t value = 0;
    RC rc = inherited(element, &value);
    if (rc == RC_SUCCESS)
        rc = setOwn(element, value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Normalisation
// ---------------------------------------------------------------------------

int64_t NumberLengthNormalize(int64_t length, NUMBER_TYPE type, LENGTH_UNIT unit)
{
    // A unit other than bits is treated as bytes. An integer of 12 bytes comes out as 8, one of 0
    // bits as 1, and one of 13 bits stays at 13.
    bool bits = unit == LENGTH_UNIT_BITS;
    int64_t maximum = bits ? 64 : 8;
    // A length below one is one, and a float of one is a half float: each
    // length comes out as one that stays when normalised again.
    if (length < 1)
        length = 1;
    // The limit comes before the float steps, so the code below only handles lengths from 1 to the
    // maximum.
    if (length > maximum)
        return maximum;
    if (type != NUMBER_FLOAT)
        return length;
    int64_t half = bits ? 16 : 2;
    int64_t single = bits ? 32 : 4;
    // Floats are rounded up to the next width, never down: 17 bits give 32, 33 bits give 64, 3
    // bytes give 4. A length of exactly 16, 32 or 64 bits is unchanged.
    if (length <= half)
        return half;
    if (length <= single)
        return single;
    return maximum;
}

// ---------------------------------------------------------------------------
// Kind operations
// ---------------------------------------------------------------------------

RC StructureElementNumberInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults)
{
    if (area == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The list must be ready on both paths below, because masks may be added right after either of
    // them.
    NUMBER_ELEMENT_DATA *data = DataOf(area);
    PrepareMaskList(data);
    if (!withDefaults) {
        // Without defaults the element still gets a usable length of 1 byte, but setLocally stays
        // false, so this does not hide a parent's length. The three tests together protect a
        // length that was stored before this call.
        if (!data->length.setLocally && data->length.text == nullptr && data->length.number == 0) {
            data->length.number = 1;
            data->length.unit = LENGTH_UNIT_BYTES;
        }
        return RC_SUCCESS;
    }
    // Defaults fill only what the element does not set itself: its own
    // attributes may be read before it is known whether it derives.
    // A float read without a length of its own or a parent's is 32 bits.
    RC rc = RC_SUCCESS;
    // The type comes first because the default length below depends on it. These setters work on
    // the element, so the area passed in has to be the one the element holds.
    if (!data->numberTypeSet)
        rc = StructureElementNumberSetType(element, NUMBER_INTEGER);
    if (rc == RC_SUCCESS && !data->displaySet)
        rc = StructureElementNumberSetDisplay(element, NUMBER_DISPLAY_DECIMAL);
    // The element's own stored type is used, read again after the setter above may have filled it
    // in.
    const bool isFloat = DataOf(element)->numberType == NUMBER_FLOAT;
    // An integer gets 1 byte and a float 32 bits. Both become lengths of the element's own, unlike
    // on the path without defaults.
    if (rc == RC_SUCCESS && !DataOf(element)->length.setLocally)
        rc = StructureElementSetLength(element, isFloat ? 32 : 1, nullptr, isFloat ? LENGTH_UNIT_BITS : LENGTH_UNIT_BYTES);
    // Masks may have been added before the length was settled; they receive their final width
    // here.
    if (rc == RC_SUCCESS)
        rc = UpdateMaskWidths(element);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberRelease(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NUMBER_ELEMENT_DATA *data = DataOf(area);
    // Emptying the list destroys the masks through its callback. A failure is only reported, so
    // that the expression and the length are still released below.
    if (GrowArrayEmpty(&data->masks) != RC_SUCCESS)
        REPORT_DESTROY("mask", "MaskDestroy");
    ReleaseExpression(&data->valueExpression);
    LengthDataRelease(&data->length);
    return RC_SUCCESS;
}

RC StructureElementNumberCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NUMBER_ELEMENT_DATA *target = DataOf(to);
    NUMBER_ELEMENT_DATA *source = DataOf(from);
    // Values are copied together with their flags, including a value whose flag is clear, so the
    // copy too can later return from derived to its former value.
    target->signedType = source->signedType;
    target->signedSet = source->signedSet;
    target->endianness = source->endianness;
    target->endiannessSet = source->endiannessSet;
    target->display = source->display;
    target->displaySet = source->displaySet;
    target->numberType = source->numberType;
    target->numberTypeSet = source->numberTypeSet;
    RC rc = KindLengthDataCopy(to, &target->length, &source->length);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The target may come from a cleared area whose list has no element size yet; appending needs
    // it. Copies are added behind whatever the list holds, so the target is expected to start
    // empty.
    PrepareMaskList(target);
    for (uint32_t i = 0; i < source->masks.count; i++) {
        Mask *copy = nullptr;
        // Each mask is duplicated, since both lists destroy what they hold and a shared pointer
        // would be destroyed twice.
        rc = MaskCreateCopy(&copy, GROW_ARRAY_ITEM(&source->masks, Mask *, i));
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        rc = GrowArrayAppend(&target->masks, &copy, 1);
        if (rc != RC_SUCCESS) {
            // Until the append succeeds the list does not own the copy, so it has to be destroyed
            // here. Masks appended earlier stay in the target and are left to its release.
            MaskDestroy(copy);
            return FAIL(rc);
        }
    }
    return RC_SUCCESS;
}

// Not symmetric: only what the first area sets itself is compared, and it is held against the
// other's stored values, not its effective ones. A result of 0 means that none of the attributes
// tested here differs, so swapping the arguments can change the answer and the function cannot
// serve as a sort order.
int StructureElementNumberCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *)
{
    if (area == nullptr || other == nullptr) {
        // The return type has no room for an error, so a null argument is reported and then looks
        // the same as "no difference".
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    NUMBER_ELEMENT_DATA *a = DataOf(area);
    NUMBER_ELEMENT_DATA *b = DataOf(other);
    if (a->signedSet && a->signedType != 0 && a->signedType != b->signedType)
        return a->signedType - b->signedType;
    if (a->length.setLocally) {
        int result = LengthDataCompare(&a->length, &b->length);
        if (result != 0)
            return result;
    }
    if (a->endiannessSet && a->endianness != 0 && a->endianness != b->endianness)
        return a->endianness - b->endianness;
    // An own display of decimal is treated like one that is not set, so it never counts as a
    // difference.
    if (a->displaySet && a->display != NUMBER_DISPLAY_DECIMAL && a->display != b->display)
        return a->display - b->display;
    if (a->masks.count > 0) {
        // Counts are converted before subtracting because they are unsigned: 1 against 3 must give
        // -2, not a wrapped value.
        if (a->masks.count != b->masks.count)
            return static_cast<int>(a->masks.count) - static_cast<int>(b->masks.count);
        for (uint32_t i = 0; i < a->masks.count; i++) {
            int result = MaskCompare(GROW_ARRAY_ITEM(&a->masks, Mask *, i), GROW_ARRAY_ITEM(&b->masks, Mask *, i));
            if (result != 0)
                return result;
        }
    }
    return 0;
}

RC StructureElementNumberConvert(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (area->kind == ELEMENT_NUMBER)
        return RC_SUCCESS;
    // Kind, length, display and byte order have to be taken out now, since clearing the area below
    // destroys the old layout they are read from.
    int32_t oldKind = area->kind;
    LENGTH_DATA oldLength;
    bool hasLength = KindTakeOldLength(area, &oldLength);
    int32_t display = 0;
    bool displaySet = false;
    int32_t endianness = 0;
    bool endiannessSet = false;
    // These two kinds are read through the same data layout, so one cast serves both. For any
    // other old kind the flags stay false and the number inherits display and byte order.
    if (oldKind == ELEMENT_OFFSET || oldKind == ELEMENT_STRUCTURE_REF) {
        const OFFSET_ELEMENT_DATA *offset = ElementKindData<OFFSET_ELEMENT_DATA>(area);
        display = offset->display;
        displaySet = offset->displaySet;
        endianness = offset->endianness;
        endiannessSet = offset->endiannessSet;
    }
    RC rc = StructureElementClearKindData(area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    NUMBER_ELEMENT_DATA *data = DataOf(area);
    PrepareMaskList(data);
    // The length is 1 byte unless the old element had set one itself, and without the flag it
    // still counts as inherited.
    data->length.number = 1;
    data->length.unit = LENGTH_UNIT_BYTES;
    if (hasLength && oldLength.setLocally) {
        // Limited to 1 to 8: an old length of 20 becomes 8, and 0 becomes 1.
        data->length.number = oldLength.number < 1 ? 1 : (oldLength.number > 8 ? 8 : oldLength.number);
        data->length.setLocally = true;
    }
    data->display = display;
    data->displaySet = displaySet;
    if (endiannessSet) {
        data->endianness = endianness;
        data->endiannessSet = true;
    }
    // The kind is switched last, when the fields already hold what a number expects.
    area->kind = ELEMENT_NUMBER;
    return RC_SUCCESS;
}

// A number with a value expression of its own gets its value by calculation and is not editable.
// Only the own expression is looked at; one inherited from a parent does not count here.
RC StructureElementNumberQueryEditable(ELEMENT_KIND_AREA *area, LogSrc *, bool *editable)
{
    if (area == nullptr || editable == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *editable = DataOf(area)->valueExpression == nullptr;
    return RC_SUCCESS;
}

// A little-endian field that ends inside a byte comes left-aligned; its top
// bits belong in the low bits of the most significant byte, where the
// decoders (and write-back) keep them, so such a field is shifted into room.
RC StructureElementNumberAccessBits(ByteView *view, int64_t position, int64_t bits, ENDIAN_TYPE endianness,
                                    uint8_t (&room)[16], const uint8_t **data)
{
    // On success the result points either into memory of the view or into `room`, so the caller
    // must keep `room` alive as long as it uses the data.
    RC rc;
    if (position % 8 == 0 && bits % 8 == 0) {
        // whole bytes, the usual case: the view's window serves them inline
        BYTEARRAYRANGE bytes = {static_cast<BYTEARRAYPOS>(position / 8), static_cast<BYTEARRAYLENGTH>(bits / 8)};
        if ((rc = ByteViewAccess(view, &bytes, data)) != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    // The range struct counts bits here, whereas the whole-byte path above fills the same struct
    // with bytes.
    BYTEARRAYRANGE range = {static_cast<BYTEARRAYPOS>(position), static_cast<BYTEARRAYLENGTH>(bits)};
    uint64_t count = 0;
    // Big-endian bits are requested aligned to the end and used as they come; only the
    // little-endian form needs the correction below.
    rc = ByteViewAccessBits(view, &range, endianness == ENDIAN_LITTLE ? BYTEVIEW_ALIGN_START : BYTEVIEW_ALIGN_END, data,
                            &count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A little-endian field that starts inside a byte but has whole bytes in length, such as 16
    // bits at position 3, needs no shift. The test of count keeps the copy within the 16 bytes of
    // `room`.
    if (endianness == ENDIAN_LITTLE && bits % 8 != 0 && count > 0 && count <= sizeof room) {
        // The view's memory is read-only here, so the correction is made on a copy. For 12 bits
        // the count is 2 and the last byte is shifted by 8 - 4 = 4: 0xA0 becomes 0x0A.
        memcpy(room, *data, count);
        room[count - 1] = static_cast<uint8_t>(room[count - 1] >> (8 - bits % 8));
        *data = room;
    }
    return RC_SUCCESS;
}

// The bits of a number at the position in the mapper's current view.
static RC AccessNumberBits(MAPPING_RUNTIME_DATA *mapper, int64_t position, int64_t bits, ENDIAN_TYPE endianness,
                           uint8_t (&room)[16], const uint8_t **data)
{
    // The view is asked for at each access, because it is the mapper that decides which one is
    // current.
    ByteView *view = nullptr;
    RC rc = StructureMapperQueryCurrentByteView(mapper, &view);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return StructureElementNumberAccessBits(view, position, bits, endianness, room, data);
}

RC StructureElementNumberReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    if (mapper == nullptr || element == nullptr || value == nullptr || length == nullptr || outOfData == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Being disabled does not stop the read: the value is produced as usual and the state is only
    // passed on through `enabled`.
    bool disabled = false;
    LENGTH_DATA *record = nullptr;
    RC rc = KindQueryDisabledAndLength(element, &disabled, &record);
    if (rc != RC_SUCCESS)
        return rc;
    bool isFloat = EffectiveType(element) == NUMBER_FLOAT;
    int64_t number = record->number;
    // A length expression is evaluated on each read and replaces the stored number, so two reads
    // of one element can differ in length.
    if (record->expression && (rc = KindEvaluateLength(mapper, record->expression, &number)) != RC_SUCCESS)
        return FAIL(rc);
    bool bytes = record->unit == LENGTH_UNIT_BYTES;
    int64_t bits = bytes ? KindBytesToBits(number) : number;

    // Running out of data is an outcome, not an error: the call succeeds without a value, sets
    // outOfData and gives the length that was needed. A negative length usually passes this test
    // and is caught further down.
    if (bits > available) {
        KindMessage(mapper, LOG_FLAG_HIGHLIGHT, position, LENGTH_UNIT_BITS, "NUM", 1, SEVERITY_WARNING,
                    "Failed to read number element '%s' - has length '%ld' but only '%ld' bits are available",
                    KindElementName(element), static_cast<long>(bits), static_cast<long>(available));
        KindReadOutputs(value, nullptr, length, bits, outOfData, true, enabled, !disabled);
        return RC_SUCCESS;
    }
    // Also a success without a value, but with outOfData false, so callers can tell a skipped
    // number from one that did not fit.
    if (bits == 0) {
        KindMessage(mapper, 0, position, LENGTH_UNIT_BITS, "NUM", 1, SEVERITY_WARNING,
                    "Skipped number element '%s' - has length 0", KindElementName(element));
        KindReadOutputs(value, nullptr, length, 0, outOfData, false, enabled, !disabled);
        return RC_SUCCESS;
    }
    // Compared unsigned, so that a negative length from an expression is
    // reduced too.
    if (static_cast<uint64_t>(bits) > 64) {
        if (bytes)
            KindMessage(mapper, 0, position, LENGTH_UNIT_BITS, "NUM", 1, SEVERITY_WARNING,
                        "Reduced number element '%s' size to 8 bytes - has '%lld'", KindElementName(element),
                        static_cast<long long>(bits / 8));
        else
            KindMessage(mapper, 0, position, LENGTH_UNIT_BITS, "NUM", 1, SEVERITY_WARNING,
                        "Reduced number element '%s' size to 64 bits - has '%lld'", KindElementName(element),
                        static_cast<long long>(bits));
        bits = 64;
        if (bits > available) {
            // A negative length leaves fewer than 64 bits possible.
            KindMessage(mapper, LOG_FLAG_HIGHLIGHT, position, LENGTH_UNIT_BITS, "NUM", 1, SEVERITY_WARNING,
                        "Failed to read number element '%s' - has length '%ld' but only '%ld' bits are available",
                        KindElementName(element), static_cast<long>(bits), static_cast<long>(available));
            KindReadOutputs(value, nullptr, length, bits, outOfData, true, enabled, !disabled);
            return RC_SUCCESS;
        }
    }
    // Up to 8 bits there is no byte order to choose, so the walk up the parent chain is spared and
    // big-endian is used.
    ENDIAN_TYPE endianness = ENDIAN_BIG;
    if (bits > 8) {
        endianness = static_cast<ENDIAN_TYPE>(EffectiveEndianness(element));
        // A dynamic order is settled by the mapper at the moment of reading.
        if (endianness == ENDIAN_DYNAMIC &&
            (rc = StructureMapperQueryEffectiveEndianness(mapper, &endianness)) != RC_SUCCESS)
            return FAIL(rc);
        // From here on just two orders are possible, which is what the bit access and the decoding
        // are called with.
        if (endianness != ENDIAN_LITTLE)
            endianness = ENDIAN_BIG;
    }
    SIGNED_TYPE signedType = static_cast<SIGNED_TYPE>(EffectiveSigned(element));

    // `data` may end up pointing into this buffer, so it must stay in scope until the number has
    // been decoded. At most 64 bits are read, so 16 bytes leave ample space.
    uint8_t shifted[16];
    const uint8_t *data = nullptr;
    if ((rc = AccessNumberBits(mapper, position, bits, endianness, shifted, &data)) != RC_SUCCESS)
        return rc;
    Value *result = nullptr;
    rc = ValueCreate(&result);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = ValueSetNumberFromDataBits(result, data, static_cast<uint64_t>(bits), isFloat, endianness, signedType);
    // The width is recorded with the value, so a number read from 12 bits keeps 12 as its bit
    // length.
    if (rc == RC_SUCCESS)
        rc = ValueSetBitLength(result, static_cast<int32_t>(bits));
    // The new value still belongs to this function at this point and must be destroyed; after
    // success it is passed out through `value`.
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        ValueDestroy(result);
        return rc;
    }
    KindReadOutputs(value, result, length, bits, outOfData, false, enabled, !disabled);
    return RC_SUCCESS;
}

// Works out in advance what the general read decides anew each time: type, width, byte order and
// sign. A success with `usable` false means that the element needs the general read. The plan is a
// snapshot, so a later change to the element, its parents or a default it relies on makes it
// outdated.
RC StructureElementNumberQueryReadPlan(StructureElement *element, NUMBER_READ_PLAN *plan)
{
    if (element == nullptr || plan == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *plan = NUMBER_READ_PLAN{false, false, 0, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED};
    // The plan has already been reset, so a failure from here on leaves one that is marked
    // unusable.
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    bool disabled = false;
    LENGTH_DATA *record = nullptr;
    RC rc = KindQueryDisabledAndLength(element, &disabled, &record);
    if (rc != RC_SUCCESS)
        return rc;
    // A length expression has to be evaluated at reading time, and the packed read has no way to
    // report a disabled element; both go to the general read.
    if (disabled || record->expression)
        return RC_SUCCESS;
    int64_t bits = record->unit == LENGTH_UNIT_BYTES ? KindBytesToBits(record->number) : record->number;
    // zero and wider than 64 bits have messages of their own
    if (bits <= 0 || bits > 64)
        return RC_SUCCESS;
    // as the general read decides them
    ENDIAN_TYPE endianness = ENDIAN_BIG;
    // Unlike in the general read, a dynamic order is kept as it is, because only the mapper can
    // settle it during the run.
    if (bits > 8) {
        endianness = static_cast<ENDIAN_TYPE>(EffectiveEndianness(element));
        if (endianness != ENDIAN_DYNAMIC && endianness != ENDIAN_LITTLE)
            endianness = ENDIAN_BIG;
    }
    plan->isFloat = EffectiveType(element) == NUMBER_FLOAT;
    plan->bits = bits;
    plan->endianness = endianness;
    plan->signedType = static_cast<SIGNED_TYPE>(EffectiveSigned(element));
    // Set last, so that each earlier return leaves the plan unusable.
    plan->usable = true;
    return RC_SUCCESS;
}

// The short route for a number whose plan is usable: no messages, no walk up the parents and no
// value object, just the decoded number in the caller's struct.
RC StructureElementNumberReadPacked(MAPPING_RUNTIME_DATA *mapper, const NUMBER_READ_PLAN *plan, int64_t position,
                                    int64_t available, VALUE_PACKED_NUMBER *number, bool *read)
{
    if (mapper == nullptr || plan == nullptr || !plan->usable || number == nullptr || read == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *read = false;
    int64_t bits = plan->bits;
    // Too little data gives success with `read` false and no message. The general read is the one
    // that words the warning for this case.
    if (bits > available)
        return RC_SUCCESS;
    ENDIAN_TYPE endianness = plan->endianness;
    RC rc;
    // Settled in a local variable, since the plan is const and may serve further reads under
    // another order.
    if (endianness == ENDIAN_DYNAMIC) {
        if ((rc = StructureMapperQueryEffectiveEndianness(mapper, &endianness)) != RC_SUCCESS)
            return FAIL(rc);
        if (endianness != ENDIAN_LITTLE)
            endianness = ENDIAN_BIG;
    }
    uint8_t shifted[16];
    const uint8_t *data = nullptr;
    if ((rc = AccessNumberBits(mapper, position, bits, endianness, shifted, &data)) != RC_SUCCESS)
        return rc;
    // Uses the same bits, order and sign as the general read, so the two routes must be changed
    // together.
    rc = ValuePackNumberFromDataBits(number, data, static_cast<uint64_t>(bits), plan->isFloat, endianness,
                                     plan->signedType);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return rc;
    }
    *read = true;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

RC StructureElementNumberQueryType(StructureElement *element, NUMBER_TYPE *type)
{
    // This and the following plain queries give the effective value, which may come from a parent.
    // Whether the element sets it itself is told by the matching Derived query.
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (type == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *type = static_cast<NUMBER_TYPE>(element ? EffectiveType(element) : 0);
    return RC_SUCCESS;
}

// A success with `formed` null means that the value already has the element's form and can be used
// as it is. Otherwise `formed` is a new value that the caller has to destroy; the one passed in is
// never altered.
RC StructureElementNumberValueInForm(StructureElement *element, Value *value, Value **formed)
{
    if (formed == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *formed = nullptr;
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    const bool isFloat = EffectiveType(element) == NUMBER_FLOAT;
    const bool isSigned = EffectiveSigned(element) == SIGNED_TYPE_SIGNED;
    if (ValueHasNumberForm(value, isFloat, isSigned))
        return RC_SUCCESS;
    Value *copy = nullptr;
    RC rc = ValueCreateCopy(&copy, value);
    if (rc == RC_SUCCESS)
        rc = ValueSetNumberForm(copy, isFloat, isSigned);
    if (rc != RC_SUCCESS) {
        // The copy can be null here, when creating it was the step that failed.
        if (copy)
            ValueDestroy(copy);
        return FAIL(rc);
    }
    *formed = copy;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryTypeDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->numberTypeSet && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementNumberQuerySigned(StructureElement *element, SIGNED_TYPE *signedType)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (signedType == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *signedType = static_cast<SIGNED_TYPE>(element ? EffectiveSigned(element) : 0);
    return RC_SUCCESS;
}

// No parent is required here, because without one the signedness still comes from the default of
// the enclosing structure.
RC StructureElementNumberQuerySignedDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->signedSet;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryEndianess(StructureElement *element, ENDIAN_TYPE *endianness)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (endianness == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *endianness = static_cast<ENDIAN_TYPE>(element ? EffectiveEndianness(element) : 0);
    return RC_SUCCESS;
}

// As with signedness, an element without a parent can be derived: the order then comes from the
// enclosing structure.
RC StructureElementNumberQueryEndianessDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->endiannessSet;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE *display)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (display == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *display = static_cast<NUMBER_DISPLAY_TYPE>(element ? EffectiveDisplay(element) : 0);
    return RC_SUCCESS;
}

// Needs a parent, as for the type, because a display has no default in the enclosing structure.
RC StructureElementNumberQueryDisplayDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->displaySet && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryByteAlignment(StructureElement *element, BYTE_ALIGNMENT *alignment)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (alignment == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *alignment = static_cast<BYTE_ALIGNMENT>(element ? EffectiveByteAlignment(element) : 0);
    return RC_SUCCESS;
}

RC StructureElementNumberQueryByteAlignmentDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->byteAlignmentSet;
    return RC_SUCCESS;
}

// The pointer handed out is the one stored in the supplying element, possibly a parent, so the
// caller must not release it.
RC StructureElementNumberQueryValueExpression(StructureElement *element, Expression **expression)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = KindSupplier(element, ELEMENT_NUMBER,
                                          [](StructureElement *e) { return DataOf(e)->valueExpression != nullptr; });
    *expression = from ? DataOf(from)->valueExpression : nullptr;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryValueExpressionDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = DataOf(element)->valueExpression == nullptr && element->parent != nullptr;
    return RC_SUCCESS;
}

// Counts the masks of the nearest element that has some, the same list that the query by index
// reads, so the indexes from 0 to count - 1 fit together.
RC StructureElementNumberQueryMaskCount(StructureElement *element, int32_t *count)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (count == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = MaskSupplier(element);
    *count = from ? static_cast<int32_t>(DataOf(from)->masks.count) : 0;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryMaskByIndex(StructureElement *element, int32_t index, Mask **mask)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (mask == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = MaskSupplier(element);
    // No masks anywhere in the chain is reported differently from an index outside an existing
    // list. With three masks the valid indexes are 0 to 2.
    if (from == nullptr)
        return FAIL(RC_NOT_FOUND);
    GROW_ARRAY *masks = &DataOf(from)->masks;
    if (index < 0 || static_cast<uint32_t>(index) >= masks->count)
        return FAIL(RC_OUT_OF_RANGE);
    *mask = GROW_ARRAY_ITEM(masks, Mask *, index);
    return RC_SUCCESS;
}

RC StructureElementNumberQueryLength(StructureElement *element, int64_t *number, HSTRING *text, Expression **expression,
                                     LENGTH_UNIT *unit)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    // Number, text and unit come from one query and the expression from another; the outputs are
    // complete only if both succeed.
    RC rc = StructureElementQueryLength(element, number, text, unit);
    if (rc == RC_SUCCESS)
        rc = StructureElementQueryLengthExpression(element, expression);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberQueryLengthDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    RC rc = StructureElementQueryLengthDerived(element, derived);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberQueryLengthUnit(StructureElement *element, LENGTH_UNIT *unit)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    RC rc = StructureElementQueryLength(element, nullptr, nullptr, unit);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Starts at the parent and so ignores the element's own type. It tells what the element would have
// if it were derived, and gives 0 without a parent.
RC StructureElementNumberQueryInheritedType(StructureElement *element, NUMBER_TYPE *type)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || type == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *type = static_cast<NUMBER_TYPE>(element->parent ? EffectiveType(element->parent) : 0);
    return RC_SUCCESS;
}

// Without a parent this repeats the fallback at the end of EffectiveSigned, so the two must stay
// in step: otherwise switching to derived would give a value other than the one shown as
// inherited.
RC StructureElementNumberQueryInheritedSigned(StructureElement *element, SIGNED_TYPE *signedType)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || signedType == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (element->parent) {
        *signedType = static_cast<SIGNED_TYPE>(EffectiveSigned(element->parent));
        return RC_SUCCESS;
    }
    SIGNED_TYPE fallback = SIGNED_TYPE_UNSIGNED;
    if (StructureQueryDefaultSigned(element->enclosing, &fallback) != RC_SUCCESS || fallback == 0)
        fallback = SIGNED_TYPE_UNSIGNED;
    *signedType = fallback;
    return RC_SUCCESS;
}

// Follows the fallback of EffectiveEndianness for an element without a parent. The result may be
// the dynamic order, unresolved.
RC StructureElementNumberQueryInheritedEndianess(StructureElement *element, ENDIAN_TYPE *endianness)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || endianness == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (element->parent) {
        *endianness = static_cast<ENDIAN_TYPE>(EffectiveEndianness(element->parent));
        return RC_SUCCESS;
    }
    ENDIAN_TYPE fallback = ENDIAN_BIG;
    if (StructureQueryDefaultEndianness(element->enclosing, &fallback) != RC_SUCCESS || fallback == 0)
        fallback = ENDIAN_BIG;
    *endianness = fallback;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryInheritedDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE *display)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || display == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *display = static_cast<NUMBER_DISPLAY_TYPE>(element->parent ? EffectiveDisplay(element->parent) : 0);
    return RC_SUCCESS;
}

RC StructureElementNumberQueryInheritedByteAlignment(StructureElement *element, BYTE_ALIGNMENT *alignment)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || alignment == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *alignment = static_cast<BYTE_ALIGNMENT>(element->parent ? EffectiveByteAlignment(element->parent) : 0);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------

RC StructureElementNumberSetType(StructureElement *element, NUMBER_TYPE type)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Applies the float rule, so choosing float for an element of 1 byte also changes its length
    // to 32 bits.
    RC rc = SetTypeValue(element, type);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Leaves the length alone: a float with a stated length of 16 bits stays a half float, where the
// ordinary setter would widen it to 32.
RC StructureElementNumberSetTypeAsWritten(StructureElement *element, NUMBER_TYPE type)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = SetTypeValue(element, type, true);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// When no type was ever stored, the inherited one is written through SetTypeValue, so a float
// taken over this way is held to the float length rule as well.
RC StructureElementNumberSetTypeDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    return SetDerived(
        element, derived, &NUMBER_ELEMENT_DATA::numberTypeSet, &NUMBER_ELEMENT_DATA::numberType,
        ELEMENT_CHANGE_NUMBER_TYPE_DERIVED, EffectiveType,
        [](StructureElement *e, int32_t *v) {
            NUMBER_TYPE t = static_cast<NUMBER_TYPE>(0);
            RC rc = StructureElementNumberQueryInheritedType(e, &t);
            *v = t;
            return rc;
        },
        [](StructureElement *e, int32_t v) { return SetTypeValue(e, v); });
}

RC StructureElementNumberSetSigned(StructureElement *element, SIGNED_TYPE signedType)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    return SetPlain(element, &data->signedType, &data->signedSet, signedType, ELEMENT_CHANGE_SIGNED);
}

// The inherited value asked for here includes the enclosing structure's default, so an element
// without a parent also gets a definite signedness when it stops deriving.
RC StructureElementNumberSetSignedDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    return SetDerived(
        element, derived, &NUMBER_ELEMENT_DATA::signedSet, &NUMBER_ELEMENT_DATA::signedType,
        ELEMENT_CHANGE_SIGNED_DERIVED, EffectiveSigned,
        [](StructureElement *e, int32_t *v) {
            SIGNED_TYPE t = SIGNED_TYPE_UNSIGNED;
            RC rc = StructureElementNumberQueryInheritedSigned(e, &t);
            *v = t;
            return rc;
        },
        [](StructureElement *e, int32_t v) { return StructureElementNumberSetSigned(e, static_cast<SIGNED_TYPE>(v)); });
}

RC StructureElementNumberSetEndianess(StructureElement *element, ENDIAN_TYPE endianness)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    return SetPlain(element, &data->endianness, &data->endiannessSet, endianness, ELEMENT_CHANGE_ENDIANNESS);
}

// Does not use SetDerived because its notifications differ: the change of the derived state is
// announced in any case, and within that pair the byte order itself only if the effective order
// differs.
RC StructureElementNumberSetEndianessDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    if (derived == !data->endiannessSet)
        return RC_SUCCESS;
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_ENDIANNESS_DERIVED);
    // As in SetDerived, a stored order survives being derived and becomes active again by
    // switching the flag.
    if (derived || data->endianness != 0) {
        int32_t before = EffectiveEndianness(element);
        data->endiannessSet = !derived;
        int32_t after = EffectiveEndianness(element);
        if (before != after) {
            KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_ENDIANNESS);
            KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_ENDIANNESS);
        }
    } else {
        // With no order stored, the inherited one is copied in. The setter sees a stored 0 and
        // therefore adds no byte order notification of its own.
        ENDIAN_TYPE inherited = ENDIAN_BIG;
        RC rc = StructureElementNumberQueryInheritedEndianess(element, &inherited);
        if (rc == RC_SUCCESS)
            rc = StructureElementNumberSetEndianess(element, inherited);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_ENDIANNESS_DERIVED);
    return RC_SUCCESS;
}

RC StructureElementNumberSetDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE display)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The default initialisation also comes through here, so the element's kind must already be
    // number by then.
    if (element->area.kind != ELEMENT_NUMBER)
        return FAIL(RC_INVALID_CONTEXT);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    return SetPlain(element, &data->display, &data->displaySet, display, ELEMENT_CHANGE_DISPLAY);
}

RC StructureElementNumberSetDisplayDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    return SetDerived(
        element, derived, &NUMBER_ELEMENT_DATA::displaySet, &NUMBER_ELEMENT_DATA::display,
        ELEMENT_CHANGE_DISPLAY_DERIVED, EffectiveDisplay,
        [](StructureElement *e, int32_t *v) {
            NUMBER_DISPLAY_TYPE t = static_cast<NUMBER_DISPLAY_TYPE>(0);
            RC rc = StructureElementNumberQueryInheritedDisplay(e, &t);
            *v = t;
            return rc;
        },
        [](StructureElement *e, int32_t v) {
            return StructureElementNumberSetDisplay(e, static_cast<NUMBER_DISPLAY_TYPE>(v));
        });
}

RC StructureElementNumberSetByteAlignment(StructureElement *element, BYTE_ALIGNMENT alignment)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    return SetPlain(element, &data->byteAlignment, &data->byteAlignmentSet, alignment, ELEMENT_CHANGE_SIGNED);
}

RC StructureElementNumberSetValueExpression(StructureElement *element, HSTRING text)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_VALUE_EXPRESSION);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    // Empty text removes the own expression, after which a parent's expression shows through
    // again.
    if (StringIsEmpty(text)) {
        ReleaseExpression(&data->valueExpression);
    } else {
        // Parsed into a separate object first, so the present expression is given up only when its
        // replacement is ready.
        Expression *parsed = nullptr;
        RC rc = StructureElementCreateExpression(element, &parsed);
        if (rc == RC_SUCCESS)
            rc = ExpressionParse(parsed, text);
        if (rc == RC_SUCCESS) {
            ReleaseExpression(&data->valueExpression);
            data->valueExpression = parsed;
        } else {
            // A text that cannot be parsed is traced but not returned as an error: the former
            // expression stays and the result is still RC_SUCCESS.
            TRACE_ERROR("Error parsing expression '%s'", TextForMessage(text));
            ReleaseExpression(&parsed);
        }
    }
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_VALUE_EXPRESSION);
    return RC_SUCCESS;
}

RC StructureElementNumberSetValueExpressionDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    bool own = data->valueExpression != nullptr;
    // Work remains in two cases: derived is wanted and an own expression exists, or not derived is
    // wanted and none exists. In the second case only the notifications are sent, since there is
    // no expression to set yet.
    if (derived != own)
        return RC_SUCCESS;
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED);
    if (derived)
        ReleaseExpression(&data->valueExpression);
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED);
    return RC_SUCCESS;
}

RC StructureElementNumberAddMask(StructureElement *element, Mask *mask)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr || mask == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_MASKS);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    PrepareMaskList(data);
    Mask *reference = nullptr;
    // The list receives a reference of its own, so the caller keeps responsibility for the mask
    // passed in.
    RC rc = MaskCreateReference(&reference, mask);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A length given by text has no known width here, so the mask gets 8 bits, which
    // UpdateMaskWidths then leaves alone. Otherwise the own length counts: 2 bytes give 16.
    int32_t bits = data->length.text ? 8 : OwnLengthBits(data);
    rc = MaskSetValueBitLength(reference, bits);
    if (rc == RC_SUCCESS)
        rc = GrowArrayAppend(&data->masks, &reference, 1);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // The list did not take over the reference, so it would be lost if it were not destroyed
        // here.
        MaskDestroy(reference);
        return rc;
    }
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_MASKS);
    return RC_SUCCESS;
}

// The index refers to the element's own list. The query by index may answer from a parent, so an
// index that is valid there can be out of range here.
RC StructureElementNumberDeleteMaskAtIndex(StructureElement *element, int32_t index)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    if (index < 0 || static_cast<uint32_t>(index) >= data->masks.count)
        return FAIL(RC_OUT_OF_RANGE);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_MASKS);
    // Done before the removal, while the item can still be reached through the list.
    MaskSetUserData(GROW_ARRAY_ITEM(&data->masks, Mask *, index), nullptr, nullptr);
    RC rc = GrowArrayRemove(&data->masks, static_cast<uint32_t>(index), 1);
    if (rc != RC_SUCCESS)
        REPORT_DESTROY("mask", "MaskDestroy");
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_MASKS);
    return RC_SUCCESS;
}

RC StructureElementNumberSetLength(StructureElement *element, int64_t number, HSTRING text, int32_t unit)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NUMBER_ELEMENT_DATA *data = DataOf(element);
    // "Keep the unit" normalises in the unit that stays.
    int32_t effectiveUnit = unit == LENGTH_UNIT_KEEP ? data->length.unit : unit;
    // The element's own stored type decides, not an inherited one. For an integer 100 bytes become
    // 8; for a float 3 bytes become 4.
    int64_t normalized = NumberLengthNormalize(number, static_cast<NUMBER_TYPE>(data->numberType),
                                               static_cast<LENGTH_UNIT>(effectiveUnit));
    // The unit is passed on as given, including "keep"; the resolved unit serves only the
    // normalising.
    RC rc = StructureElementSetLength(element, normalized, text, unit);
    // A constant given as text ("0", "100") is kept as a number: in the range
    // of a number's lengths, as one given as a number ("0" would otherwise be
    // "remaining", which a number cannot be).
    if (rc == RC_SUCCESS && text && data->length.text == nullptr) {
        // For example an integer given the text "100" in bytes is stored as 100 first and then set
        // again as 8, while "0" becomes 1. A text that stays an expression is not touched.
        int64_t constant = data->length.number;
        int64_t kept = NumberLengthNormalize(constant, static_cast<NUMBER_TYPE>(data->numberType),
                                             static_cast<LENGTH_UNIT>(effectiveUnit));
        if (kept != constant)
            rc = StructureElementSetLength(element, kept, nullptr, unit);
    }
    // Runs after the last length change, so the masks receive the width finally kept.
    if (rc == RC_SUCCESS)
        rc = UpdateMaskWidths(element);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberSetLengthDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    // The state is switched first, because the float rule below treats the length as the element's
    // own only once it is marked so. A length that becomes derived is left as the parent gives it.
    RC rc = StructureElementSetLengthDerived(element, derived);
    // A length of its own again is one its type has.
    if (rc == RC_SUCCESS && !derived && EffectiveType(element) == NUMBER_FLOAT)
        rc = ApplyFloatLength(element);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberSetLengthUnit(StructureElement *element, int32_t unit)
{
    KIND_REQUIRE(element, ELEMENT_NUMBER);
    RC rc = StructureElementSetLengthUnit(element, unit);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
