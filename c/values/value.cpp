/*
 * Holds a reference-counted value (boolean, unsigned, signed or floating-point number, text or
 * bytes) and converts, formats, compares, copies and writes it into a byte array. A content setter
 * releases the old content through ValueClearContent, records the new type and stores the new
 * content; the queries then switch on that type. Numbers can also travel as a compact packed
 * record and be restored from it. Records come from a per-thread spare cell or a shared pool, and
 * the last ValueDestroy gives them back. The reference count is atomic, but the other fields carry
 * no lock, so threads sharing a value must coordinate changes themselves.
 */
#include "value.h"

#include "array.h"
#include "blockmemory.h"
#include "bytearray.h"
#include "byteorder.h"
#include "cnumbers.h"
#include "qorstring.h"
#include "strutil.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The codepage in which string content is read for number conversion and in which formatted text
// is handed to the target string.
const char kLatin1[] = "ISO-8859-1";

} // namespace

// What few values carry: kept apart so the values of a large mapping stay small.
struct ValueExtra {
    // Both texts are references held by the value; ValueDestroy drops them and SetExtraText
    // replaces them.
    HSTRING name = nullptr;
    HSTRING description = nullptr;
    // Opaque to the value: it is stored, handed back and passed to userRelease, but not copied by
    // ValueCopy.
    void *userData = nullptr;
    // Called only when both it and userData are set; without it the data stays the caller's to
    // free.
    FNDESTROY userRelease = nullptr;
};

// The type field says which content counts. The string and binary fields stay empty for other
// types, because ValueClearContent empties both before a setter stores anything.
struct _VALUE {
    std::atomic<int32_t> refCount{1};
    // Zero means that no content was ever set; queries that need content refuse it, and copying it
    // succeeds without touching the destination's content.
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    // The declared width, 0 to 64 through ValueSetBitLength. The number setters do not reset it,
    // so it survives a change of content until somebody sets it again.
    int32_t bitLength = 0;
    // The byte order a number was decoded from bytes in; 0 for a number set
    // otherwise.  Write-back uses it where the element's order was dynamic.
    ENDIAN_TYPE byteOrder = ENDIAN_UNDEFINED;
    // The string holds only the beginning of a longer text.
    bool textCut = false;
    // Number and boolean content; the string and binary content live beside it.
    union {
        uint8_t boolean;
        uint64_t u;
        int64_t s;
        double f;
    } number{};
    // A reference owned by the value. Null together with VALUE_STRING is allowed and reads as
    // empty text.
    HSTRING string = nullptr;
    // Binary content: up to 8 bytes in place, more on the heap.
    union {
        uint8_t *heap;
        uint8_t bytes[8];
    } binary{};
    // Besides the length, this decides which member of the binary union is live, so it must change
    // together with the storage.
    uint64_t binarySize = 0;
    // Stays null until a name, description or user data is first set; the packing functions rely
    // on null to know that nothing extra would be lost.
    ValueExtra *extra = nullptr;

    // The size picks the union member: 8 bytes are read in place, 9 through the heap pointer.
    const uint8_t *BinaryData() const { return binarySize <= sizeof binary.bytes ? binary.bytes : binary.heap; }
    uint8_t *BinaryData() { return binarySize <= sizeof binary.bytes ? binary.bytes : binary.heap; }
    void ClearBinary()
    {
        // The test must use the old size, so it comes before the reset below; freeing in-place
        // bytes as a pointer would corrupt the heap.
        if (binarySize > sizeof binary.bytes)
            std::free(binary.heap);
        binary.heap = nullptr;
        binarySize = 0;
    }
    // count zero bytes; false when out of memory
    bool AssignBinary(uint64_t count)
    {
        // Once the old storage is released the value holds an empty binary, and it stays that way
        // if the allocation below fails.
        ClearBinary();
        if (count > sizeof binary.bytes) {
            // On platforms with a narrower size_t a 64-bit count could be truncated to a small
            // block, so such a count is treated as out of memory.
            void *block = count <= SIZE_MAX ? std::calloc(static_cast<size_t>(count), 1) : nullptr;
            if (!block)
                return false;
            binary.heap = static_cast<uint8_t *>(block);
        }
        // Set only after the storage exists, because from here on BinaryData and ClearBinary trust
        // it to choose the union member.
        binarySize = count;
        return true;
    }
    // throws std::bad_alloc
    ValueExtra &Extra()
    {
        // Made on first use, so callers with nothing to store should return before calling this.
        if (!extra)
            extra = new ValueExtra;
        return *extra;
    }
    HSTRING Name() const { return extra ? extra->name : nullptr; }
    HSTRING Description() const { return extra ? extra->description : nullptr; }
};

namespace {

// A value's string content as ISO-8859-1 text (a missing string reads empty).
RC QueryLatin1Text(Value *value, std::string *text)
{
    text->clear();
    if (!value->string)
        return 0;
    const char *bytes = nullptr;
    size_t count = 0;
    RC rc = StringQueryCodepageString(value->string, kLatin1, &bytes, &count);
    if (rc != 0)
        return FAIL(rc);
    // The bytes are copied, so the text stays usable whatever later happens to the string, and
    // c_str() gives the number readers a terminated buffer.
    if (bytes)
        text->assign(bytes, count);
    return 0;
}

// Reports trailing characters without failing: "12abc" yields 12 and a trace. The end pointer must
// point into the terminated text itself. Empty text reads as 0 and leaves nothing to report.
void TraceLeftOver(const std::string &text, const char *end)
{
    if (*end != '\0')
        TRACE_ERROR("Not whole string '%s' converted to number", text.c_str());
}

// Saturating decimal reading of a signed 64-bit integer, as strtoll does.
int64_t ReadInteger(const std::string &text, int base, const char **end)
{
    char *stop = nullptr;
    errno = 0;
    long long number = strtoll(text.c_str(), &stop, base);
    if (end)
        *end = stop;
    return static_cast<int64_t>(number);
}

double ReadFloat(const std::string &text, const char **end)
{
    char *stop = nullptr;
    double number = CNumberRead(text.c_str(), &stop);
    if (end)
        *end = stop;
    return number;
}

// The limits are exact powers of two because INT64_MAX and UINT64_MAX have no exact double; the
// upper bounds are therefore compared with "less than".
const double kTwoTo63 = 9223372036854775808.0;
const double kTwoTo64 = 18446744073709551616.0;

// Doubles convert by an explicit rule so that NaN and out-of-range values
// never reach an undefined conversion.
uint64_t FloatToUnsigned(double f)
{
    // The fraction is dropped, so 3.9 gives 3.
    if (f >= 0.0 && f < kTwoTo64)
        return static_cast<uint64_t>(f);
    // Negative numbers go through the signed type and keep their two's complement pattern: -1.5
    // becomes -1, which is 0xFFFFFFFFFFFFFFFF.
    if (f < 0.0 && f > -kTwoTo63)
        return static_cast<uint64_t>(static_cast<int64_t>(f));
    // NaN fails both tests above and lands here, like infinities and numbers out of range.
    return UINT64_C(0x8000000000000000);
}

// NaN and everything outside the range give INT64_MIN, on the positive side too. IntegerPart
// follows a different rule for changing a value's form: it saturates by sign and maps NaN to 0.
int64_t FloatToSigned(double f)
{
    if (f >= -kTwoTo63 && f < kTwoTo63)
        return static_cast<int64_t>(f);
    return INT64_MIN;
}

// Empties the slot even when StringDestroy fails, so a second attempt cannot destroy the same
// string twice. An empty slot counts as success.
RC ReleaseString(HSTRING *slot, const char *what)
{
    RC rc = 0;
    if (*slot) {
        rc = StringDestroy(*slot);
        if (rc != 0)
            REPORT_DESTROY(what, "StringDestroy");
        *slot = nullptr;
    }
    return rc;
}

// Resets what belonged to the previous content. A byte order or cut mark for the new content must
// therefore be set after this call, as ValueSetNumberFromData and ValueCopy do.
void SetType(Value *value, VALUE_TYPE type)
{
    value->type = type;
    value->byteOrder = ENDIAN_UNDEFINED;
    value->textCut = false;
}

int CompareUnsigned(uint64_t a, uint64_t b) { return a > b ? 1 : (a < b ? -1 : 0); }

// With a NaN on either side both tests fail and the result is 0.
int CompareFloat(double a, double b)
{
    if (a > b)
        return 1;
    if (a < b)
        return -1;
    return 0;
}

bool IsInteger(VALUE_TYPE type) { return type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED; }

// Call only for the two integer types. Magnitudes beyond 2^53 may be rounded, so neighbouring
// large integers can compare equal to the same float.
double IntegerToDouble(Value *value)
{
    return value->type == VALUE_NUMBER_UNSIGNED ? static_cast<double>(value->number.u)
                                                : static_cast<double>(value->number.s);
}

// Right-shifting a byte buffer into a new one: the bits that start `bitOffset`
// bits into `data`, `bitCount` of them, left-aligned.
void CopyBits(uint8_t *out, uint64_t outBytes, const uint8_t *data, uint64_t bitCount, uint32_t bitOffset)
{
    // For 10 bits at offset 3, first is 0, shift is 3 and last is (3 + 10 - 1) / 8 = 1. The output
    // is 2 bytes, each joined from the low bits of one source byte and the high bits of the next.
    const uint64_t first = bitOffset / 8;
    const unsigned shift = bitOffset % 8;
    const uint64_t last = (bitOffset + bitCount - 1) / 8; // last source byte touched
    if (shift == 0) {
        memcpy(out, data + first, outBytes);
    } else {
        for (uint64_t k = 0; k < outBytes; ++k) {
            uint8_t high = static_cast<uint8_t>(data[first + k] << shift);
            // The next source byte is read only if the field reaches it: 4 bits at offset 4 end in
            // byte 0, so byte 1, which may lie past the buffer, is not touched.
            uint8_t low = first + k + 1 <= last ? static_cast<uint8_t>(data[first + k + 1] >> (8 - shift)) : 0;
            out[k] = high | low;
        }
    }
    // Clears the bits behind the field: 10 bits leave 2 in the last byte, so the mask is 0xFF <<
    // 6, that is 0xC0.
    if (bitCount % 8 != 0)
        out[outBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - bitCount % 8));
}

// A range that the array does not hold is refused before any buffer is made
// for it: its length may come from a file or a grammar.
RC CheckByteRange(ByteArray *array, uint64_t pos, uint64_t len)
{
    BYTEARRAYLENGTH size = 0;
    RC rc = ByteArrayQueryLength(array, &size);
    if (rc != 0)
        return FAIL(rc);
    // Testing the length first keeps size - len from wrapping, and no sum can overflow. With 10
    // bytes and a length of 4, position 6 passes and 7 is refused.
    if (len > size || pos > size - len)
        return FAIL(RC_INVALID_PARAMETER);
    return 0;
}

RC WriteBuffer(ByteArray *array, BYTEARRAYRANGE range, const std::vector<uint8_t> &bytes, bool bits)
{
    // A borrowing view of the bytes in the byte array's buffer shape.
    GROW_ARRAY64 buffer = {bytes.size(), bytes.size(), 1, GROW_ARRAY_STEP, const_cast<uint8_t *>(bytes.data()),
                           nullptr};
    // The range counts bits in the first case and bytes in the second. The view owns nothing, so
    // the vector must live until the call returns.
    RC rc = bits ? ByteArrayWriteBits(array, &range, &buffer) : ByteArrayWrite(array, &range, &buffer);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The bytes a value writes into `size` bytes: a binary value's first bytes,
// a number encoded in the byte order.
RC EncodeValue(Value *value, std::vector<uint8_t> *bytes, uint64_t size, ENDIAN_TYPE endian)
{
    try {
        // Starting from zeros gives a binary value shorter than the target its trailing zero
        // bytes.
        bytes->assign(size, 0);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    if (value->type == VALUE_BINARY) {
        // A longer binary is cut to the target and a shorter one is padded: 3 bytes written into 5
        // leave the last 2 zero.
        uint64_t n = std::min<uint64_t>(size, value->binarySize);
        if (n)
            memcpy(bytes->data(), value->BinaryData(), n);
        return 0;
    }
    // Types other than binary and the three number types are refused in this call, so booleans and
    // strings cannot be written.
    RC rc = ValueQueryNumberData(value, bytes->data(), size, endian);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// A string value's number, as far as its text reads as a decimal one.
RC IntegerFromText(Value *value, int64_t *number)
{
    std::string text;
    RC rc = QueryLatin1Text(value, &text);
    if (rc != 0)
        return FAIL(rc);
    const char *end = nullptr;
    *number = ReadInteger(text, 10, &end);
    // Base 10 does not accept a hexadecimal prefix: "0x1F" reads as 0 and "x1F" is reported as
    // left over.
    TraceLeftOver(text, end);
    return 0;
}

// A reference to text, or null for no text.
RC HoldString(HSTRING text, HSTRING *held)
{
    *held = nullptr;
    if (!text)
        return 0;
    RC rc = StringCreateReference(held, text);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Holds a reference to text in one of the value's rarely set texts.
RC SetExtraText(Value *value, HSTRING ValueExtra::*field, HSTRING text, const char *what)
{
    // The new reference is taken before the old text is released, so setting a value's current
    // name again does not lose it.
    HSTRING held = nullptr;
    RC rc = HoldString(text, &held);
    if (rc != 0)
        return rc;
    // Clearing a text that was never set must not allocate a record just to hold null.
    if (!held && !value->extra)
        return 0;
    try {
        ValueExtra &extra = value->Extra();
        ReleaseString(&(extra.*field), what);
        extra.*field = held;
    } catch (const std::bad_alloc &) {
        // Extra() throws only when no record existed, and then held cannot be null because of the
        // test above, so there is a reference to give back.
        StringDestroy(held);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

// A large mapping makes a value per element, millions of them: they come
// from a pool of huge-page blocks rather than the general heap (see
// blockmemory.h).  Never destroyed: values may outlive every other static
// object.
blockmemory::CellPool<Value> &Pool()
{
    // A local static is initialised once even if several threads arrive here together.
    static auto *pool = new blockmemory::CellPool<Value>;
    return *pool;
}

// The mapper makes and drops a value for every element it reads: one cell
// kept per thread spares those pairs the pool's lock.  It goes back to the
// pool when the thread ends.
struct CellCache {
    void *cell = nullptr;
    bool gone = false; // values freed later in the thread's exit go straight to the pool
    ~CellCache()
    {
        if (cell)
            Pool().Give(cell);
        cell = nullptr;
        gone = true;
    }
};
thread_local CellCache tCellCache;

// Empties the thread's slot before reusing its cell, so one cell cannot serve two values.
// Otherwise the shared pool supplies one. Null means out of memory. The cell holds no live object,
// hence the placement new.
Value *NewValue()
{
    void *cell = tCellCache.cell;
    if (cell)
        tCellCache.cell = nullptr;
    else
        cell = Pool().Take();
    return cell ? new (cell) Value() : nullptr;
}

// Returns only the cell. Strings, heap bytes and the extra record must already be released, since
// the destructor frees none of them.
void DeleteValue(Value *value)
{
    value->~Value();
    // The thread that drops the value keeps the cell, even if another thread made it. With the
    // slot taken, or after the cache was destroyed, the cell goes to the pool.
    if (!tCellCache.cell && !tCellCache.gone)
        tCellCache.cell = value;
    else
        Pool().Give(value);
}

} // namespace

RC ValueCreate(Value **value)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    Value *created = NewValue();
    if (!created)
        return FAIL(RC_OUT_OF_MEMORY);
    *value = created;
    return 0;
}

// The output is written only on success; a copy that fails halfway is destroyed here.
RC ValueCreateCopy(Value **value, Value *source)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    Value *created = nullptr;
    RC rc = ValueCreate(&created);
    if (rc != 0)
        return FAIL(rc);
    rc = ValueCopy(created, source);
    if (rc != 0) {
        REPORT_RC(rc);
        ValueDestroy(created);
        return rc;
    }
    *value = created;
    return 0;
}

// Hands out the same record, not a copy: a change through one reference is seen through all. Each
// reference needs its own ValueDestroy.
RC ValueCreateReference(Value **out, Value *value)
{
    if (!out || !value)
        return FAIL(RC_INVALID_PARAMETER);
    // Relaxed order is enough because the caller already holds a reference, so the record cannot
    // disappear meanwhile.
    value->refCount.fetch_add(1, std::memory_order_relaxed);
    *out = value;
    return 0;
}

RC ValueDestroy(Value *value)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    // The release half publishes this thread's writes, and the acquire half lets the last owner
    // see them before it tears the record down.
    if (value->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return 0;
    ValueExtra *extra = value->extra;
    if (extra) {
        ReleaseString(&extra->name, "name");
        ReleaseString(&extra->description, "description");
    }
    RC rc = ValueClearContent(value);
    // User data is released only after the content was cleared without error; its pointer is
    // nulled on success so that it is not released again.
    if (rc == 0 && extra && extra->userRelease && extra->userData) {
        rc = extra->userRelease(extra->userData);
        if (rc == 0)
            extra->userData = nullptr;
    }
    // The count goes back to 1 so that ValueDestroy can be called again. Name, description and
    // binary content are already gone by then, but the extra record still holds user data that was
    // not released.
    if (rc != 0) {
        // The record stays allocated, as the callers expect.
        value->refCount.store(1);
        return FAIL(rc);
    }
    delete extra;
    DeleteValue(value);
    return 0;
}

// Gives ValueDestroy the void pointer signature that generic release callbacks need.
RC ValueDestroyCallback(void *value) { return ValueDestroy(static_cast<Value *>(value)); }

// Lends the value's own reference, or null if there is no name. A caller that wants to keep it
// beyond the next change of the name must take a reference.
RC ValueQueryName(Value *value, HSTRING *name)
{
    if (!value || !name)
        return FAIL(RC_INVALID_PARAMETER);
    *name = value->Name();
    return 0;
}

// Shares the string by reference instead of copying its text; null removes the name.
RC ValueSetName(Value *value, HSTRING name)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    return SetExtraText(value, &ValueExtra::name, name, "name");
}

RC ValueQueryDescription(Value *value, HSTRING *description)
{
    if (!value || !description)
        return FAIL(RC_INVALID_PARAMETER);
    *description = value->Description();
    return 0;
}

RC ValueSetDescription(Value *value, HSTRING description)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    return SetExtraText(value, &ValueExtra::description, description, "description");
}

// Releases the user data held so far, then stores the new pair. If the call fails, the new data
// was not taken over and still belongs to the caller.
RC ValueSetUserData(Value *value, void *userData, FNDESTROY release)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    ValueExtra *extra = value->extra;
    if (extra && extra->userRelease && extra->userData) {
        RC rc = extra->userRelease(extra->userData);
        // Nulled before the result is checked, so data whose release failed is not released a
        // second time by ValueDestroy.
        extra->userData = nullptr;
        if (rc != 0)
            return FAIL(rc);
    }
    // Nothing held and nothing to store: returning here avoids allocating an extra record.
    if (!userData && !release && !extra)
        return 0;
    try {
        ValueExtra &held = value->Extra();
        held.userData = userData;
        held.userRelease = release;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

RC ValueQueryUserData(Value *value, void **userData)
{
    if (!value || !userData)
        return FAIL(RC_INVALID_PARAMETER);
    *userData = value->extra ? value->extra->userData : nullptr;
    return 0;
}

RC ValueQueryType(Value *value, VALUE_TYPE *type)
{
    if (!value || !type)
        return FAIL(RC_INVALID_PARAMETER);
    *type = value->type;
    return 0;
}

RC ValueQueryBitLength(Value *value, int32_t *bits)
{
    if (!value || !bits)
        return FAIL(RC_INVALID_PARAMETER);
    *bits = value->bitLength;
    return 0;
}

// Numbers are true unless zero, NaN included. A string is read as a floating-point number first,
// so "0.5" is true. Binary and unset values are refused.
RC ValueQueryBoolean(Value *value, bool *result)
{
    if (!value || !result)
        return FAIL(RC_INVALID_PARAMETER);
    switch (value->type) {
    case VALUE_BOOLEAN:
        *result = value->number.boolean != 0;
        return 0;
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
        *result = value->number.u != 0;
        return 0;
    case VALUE_NUMBER_FLOAT:
        *result = value->number.f != 0.0 || std::isnan(value->number.f);
        return 0;
    case VALUE_STRING: {
        std::string text;
        RC rc = QueryLatin1Text(value, &text);
        if (rc != 0)
            return FAIL(rc);
        const char *end = nullptr;
        double number = ReadFloat(text, &end);
        TraceLeftOver(text, end);
        *result = number != 0.0;
        return 0;
    }
    default:
        return FAIL(RC_INVALID_CONTEXT);
    }
}

// Reads without changing the value's type. A string passes through the signed reader, and a float
// through FloatToUnsigned.
RC ValueQueryNumberUnsigned(Value *value, uint64_t *number)
{
    if (!value || !number)
        return FAIL(RC_INVALID_PARAMETER);
    switch (value->type) {
    case VALUE_BOOLEAN:
        *number = value->number.boolean ? 1 : 0;
        return 0;
    // Both integer types share 64 bits, so a signed -1 is returned as 0xFFFFFFFFFFFFFFFF instead
    // of being refused.
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
        *number = value->number.u;
        return 0;
    case VALUE_NUMBER_FLOAT:
        *number = FloatToUnsigned(value->number.f);
        return 0;
    case VALUE_STRING: {
        int64_t read = 0;
        RC rc = IntegerFromText(value, &read);
        if (rc == 0)
            *number = static_cast<uint64_t>(read);
        return rc;
    }
    default:
        return FAIL(RC_INVALID_CONTEXT);
    }
}

// The signed counterpart: an unsigned number with its top bit set comes out negative, and floats
// follow FloatToSigned.
RC ValueQueryNumberSigned(Value *value, int64_t *number)
{
    if (!value || !number)
        return FAIL(RC_INVALID_PARAMETER);
    switch (value->type) {
    case VALUE_BOOLEAN:
        *number = value->number.boolean ? 1 : 0;
        return 0;
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
        *number = value->number.s;
        return 0;
    case VALUE_NUMBER_FLOAT:
        *number = FloatToSigned(value->number.f);
        return 0;
    case VALUE_STRING:
        return IntegerFromText(value, number);
    default:
        return FAIL(RC_INVALID_CONTEXT);
    }
}

namespace {

// A number's 64 bits as a floating-point number, by its type; false for a
// type that is no number.
bool NumberBitsAsFloat(VALUE_TYPE type, uint64_t bits, double *number)
{
    switch (type) {
    case VALUE_NUMBER_UNSIGNED:
        *number = static_cast<double>(bits);
        return true;
    case VALUE_NUMBER_SIGNED:
        *number = static_cast<double>(static_cast<int64_t>(bits));
        return true;
    case VALUE_NUMBER_FLOAT:
        // The bits already are a double here, so they are copied; a cast would convert them as an
        // integer.
        std::memcpy(number, &bits, sizeof *number);
        return true;
    default:
        return false;
    }
}

} // namespace

// Reads a packed number without building a value, through the same bit conversion as
// ValueQueryNumberFloat, so both give the same result for the same type and bits.
RC ValuePackedNumberQueryFloat(const VALUE_PACKED_NUMBER *packed, double *number)
{
    if (!packed || !number || packed->bitLength > 64)
        return FAIL(RC_INVALID_PARAMETER);
    if (!NumberBitsAsFloat(static_cast<VALUE_TYPE>(packed->type), packed->bits, number))
        return FAIL(RC_INVALID_CONTEXT);
    return 0;
}

RC ValueQueryNumberFloat(Value *value, double *number)
{
    if (!value || !number)
        return FAIL(RC_INVALID_PARAMETER);
    switch (value->type) {
    case VALUE_BOOLEAN:
        *number = value->number.boolean ? 1.0 : 0.0;
        return 0;
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
    case VALUE_NUMBER_FLOAT:
        // Passing the unsigned member hands over the raw 64 bits whichever member was stored; the
        // result needs no check because these three cases are the ones the helper accepts.
        NumberBitsAsFloat(value->type, value->number.u, number);
        return 0;
    case VALUE_STRING: {
        std::string text;
        RC rc = QueryLatin1Text(value, &text);
        if (rc != 0)
            return FAIL(rc);
        const char *end = nullptr;
        *number = ReadFloat(text, &end);
        TraceLeftOver(text, end);
        return 0;
    }
    default:
        return FAIL(RC_INVALID_CONTEXT);
    }
}

// Lends the string without adding a reference. It can be null for a string value, so callers must
// handle success with no string.
RC ValueQueryString(Value *value, HSTRING *text)
{
    if (!value || !text || value->type != VALUE_STRING)
        return FAIL(RC_INVALID_PARAMETER);
    *text = value->string;
    return 0;
}

// The pointer leads into the value, for up to 8 bytes into the record itself, so it ends with the
// next content change or the last ValueDestroy. Empty content gives null and 0.
RC ValueQueryBinary(Value *value, const uint8_t **bytes, uint64_t *count)
{
    if (!value || !bytes || !count || value->type != VALUE_BINARY)
        return FAIL(RC_INVALID_PARAMETER);
    *bytes = value->binarySize ? value->BinaryData() : nullptr;
    *count = value->binarySize;
    return 0;
}

// Encodes by the stored type, without converting between types; booleans, strings and binary
// content are refused.
RC ValueQueryNumberData(Value *value, uint8_t *data, uint64_t size, ENDIAN_TYPE endian)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc;
    switch (value->type) {
    case VALUE_NUMBER_FLOAT:
        rc = QueryDataFromDouble(data, size, value->number.f, endian);
        break;
    case VALUE_NUMBER_SIGNED:
        rc = QueryDataFromSignedInt(data, size, value->number.s, endian);
        break;
    case VALUE_NUMBER_UNSIGNED:
        rc = QueryDataFromUnsignedInt(data, size, value->number.u, endian);
        break;
    default:
        return FAIL(RC_INVALID_PARAMETER);
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Output longer than the buffer is cut rather than reported. Values that are not numbers return
// success and leave the buffer untouched, so callers should initialise it.
RC ValueFormatNumber(Value *value, char *buffer, uint64_t size, NUMBER_DISPLAY_TYPE display)
{
    if (!value || (!buffer && size > 0))
        return FAIL(RC_INVALID_PARAMETER);
    const size_t limit = static_cast<size_t>(size);
    const int kind = static_cast<int>(display);
    switch (value->type) {
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED: {
        const bool isSigned = value->type == VALUE_NUMBER_SIGNED;
        const unsigned long long pattern = value->number.u;
        switch (kind) {
        // Zero, meaning no display chosen, counts as decimal for integers; the float branch below
        // does not accept it except for very small numbers.
        case 0:
        case NUMBER_DISPLAY_DECIMAL:
            if (isSigned)
                snprintf(buffer, limit, "%lld", static_cast<long long>(value->number.s));
            else
                snprintf(buffer, limit, "%llu", pattern);
            return 0;
        // Hex and octal show the stored pattern, so a signed -1 prints as 0xFFFFFFFFFFFFFFFF.
        // Octal carries a trailing "o": 8 prints as 10o.
        case NUMBER_DISPLAY_HEX:
            snprintf(buffer, limit, "0x%llX", pattern);
            return 0;
        case NUMBER_DISPLAY_OCTAL:
            snprintf(buffer, limit, "%lloo", pattern);
            return 0;
        case NUMBER_DISPLAY_BINARY: {
            // Digits are built in a buffer of full width, then cut to the caller's.
            char digits[72] = {0};
            // The only display that depends on bitLength, so the width should be set before binary
            // digits are asked for.
            RC rc = FormatBinary(digits, sizeof digits, value->bitLength, value->number.s);
            if (rc != 0)
                return FAIL(rc);
            snprintf(buffer, limit, "%s", digits);
            return 0;
        }
        default:
            return FAIL(RC_INVALID_PARAMETER);
        }
    }
    case VALUE_NUMBER_FLOAT: {
        const double f = value->number.f;
        // %f keeps six decimals, so 0.00000123 would shrink to 0.000001. Such numbers switch to
        // the exponent form before the display is looked at, whichever one was requested.
        if (f != 0.0 && f > -0.00001 && f < 0.00001) {
            CNumberFormat(buffer, limit, "%e", f);
            return 0;
        }
        switch (kind) {
        case NUMBER_DISPLAY_DECIMAL:
        case NUMBER_DISPLAY_OCTAL:
        case NUMBER_DISPLAY_BINARY:
            CNumberFormat(buffer, limit, "%f", f);
            return 0;
        case NUMBER_DISPLAY_EXPONENT:
            CNumberFormat(buffer, limit, "%e", f);
            return 0;
        case NUMBER_DISPLAY_HEX:
            CNumberFormat(buffer, limit, "%a", f);
            return 0;
        default:
            return FAIL(RC_INVALID_PARAMETER);
        }
    }
    default:
        return 0;
    }
}

// Replaces the target's text with a readable form. Bytes become two upper-case hex digits each, so
// 0x0A 0xFF gives "0AFF"; the display matters for numbers only.
RC ValueQueryStringRepresentation(Value *value, HSTRING target, NUMBER_DISPLAY_TYPE display)
{
    if (!value || !target)
        return FAIL(RC_INVALID_PARAMETER);
    std::string text;
    switch (static_cast<int>(value->type)) {
    case VALUE_BINARY: {
        static const char digits[] = "0123456789ABCDEF";
        try {
            // Reserving up front turns an impossible length into an error code before any digit is
            // appended.
            text.reserve(value->binarySize * 2);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        } catch (const std::length_error &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        const uint8_t *data = value->BinaryData();
        for (uint64_t i = 0; i < value->binarySize; i++) {
            uint8_t byte = data[i];
            text.push_back(digits[byte >> 4]);
            text.push_back(digits[byte & 0x0F]);
        }
        break;
    }
    case VALUE_BOOLEAN: {
        bool flag = false;
        RC rc = ValueQueryBoolean(value, &flag);
        if (rc != 0)
            return FAIL(rc);
        text = flag ? "true" : "false";
        break;
    }
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
    case VALUE_NUMBER_FLOAT: {
        char buffer[256] = {0};
        RC rc = ValueFormatNumber(value, buffer, sizeof buffer, display);
        if (rc != 0)
            return FAIL(rc);
        text = buffer;
        break;
    }
    case VALUE_STRING: {
        // Success without a write: the target keeps whatever text it had. Types 0 and unknown
        // behave the same way.
        if (!value->string)
            return 0;
        RC rc = StringCopy(target, value->string);
        if (rc != 0)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    case 0:
        TRACE_ERROR("Value type '%d' not implemented", static_cast<int>(value->type));
        return 0;
    default:
        return 0;
    }
    RC rc = StringSetCodepageStringWithLength(target, kLatin1, text.data(), text.size());
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Like the number setters, it goes on even if releasing the old string fails, because the slot is
// emptied in any case.
RC ValueSetBoolean(Value *value, bool flag)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    ValueClearContent(value);
    SetType(value, VALUE_BOOLEAN);
    // Zeroes all eight bytes first, since the boolean occupies only one and the rest would keep
    // bits of an earlier number.
    value->number.u = 0;
    value->number.boolean = flag ? 1 : 0;
    return 0;
}

// Forgets the byte order and keeps bitLength; a caller that knows the new width sets it with
// ValueSetBitLength.
RC ValueSetNumberUnsigned(Value *value, uint64_t number)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    ValueClearContent(value);
    SetType(value, VALUE_NUMBER_UNSIGNED);
    value->number.u = number;
    return 0;
}

RC ValueSetNumberSigned(Value *value, int64_t number)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    ValueClearContent(value);
    SetType(value, VALUE_NUMBER_SIGNED);
    value->number.s = number;
    return 0;
}

RC ValueSetNumberFloat(Value *value, double number)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    ValueClearContent(value);
    SetType(value, VALUE_NUMBER_FLOAT);
    value->number.f = number;
    return 0;
}

// Records the width without masking the number or checking that it fits.
RC ValueSetBitLength(Value *value, int32_t bits)
{
    if (!value || bits < 0 || bits > 64)
        return FAIL(RC_INVALID_PARAMETER);
    value->bitLength = bits;
    return 0;
}

// Takes its own reference before the old content is cleared, so passing the string the value
// already holds works. Null makes an empty string value.
RC ValueSetString(Value *value, HSTRING text)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRING held = nullptr;
    RC rc = HoldString(text, &held);
    if (rc != 0)
        return rc;
    // Ownership of the reference passes to the value only on success; on failure it is dropped
    // here.
    rc = ValueSetStringRef(value, held);
    if (rc != 0) {
        REPORT_RC(rc);
        if (held)
            StringDestroy(held);
    }
    return rc;
}

// Takes over the caller's reference instead of adding one. After an error the caller still owns
// it.
RC ValueSetStringRef(Value *value, HSTRING text)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = ValueClearContent(value);
    if (rc != 0)
        return FAIL(rc);
    SetType(value, VALUE_STRING);
    value->string = text;
    return 0;
}

// Copies bitCount bits that start bitOffset bits into the data, left-aligned. The old content is
// released before the copy, so the data must not point into this value's own bytes.
RC ValueSetBinary(Value *value, const uint8_t *data, uint64_t bitCount, uint32_t bitOffset)
{
    if (!value || (!data && bitCount > 0))
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = ValueClearContent(value);
    if (rc != 0)
        return FAIL(rc);
    SetType(value, VALUE_BINARY);
    if (bitCount == 0)
        return 0;
    // Rounds up without adding to bitCount, which could overflow: 13 bits give 1 + 1 = 2 bytes.
    const uint64_t count = bitCount / 8 + (bitCount % 8 != 0 ? 1 : 0);
    if (!value->AssignBinary(count))
        return FAIL(RC_OUT_OF_MEMORY);
    CopyBits(value->BinaryData(), count, data, bitCount, bitOffset);
    return 0;
}

// Decodes into a local first, so bytes that cannot be decoded leave the old content in place. The
// size is in bytes and must not be 0.
RC ValueSetNumberFromData(Value *value, const uint8_t *data, uint64_t size, bool isFloat, ENDIAN_TYPE endian,
                          SIGNED_TYPE signedType)
{
    if (!value || size == 0)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc;
    if (isFloat) {
        double number = 0;
        rc = QueryDoubleFromData(&number, data, size, endian);
        if (rc == 0)
            rc = ValueSetNumberFloat(value, number);
    } else if (signedType == SIGNED_TYPE_SIGNED) {
        int64_t number = 0;
        rc = QuerySignedIntFromData(&number, data, size, endian);
        if (rc == 0)
            rc = ValueSetNumberSigned(value, number);
    } else {
        uint64_t number = 0;
        rc = QueryUnsignedIntFromData(&number, data, size, endian);
        if (rc == 0)
            rc = ValueSetNumberUnsigned(value, number);
    }
    // Must follow the setter, whose SetType call resets the order. Anything but big endian is
    // recorded as little.
    if (rc == 0)
        value->byteOrder = endian == ENDIAN_BIG ? ENDIAN_BIG : ENDIAN_LITTLE;
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Takes its width in bits. Whole bytes and unsigned or float data are read by byte count; only a
// signed number with a partial byte needs the bit reader.
RC ValueSetNumberFromDataBits(Value *value, const uint8_t *data, uint64_t bitCount, bool isFloat, ENDIAN_TYPE endian,
                              SIGNED_TYPE signedType)
{
    if (!value || bitCount == 0)
        return FAIL(RC_INVALID_PARAMETER);
    // 13 bits are read as 2 bytes, 16 bits also as 2.
    const uint64_t rounded = bitCount / 8 + (bitCount % 8 != 0 ? 1 : 0);
    RC rc;
    if (isFloat || signedType == SIGNED_TYPE_UNSIGNED) {
        rc = ValueSetNumberFromData(value, data, rounded, isFloat, endian, signedType);
    } else if (bitCount % 8 == 0) {
        rc = ValueSetNumberFromData(value, data, bitCount / 8, isFloat, endian, signedType);
    } else if (signedType == SIGNED_TYPE_SIGNED) {
        int64_t number = 0;
        rc = QuerySignedIntFromDataBits(&number, data, bitCount, endian);
        if (rc == 0)
            rc = ValueSetNumberSigned(value, number);
    } else {
        uint64_t number = 0;
        rc = QueryUnsignedIntFromData(&number, data, bitCount / 8 + 1, endian);
        if (rc == 0)
            rc = ValueSetNumberUnsigned(value, number);
    }
    if (rc == 0)
        value->byteOrder = endian == ENDIAN_BIG ? ENDIAN_BIG : ENDIAN_LITTLE;
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Parses text by the display it was written in. Unlike the queries on string values, it accepts
// trailing characters without a trace.
RC ValueSetNumberFromString(Value *value, HSTRING text, bool isFloat, SIGNED_TYPE signedType,
                            NUMBER_DISPLAY_TYPE display)
{
    if (!value || !text)
        return FAIL(RC_INVALID_PARAMETER);
    const char *bytes = nullptr;
    size_t count = 0;
    RC rc = StringQueryCodepageString(text, kLatin1, &bytes, &count);
    if (rc != 0)
        return FAIL(rc);
    std::string latin1 = bytes ? std::string(bytes, count) : std::string();
    if (isFloat)
        return ValueSetNumberFloat(value, ReadFloat(latin1, nullptr));
    int base = 0;
    // With the 0x prefix the base stays 0 and strtoll detects hexadecimal itself, so "0x1F" gives
    // 31 even under a decimal display. Without it the display decides: "101" gives 5 in binary and
    // 101 in decimal.
    if (latin1.compare(0, 2, "0x") != 0) {
        switch (static_cast<int>(display)) {
        case NUMBER_DISPLAY_DECIMAL:
        case NUMBER_DISPLAY_EXPONENT:
            base = 10;
            break;
        case NUMBER_DISPLAY_HEX:
            base = 16;
            break;
        case NUMBER_DISPLAY_OCTAL:
            base = 8;
            break;
        case NUMBER_DISPLAY_BINARY:
            base = 2;
            break;
        default:
            // Base 0 lets the text choose, so a leading zero means octal: "010" gives 8.
            base = 0;
            break;
        }
    }
    int64_t number = ReadInteger(latin1, base, nullptr);
    if (signedType == SIGNED_TYPE_SIGNED)
        return ValueSetNumberSigned(value, number);
    return ValueSetNumberUnsigned(value, static_cast<uint64_t>(number));
}

// Releases the bytes and the string but leaves type, number, bitLength and byteOrder as they were.
// A string value cleared this way stays a string and reads as empty.
RC ValueClearContent(Value *value)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    value->ClearBinary();
    value->textCut = false;
    RC rc = ReleaseString(&value->string, "string");
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Packs a number only if the small record can carry everything the value holds. False is no error:
// it tells the caller to keep the full value.
bool ValuePackNumber(Value *value, VALUE_PACKED_NUMBER *packed)
{
    if (!value || !packed || value->extra || value->string || value->binarySize || value->textCut)
        return false;
    if (value->type != VALUE_NUMBER_UNSIGNED && value->type != VALUE_NUMBER_SIGNED && value->type != VALUE_NUMBER_FLOAT)
        return false;
    // Guards the narrowing to one byte each below.
    if (value->bitLength < 0 || value->bitLength > 64 || static_cast<unsigned>(value->byteOrder) > 255)
        return false;
    packed->bits = value->number.u;
    packed->type = static_cast<uint8_t>(value->type);
    packed->bitLength = static_cast<uint8_t>(value->bitLength);
    packed->byteOrder = static_cast<uint8_t>(value->byteOrder);
    return true;
}

// Gives the packed form directly from bytes, without a value in between. Its case selection must
// stay in step with the two setters named below, or the same bytes would decode differently.
RC ValuePackNumberFromDataBits(VALUE_PACKED_NUMBER *packed, const uint8_t *data, uint64_t bitCount, bool isFloat,
                               ENDIAN_TYPE endian, SIGNED_TYPE signedType)
{
    // The record has 64 bits of room, so wider fields are refused before decoding.
    if (!packed || bitCount == 0 || bitCount > 64)
        return FAIL(RC_INVALID_PARAMETER);
    // the choices of ValueSetNumberFromDataBits and ValueSetNumberFromData
    const uint64_t rounded = bitCount / 8 + (bitCount % 8 != 0 ? 1 : 0);
    RC rc;
    VALUE_TYPE type;
    uint64_t bits = 0;
    if (isFloat) {
        double number = 0;
        rc = QueryDoubleFromData(&number, data, rounded, endian);
        // Keeps the double's exact bits, the form that NumberBitsAsFloat and ValueSetPackedNumber
        // expect for this type.
        std::memcpy(&bits, &number, sizeof bits);
        type = VALUE_NUMBER_FLOAT;
    } else if (signedType == SIGNED_TYPE_SIGNED) {
        int64_t number = 0;
        rc = bitCount % 8 == 0 ? QuerySignedIntFromData(&number, data, bitCount / 8, endian)
                               : QuerySignedIntFromDataBits(&number, data, bitCount, endian);
        bits = static_cast<uint64_t>(number);
        type = VALUE_NUMBER_SIGNED;
    } else {
        uint64_t count = signedType == SIGNED_TYPE_UNSIGNED || bitCount % 8 == 0 ? rounded : bitCount / 8 + 1;
        rc = QueryUnsignedIntFromData(&bits, data, count, endian);
        type = VALUE_NUMBER_UNSIGNED;
    }
    if (rc != 0)
        return FAIL(rc);
    packed->bits = bits;
    packed->type = static_cast<uint8_t>(type);
    // The width is stored here, whereas ValueSetNumberFromDataBits leaves it to a separate
    // ValueSetBitLength call.
    packed->bitLength = static_cast<uint8_t>(bitCount);
    packed->byteOrder = static_cast<uint8_t>(endian == ENDIAN_BIG ? ENDIAN_BIG : ENDIAN_LITTLE);
    return 0;
}

// True only if the bytes alone describe the value. Number bits, a width or a byte order left from
// earlier content also make it false, since ValueClearContent does not reset them. The pointer is
// lent, and is not null even when the count is 0.
bool ValueQueryPlainBinary(Value *value, const uint8_t **bytes, uint64_t *count)
{
    if (!value || !bytes || !count || value->type != VALUE_BINARY || value->extra || value->string || value->textCut ||
        value->bitLength != 0 || value->byteOrder != ENDIAN_UNDEFINED || value->number.u != 0)
        return false;
    *bytes = value->BinaryData();
    *count = value->binarySize;
    return true;
}

// The inverse of ValuePackNumber: restores type, bits, width and byte order. Name, description and
// user data of the value stay as they are.
RC ValueSetPackedNumber(Value *value, const VALUE_PACKED_NUMBER *packed)
{
    if (!value || !packed || packed->bitLength > 64)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = ValueClearContent(value);
    if (rc != 0)
        return FAIL(rc);
    // SetType is not needed: the byte order is restored below and ValueClearContent has already
    // reset the cut mark.
    value->type = static_cast<VALUE_TYPE>(packed->type);
    value->number.u = packed->bits;
    value->bitLength = packed->bitLength;
    value->byteOrder = static_cast<ENDIAN_TYPE>(packed->byteOrder);
    return 0;
}

// Copies texts into strings of their own, so the two values share none. User data stays with the
// source, and a name or description the source lacks does not clear the destination's.
RC ValueCopy(Value *destination, Value *source)
{
    if (!destination || !source)
        return FAIL(RC_INVALID_PARAMETER);
    if (destination == source)
        return 0;
    RC rc;
    if (source->Name()) {
        HSTRING copy = nullptr;
        rc = StringCreateCopy(&copy, source->Name());
        if (rc == 0) {
            rc = ValueSetName(destination, copy);
            // The destination holds its own reference by now, so the one from the copy is dropped
            // whether setting the name succeeded or not.
            StringDestroy(copy);
        }
        if (rc != 0)
            return FAIL(rc);
    }
    if (source->Description()) {
        HSTRING copy = nullptr;
        rc = StringCreateCopy(&copy, source->Description());
        if (rc == 0) {
            rc = ValueSetDescription(destination, copy);
            StringDestroy(copy);
        }
        if (rc != 0)
            return FAIL(rc);
    }
    switch (static_cast<int>(source->type)) {
    case 0:
        return 0;
    case VALUE_BINARY:
        // ValueSetBinary counts in bits, and multiplying a larger size by 8 would overflow.
        if (source->binarySize > UINT64_MAX / 8)
            return FAIL(RC_OUT_OF_MEMORY);
        rc = ValueSetBinary(destination, source->BinaryData(), source->binarySize * 8, 0);
        break;
    case VALUE_BOOLEAN:
        rc = ValueSetBoolean(destination, source->number.boolean != 0);
        break;
    case VALUE_NUMBER_UNSIGNED:
        rc = ValueSetNumberUnsigned(destination, source->number.u);
        // Copied by hand because the number setter leaves the destination's old width in place.
        destination->bitLength = source->bitLength;
        break;
    case VALUE_NUMBER_SIGNED:
        rc = ValueSetNumberSigned(destination, source->number.s);
        destination->bitLength = source->bitLength;
        break;
    case VALUE_NUMBER_FLOAT:
        rc = ValueSetNumberFloat(destination, source->number.f);
        break;
    case VALUE_STRING:
        if (!source->string)
            return 0;
        {
            HSTRING copy = nullptr;
            rc = StringCreateCopy(&copy, source->string);
            if (rc == 0)
                rc = ValueSetStringRef(destination, copy);
        }
        break;
    default:
        TRACE_ERROR("Value type '%d' not implemented", static_cast<int>(source->type));
        return 0;
    }
    // Comes last because the setters above reset both fields through SetType.
    if (rc == 0) {
        destination->byteOrder = source->byteOrder;
        destination->textCut = source->textCut;
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Negative, zero or positive, as sort callbacks expect. Equal types compare by content, numbers of
// different types by number, and other mixtures by type.
int ValueCompare(Value *a, Value *b)
{
    if (a == b)
        return 0;
    // Two nulls were already equal above, so exactly one is null here, and it sorts first.
    if (!a || !b)
        return a ? 1 : -1;
    if (a->type == b->type) {
        switch (a->type) {
        case VALUE_BINARY: {
            if (a->binarySize != b->binarySize) {
                // A shorter binary sorts first whatever its bytes: sizes 3 and 5 give -2. The
                // difference is limited to the int range, because plain narrowing could flip its
                // sign.
                int64_t diff = static_cast<int64_t>(a->binarySize) - static_cast<int64_t>(b->binarySize);
                if (diff > INT32_MAX)
                    return INT32_MAX;
                if (diff < INT32_MIN)
                    return INT32_MIN;
                return static_cast<int>(diff);
            }
            if (a->binarySize == 0)
                return 0;
            return memcmp(a->BinaryData(), b->BinaryData(), a->binarySize);
        }
        case VALUE_BOOLEAN:
            return static_cast<int>(a->number.boolean) - static_cast<int>(b->number.boolean);
        case VALUE_NUMBER_UNSIGNED:
            return CompareUnsigned(a->number.u, b->number.u);
        case VALUE_NUMBER_SIGNED:
            return a->number.s > b->number.s ? 1 : (a->number.s < b->number.s ? -1 : 0);
        case VALUE_NUMBER_FLOAT:
            return CompareFloat(a->number.f, b->number.f);
        case VALUE_STRING:
            return StringCompare(a->string, b->string);
        default:
            TRACE_ERROR("Unexpected type in compare: '%d'", static_cast<int>(a->type));
            return 0;
        }
    }
    if (IsInteger(a->type) && IsInteger(b->type))
        return CompareUnsigned(a->number.u, b->number.u);
    if (IsInteger(a->type) && b->type == VALUE_NUMBER_FLOAT)
        return CompareFloat(IntegerToDouble(a), b->number.f);
    if (a->type == VALUE_NUMBER_FLOAT && IsInteger(b->type))
        return CompareFloat(a->number.f, IntegerToDouble(b));
    // Unrelated types have no common measure, so their type numbers give a fixed order.
    return static_cast<int>(a->type) - static_cast<int>(b->type);
}

namespace {

// The integer part of a float as a 64-bit pattern: saturated at the bounds
// of the signedness, 0 for NaN.
uint64_t IntegerPart(double number, bool isSigned)
{
    if (std::isnan(number))
        return 0;
    const double truncated = std::trunc(number);
    // From 2^63 up only the unsigned form still fits, and the signed cast at the end would be
    // undefined. 1e30 gives UINT64_MAX here and INT64_MAX for a signed target.
    if (!isSigned && truncated >= 9223372036854775808.0)
        return truncated >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(truncated);
    if (truncated >= 9223372036854775808.0)
        return static_cast<uint64_t>(INT64_MAX);
    if (truncated < -9223372036854775808.0)
        return static_cast<uint64_t>(INT64_MIN);
    // A negative number keeps its two's complement pattern even for an unsigned target: -1.5
    // truncates to -1 and gives all ones.
    return static_cast<uint64_t>(static_cast<int64_t>(truncated));
}

} // namespace

// Tells whether ValueSetNumberForm has nothing to do. Null, strings, booleans and binary content
// count as fitting, since they have no number form to change.
bool ValueHasNumberForm(Value *value, bool isFloat, bool isSigned)
{
    if (!value)
        return true;
    if (value->type == VALUE_NUMBER_FLOAT)
        return isFloat;
    // isFloat plays no part for integers: they are checked by signedness alone and are not turned
    // into floats.
    return !IsInteger(value->type) || value->type == (isSigned ? VALUE_NUMBER_SIGNED : VALUE_NUMBER_UNSIGNED);
}

// Changes the type in place. Switching between signed and unsigned keeps the 64 bits, so -1
// becomes UINT64_MAX; a float loses its fraction. The recorded byte order is reset and bitLength
// stays.
RC ValueSetNumberForm(Value *value, bool isFloat, bool isSigned)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    if (ValueHasNumberForm(value, isFloat, isSigned))
        return RC_SUCCESS;
    // Computed before SetType, because the old type decides how the stored bits are to be read.
    const uint64_t pattern = value->type == VALUE_NUMBER_FLOAT ? IntegerPart(value->number.f, isSigned) : value->number.u;
    SetType(value, isSigned ? VALUE_NUMBER_SIGNED : VALUE_NUMBER_UNSIGNED);
    value->number.u = pattern;
    return RC_SUCCESS;
}

// The range is in bytes. Checking, encoding and writing run in that order, so a refused range or a
// value that cannot be encoded leaves the array unwritten.
RC ValueWriteToByteArray(Value *value, ByteArray *array, BYTEARRAYRANGE range, ENDIAN_TYPE endian)
{
    if (!value || !array)
        return FAIL(RC_INVALID_PARAMETER);
    std::vector<uint8_t> bytes;
    RC rc = CheckByteRange(array, range.pos, range.len);
    if (rc == 0)
        rc = EncodeValue(value, &bytes, range.len, endian);
    if (rc == 0)
        rc = WriteBuffer(array, range, bytes, false);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ValueWriteToByteArrayBits(Value *value, ByteArray *array, BYTEARRAYRANGE range, ENDIAN_TYPE endian)
{
    // An empty field succeeds before the pointers are looked at, and it keeps the "- 1" below from
    // wrapping.
    if (range.len == 0)
        return 0;
    if (!value || !array)
        return FAIL(RC_INVALID_PARAMETER);
    if (range.pos > UINT64_MAX - range.len)
        return FAIL(RC_OUT_OF_RANGE);
    RC rc;
    if (range.pos % 8 == 0 && range.len % 8 == 0) {
        // Whole bytes take the plain byte path: position 16 with length 24 becomes byte 2 with
        // length (39 / 8) - 2 + 1 = 3.
        BYTEARRAYRANGE bytes = {range.pos / 8, (range.pos + range.len - 1) / 8 - range.pos / 8 + 1};
        rc = ValueWriteToByteArray(value, array, bytes, endian);
    } else {
        // As many bytes as the field's bits need, however long the field: a
        // fixed 8-byte buffer would overflow for binary values beyond 64 bits.
        std::vector<uint8_t> bytes;
        const uint64_t first = range.pos / 8;
        // Checks the bytes the field touches, which can be more than it fills: 6 bits at position
        // 5 touch bytes 0 and 1 but encode into a single byte.
        rc = CheckByteRange(array, first, (range.pos + range.len - 1) / 8 - first + 1);
        if (rc == 0)
            rc = EncodeValue(value, &bytes, range.len / 8 + (range.len % 8 != 0 ? 1 : 0), endian);
        if (rc == 0)
            rc = WriteBuffer(array, range, bytes, true);
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Must follow the string setter, because setting or clearing content resets the mark.
RC ValueSetTextCut(Value *value, bool cut)
{
    if (!value)
        return FAIL(RC_INVALID_PARAMETER);
    if (value->type != VALUE_STRING)
        return FAIL(RC_INVALID_CONTEXT);
    value->textCut = cut;
    return RC_SUCCESS;
}

RC ValueQueryTextCut(Value *value, bool *cut)
{
    if (!value || !cut)
        return FAIL(RC_INVALID_PARAMETER);
    *cut = value->textCut;
    return RC_SUCCESS;
}

// Gives ENDIAN_UNDEFINED for a number that was not decoded from bytes; write-back code must then
// choose an order itself.
RC ValueQueryByteOrder(Value *value, ENDIAN_TYPE *order)
{
    if (!value || !order)
        return FAIL(RC_INVALID_PARAMETER);
    *order = value->byteOrder;
    return 0;
}
