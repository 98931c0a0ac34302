// Results store: values, held packed in the record or read again from the
// bytes until someone asks for their Value.
#include "resultsstore.h"

#include "elementnumber.h"
#include "value.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace resultsstore {

// (A loose result's Value goes with the loose result.)
void NoteValueHeld(Result *r)
{
    if (HasFlag(r, kLoose))
        return;
    Results *rs = OwnerOf(r);
    if (!rs->valuesHeld.load(std::memory_order_relaxed))
        rs->valuesHeld.store(true, std::memory_order_relaxed);
}

RC TakeValueReference(Result *r, Value *value)
{
    if (!value)
        return RC_SUCCESS;
    Value *v = nullptr;
    RC rc = ValueCreateReference(&v, value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    r->value = value;
    NoteValueHeld(r);
    return RC_SUCCESS;
}

void ReleaseValue(Result *r)
{
    if (!HoldsValue(r))
        return;
    uint8_t form = r->packed.load(std::memory_order_relaxed);
    if (ReadsBytesAgain(form))
        OwnerOf(r)->bytesOfRange--;
    if (form != kNotPacked)
        r->packed.store(kNotPacked, std::memory_order_relaxed);
    else if (r->value && ValueDestroy(r->value) != RC_SUCCESS)
        REPORT_DESTROY("Value", "ResultDestroy");
    r->value = nullptr;
}

bool TakePackedValue(Result *r, Value *value)
{
    VALUE_PACKED_NUMBER number;
    if (!ValuePackNumber(value, &number) || !FitsRecord(number))
        return false;
    PackInto(r, number);
    r->packed.store(kPackedNumber, std::memory_order_relaxed);
    return true;
}

VALUE_PACKED_NUMBER PackedOf(const Result *r)
{
    VALUE_PACKED_NUMBER number;
    number.bits = r->packedBits;
    number.type = r->packedType & 15;
    number.bitLength = r->packedBitLength;
    number.byteOrder = r->packedType >> 4;
    return number;
}

// The bytes a binary value of length bits at start reads, from a view.
RC BytesAt(ByteView *view, uint64_t start, int64_t length, const uint8_t **bytes, uint64_t *count)
{
    if (!view || length <= 0)
        return FAIL(RC_INVALID_CONTEXT);
    BYTEARRAYRANGE range = {start, std::min<uint64_t>(static_cast<uint64_t>(length), kValueBits)};
    return ByteViewAccessBits(view, &range, BYTEVIEW_ALIGN_END, bytes, count);
}

// The bytes a binary value of the result reads, from its view.
RC BytesOfRange(const Result *r, const uint8_t **bytes, uint64_t *count)
{
    return BytesAt(ViewOf(r), r->start, LengthOf(r), bytes, count);
}

// Holds a binary value that is just the result's own bytes as the range it
// covers: those are read again when someone asks, so a mapping of many blocks
// of data holds no copy of them.
bool TakeBytesOfRange(Result *r, Value *value)
{
    const uint8_t *held = nullptr, *bytes = nullptr;
    uint64_t heldCount = 0, count = 0;
    if (!ValueQueryPlainBinary(value, &held, &heldCount) || heldCount == 0)
        return false;
    if (BytesOfRange(r, &bytes, &count) != RC_SUCCESS || count != heldCount ||
        std::memcmp(bytes, held, static_cast<size_t>(count)) != 0)
        return false;
    r->value = nullptr;
    r->packed.store(kBytesOfRange, std::memory_order_relaxed);
    OwnerOf(r)->bytesOfRange++;
    return true;
}

// A text of count bytes decoded as the string element does, in the encoding
// of that number: from the bit start when bitAligned, else from the byte
// offset bytes after start's byte.  Called under the Results' valueLock.
RC TextAt(const Results *rs, ByteView *view, size_t encodingIndex, uint64_t start, uint64_t offset, uint64_t count,
          bool bitAligned, HSTRING *text)
{
    if (!view || encodingIndex >= rs->textEncodings.size())
        return FAIL(RC_INVALID_CONTEXT);
    const TextEncoding &encoding = *rs->textEncodings[encodingIndex];
    if (count == 0)
        return StringCreateFromCodepageStringWithLength(text, encoding.factory, encoding.name.c_str(), "", 0);
    const uint8_t *bytes = nullptr;
    RC rc;
    if (bitAligned) {
        BYTEARRAYRANGE range = {start, count * 8};
        uint64_t got = 0;
        rc = ByteViewAccessBits(view, &range, BYTEVIEW_ALIGN_START, &bytes, &got);
    } else {
        BYTEARRAYRANGE range = {start / 8 + offset, count};
        rc = ByteViewAccess(view, &range, &bytes);
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (encoding.resolved)
        return StringCreateFromResolvedCodepage(text, encoding.factory, &encoding.codepage, bytes, count);
    return StringCreateFromCodepageStringWithLength(text, encoding.factory, encoding.name.c_str(), bytes, count);
}

// The text of a string held as its place.
RC TextOfRange(const Result *r, HSTRING *text)
{
    return TextAt(OwnerOf(r), ViewOf(r), r->packedType, r->start, r->packedBits >> 32, r->packedBits & 0xffffffffu,
                  r->packedBitLength != 0, text);
}

// Makes a Value of a text.
RC SetText(Value *value, RC made, HSTRING text)
{
    RC rc = made;
    if (rc == RC_SUCCESS && (rc = ValueSetStringRef(value, text)) != RC_SUCCESS)
        StringDestroy(text);
    return rc;
}

// Makes a Value of a binary's own bytes.
RC SetBytes(Value *value, ByteView *view, uint64_t start, int64_t length)
{
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    RC rc = BytesAt(view, start, length, &bytes, &count);
    if (rc == RC_SUCCESS)
        rc = ValueSetBinary(value, bytes, count * 8, 0);
    return rc;
}

// The number an element of a compact record decodes from its bits, as its
// element read it when it was mapped.
RC ReadElementNumber(const Item &element, VALUE_PACKED_NUMBER *number)
{
    ByteView *view = ViewOf(element);
    if (!view)
        return FAIL(RC_INVALID_CONTEXT);
    const ShapeEntry &entry = EntryOf(element);
    auto endianness = static_cast<ENDIAN_TYPE>(entry.endianness);
    uint8_t room[16];
    const uint8_t *data = nullptr;
    RC rc = StructureElementNumberAccessBits(view, static_cast<int64_t>(StartOf(element)), entry.length, endianness,
                                             room, &data);
    if (rc == RC_SUCCESS)
        rc = ValuePackNumberFromDataBits(number, data, static_cast<uint64_t>(entry.length), entry.isFloat, endianness,
                                         static_cast<SIGNED_TYPE>(entry.signedType));
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Makes the value an element of a compact record stands for into value.
RC UnpackElement(const Item &element, Value *value)
{
    const ShapeEntry &entry = EntryOf(element);
    uint64_t start = StartOf(element);
    switch (entry.form) {
    case RESULT_SHAPE_NUMBER: {
        VALUE_PACKED_NUMBER number;
        RC rc = ReadElementNumber(element, &number);
        return rc == RC_SUCCESS ? ValueSetPackedNumber(value, &number) : rc;
    }
    case RESULT_SHAPE_TEXT: {
        HSTRING text = nullptr;
        RC rc = TextAt(OwnerOf(element.rec), ViewOf(element), entry.encoding, start, 0,
                       static_cast<uint64_t>(entry.length) / 8, start % 8 != 0, &text);
        return SetText(value, rc, text);
    }
    default:
        return SetBytes(value, ViewOf(element), start, entry.length);
    }
}

// Makes the value a packed result stands for into value.
RC Unpack(const Result *r, Value *value)
{
    uint8_t form = r->packed.load(std::memory_order_relaxed);
    if (form == kPackedNumber) {
        VALUE_PACKED_NUMBER number = PackedOf(r);
        return ValueSetPackedNumber(value, &number);
    }
    if (form == kTextOfRange) {
        HSTRING text = nullptr;
        RC rc = TextOfRange(r, &text);
        return SetText(value, rc, text);
    }
    return SetBytes(value, ViewOf(r), r->start, LengthOf(r));
}

// Makes a result's value into value: a packed record's, or an element's of a
// compact record.  Called under the Results' valueLock.
RC UnpackItem(const Item &item, Value *value)
{
    return item.sub ? UnpackElement(item, value) : Unpack(item.rec, value);
}

// The result's own Value (null for none), made from a packed number on first
// request.
RC ValueOf(Result *r, Value **out)
{
    *out = nullptr;
    if (!HoldsValue(r))
        return RC_SUCCESS;
    if (!r->packed.load(std::memory_order_acquire)) {
        *out = r->value;
        return RC_SUCCESS;
    }
    Results *rs = OwnerOf(r);
    std::lock_guard<std::mutex> hold(rs->valueLock);
    uint8_t form = r->packed.load(std::memory_order_relaxed);
    if (form != kNotPacked) {
        Value *made = nullptr;
        RC rc = ValueCreate(&made);
        if (rc == RC_SUCCESS)
            rc = Unpack(r, made);
        if (rc != RC_SUCCESS) {
            if (made)
                ValueDestroy(made);
            return FAIL(rc);
        }
        r->value = made;
        NoteValueHeld(r);
        if (ReadsBytesAgain(form))
            rs->bytesOfRange--;
        r->packed.store(kNotPacked, std::memory_order_release);
    }
    *out = r->value;
    return RC_SUCCESS;
}

RC ValueOf(const Item &item, Value **out)
{
    if (!item.sub)
        return ValueOf(item.rec, out);
    *out = nullptr;
    Results *rs = OwnerOf(item.rec);
    Result *handle = HandleOf(item);
    std::lock_guard<std::mutex> hold(rs->valueLock);
    auto found = rs->elementValues.find(handle);
    if (found != rs->elementValues.end()) {
        *out = found->second;
        return RC_SUCCESS;
    }
    Value *made = nullptr;
    RC rc = ValueCreate(&made);
    if (rc == RC_SUCCESS)
        rc = UnpackElement(item, made);
    if (rc == RC_SUCCESS) {
        try {
            rs->elementValues.emplace(handle, made);
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
    }
    if (rc != RC_SUCCESS) {
        if (made)
            ValueDestroy(made);
        return FAIL(rc);
    }
    *out = made;
    return RC_SUCCESS;
}

// The index of the encoding among the Results' text encodings, added when new.
RC TextEncodingIndex(Results *rs, const RESULT_TEXT_RANGE *text, size_t *index)
{
    auto same = [text](const TextEncoding &e) {
        return e.factory == text->factory && e.resolved == (text->codepage != nullptr) && e.name == text->encoding;
    };
    if (rs->lastTextEncoding < rs->textEncodings.size() && same(*rs->textEncodings[rs->lastTextEncoding])) {
        *index = rs->lastTextEncoding;
        return RC_SUCCESS;
    }
    for (size_t i = 0; i < rs->textEncodings.size(); i++) {
        if (same(*rs->textEncodings[i])) {
            *index = rs->lastTextEncoding = i;
            return RC_SUCCESS;
        }
    }
    if (rs->textEncodings.size() >= kMostTextEncodings)
        return RC_NOT_FOUND;
    try {
        std::unique_ptr<TextEncoding> e(new TextEncoding);
        e->name = text->encoding;
        e->resolved = text->codepage != nullptr;
        if (e->resolved) {
            e->codepage = *text->codepage;
            e->codepage.encoding = e->name.c_str();
        }
        // no factory: the default one, as for the element
        RC rc = text->factory ? StringFactoryCreateReference(&e->factory, text->factory) : RC_SUCCESS;
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // readers on other threads decode through the table under this lock
        std::lock_guard<std::mutex> hold(rs->valueLock);
        rs->textEncodings.push_back(std::move(e));
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *index = rs->lastTextEncoding = rs->textEncodings.size() - 1;
    return RC_SUCCESS;
}

void ReleaseElementValues(Result *compact, uint32_t from)
{
    Results *rs = OwnerOf(compact);
    std::lock_guard<std::mutex> hold(rs->valueLock);
    if (rs->elementValues.empty())
        return;
    for (uint32_t sub = from + 1; sub <= CompactCount(compact); sub++) {
        auto found = rs->elementValues.find(HandleOf(Item{compact, sub}));
        if (found == rs->elementValues.end())
            continue;
        if (found->second && ValueDestroy(found->second) != RC_SUCCESS)
            REPORT_DESTROY("Value", "ResultDestroy");
        rs->elementValues.erase(found);
    }
}

} // namespace resultsstore

using namespace resultsstore;

namespace {

// The value a peek unpacks into; one per thread, released with the thread.
struct PeekScratch {
    Value *value = nullptr;
    ~PeekScratch()
    {
        if (value)
            ValueDestroy(value);
    }
};

} // namespace

RC ResultPeekValue(HPARSINGRESULT result, Value **value)
{
    Item item = ItemOf(result);
    if (!item || !value)
        return FAIL(RC_INVALID_PARAMETER);
    *value = nullptr;
    Result *r = item.rec;
    RESULT_TYPE type = TypeOf(item);
    if (type != RESULT_STRUCTURE_ELEMENT_TYPE && type != RESULT_MASK_TYPE)
        return RC_SUCCESS;
    if (!item.sub && !r->packed.load(std::memory_order_acquire)) {
        *value = r->value;
        return RC_SUCCESS;
    }
    thread_local PeekScratch scratch;
    RC rc = scratch.value ? RC_SUCCESS : ValueCreate(&scratch.value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    {
        // the bytes are read through the Results' view, one reader at a time
        Results *rs = OwnerOf(r);
        std::lock_guard<std::mutex> hold(rs->valueLock);
        if (!item.sub && !r->packed.load(std::memory_order_relaxed)) {
            *value = r->value;
            return RC_SUCCESS;
        }
        if (item.sub && !rs->elementValues.empty()) {
            auto found = rs->elementValues.find(result);
            if (found != rs->elementValues.end()) {
                *value = found->second;
                return RC_SUCCESS;
            }
        }
        rc = UnpackItem(item, scratch.value);
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *value = scratch.value;
    return RC_SUCCESS;
}

RC ResultsKeepValuesOfRange(HPARSINGRESULTS results, ByteArray *array, BYTEARRAYRANGE bitRange)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->bytesOfRange == 0 && results->compactRecords == 0)
        return RC_SUCCESS;
    // only results read through a view of that array read its bits
    std::vector<bool> readsArray(results->views.size() + 1, false);
    bool any = false;
    for (size_t i = 0; i < results->views.size(); i++) {
        ByteArray *viewed = nullptr;
        if (ByteViewQueryByteArray(results->views[i], &viewed) == RC_SUCCESS && viewed == array)
            readsArray[i + 1] = any = true;
    }
    if (!any)
        return RC_SUCCESS;
    uint64_t end = bitRange.len > UINT64_MAX - bitRange.pos ? UINT64_MAX : bitRange.pos + bitRange.len;
    // the elements of compact records read their bits again, every one
    auto keep = [&](const Item &item) -> RC {
        Result *r = item.rec;
        if (!item.sub && (!HoldsValue(r) || !ReadsBytesAgain(r->packed.load(std::memory_order_relaxed))))
            return RC_SUCCESS;
        if (!readsArray[r->viewIndex])
            return RC_SUCCESS;
        uint64_t start = StartOf(item);
        uint64_t last = start + std::min<uint64_t>(static_cast<uint64_t>(TotalLength(item)), kValueBits);
        if (start >= end || last <= bitRange.pos)
            return RC_SUCCESS;
        Value *made = nullptr;
        return ValueOf(item, &made);
    };
    auto keepRecord = [&](Result *r) -> RC {
        RC rc = keep(Stored(r));
        for (uint32_t sub = 1; rc == RC_SUCCESS && sub <= CompactCount(r); sub++)
            rc = keep(Item{r, sub});
        return rc;
    };
    RC rc = IndexNormalize(results);
    if (rc != RC_SUCCESS)
        return rc;
    // Such a value reads at most kValueBits from its start: the results
    // that start from there to the range's end, in the main run in start
    // order, and among the others.
    uint64_t from = bitRange.pos > kValueBits ? bitRange.pos - kValueBits : 0;
    MainFloor floor = FindMainFloor(results, from);
    for (uint32_t seq = floor.any ? floor.seq : 0; seq < results->nextSlot; seq++) {
        Result *r = At(results, seq);
        if (!InOrder(r))
            continue;
        bool main = seq / 64 < results->windows.size() && (results->windows[seq / 64].main >> (seq % 64)) & 1;
        if (main && r->start >= end)
            break;
        if ((rc = keepRecord(r)) != RC_SUCCESS)
            return FAIL(rc);
    }
    const auto &sorted = results->sorted;
    for (size_t i = sorted.empty() ? 0 : OutStartsBelow(results, from); i < sorted.size() && sorted[i].start < end;
         i++) {
        uintptr_t ref = sorted[i].ref;
        if (ref && IsGroup(ref)) {
            for (Result *r : *AsGroup(ref))
                if ((rc = keepRecord(r)) != RC_SUCCESS)
                    return FAIL(rc);
        } else if (ref && (rc = keepRecord(reinterpret_cast<Result *>(ref))) != RC_SUCCESS) {
            return FAIL(rc);
        }
    }
    return RC_SUCCESS;
}

RC ResultSetValue(HPARSINGRESULT result, Value *value)
{
    Item item = ItemOf(result);
    if (!item || TypeOf(item) != RESULT_STRUCTURE_ELEMENT_TYPE)
        return FAIL(RC_INVALID_PARAMETER);
    Value *taken = nullptr;
    if (value) {
        RC rc = ValueCreateReference(&taken, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (item.sub) {
        // an element of a compact record keeps its Value beside it
        Results *rs = OwnerOf(item.rec);
        std::lock_guard<std::mutex> hold(rs->valueLock);
        try {
            Value *&slot = rs->elementValues[result];
            if (slot && ValueDestroy(slot) != RC_SUCCESS)
                REPORT_DESTROY("Value", "ResultSetValue");
            slot = taken;
        } catch (const std::bad_alloc &) {
            if (taken)
                ValueDestroy(taken);
            return FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    ReleaseValue(item.rec);
    item.rec->value = taken;
    if (taken)
        NoteValueHeld(item.rec);
    return RC_SUCCESS;
}

RC ResultsAddStructureElementAtNumber(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                      uint64_t startBits, int64_t lengthBits, int32_t iteration,
                                      const VALUE_PACKED_NUMBER *number)
{
    if (!number || number->bitLength > 64)
        return FAIL(RC_INVALID_PARAMETER);
    Result *r = nullptr;
    if (!FitsRecord(*number)) {
        Value *made = nullptr;
        RC rc = ValueCreate(&made);
        if (rc == RC_SUCCESS && (rc = ValueSetPackedNumber(made, number)) == RC_SUCCESS)
            rc = AddElement(results, view, element, &startBits, lengthBits, iteration, made, &r);
        if (made)
            ValueDestroy(made);
        return rc;
    }
    RC rc = AddElement(results, view, element, &startBits, lengthBits, iteration, nullptr, &r);
    if (rc != RC_SUCCESS)
        return rc;
    // the mapping thread has not handed the result to anyone yet
    PackInto(r, *number);
    r->packed.store(kPackedNumber, std::memory_order_release);
    return RC_SUCCESS;
}

RC ResultsAddStructureElementAtOwnBytes(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                        uint64_t startBits, int64_t lengthBits, int32_t iteration)
{
    if (!results || !view || lengthBits <= 0)
        return FAIL(RC_INVALID_PARAMETER);
    Result *r = nullptr;
    RC rc = AddElement(results, view, element, &startBits, lengthBits, iteration, nullptr, &r);
    if (rc != RC_SUCCESS)
        return rc;
    // the mapping thread has not handed the result to anyone yet
    r->value = nullptr;
    r->packed.store(kBytesOfRange, std::memory_order_release);
    results->bytesOfRange++;
    return RC_SUCCESS;
}

RC ResultsAddStructureElementAtText(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                    uint64_t startBits, int64_t lengthBits, int32_t iteration,
                                    const RESULT_TEXT_RANGE *text)
{
    if (!results || !text || !text->encoding)
        return FAIL(RC_INVALID_PARAMETER);
    size_t encoding = 0;
    RC rc = TextEncodingIndex(results, text, &encoding);
    uint64_t offset = text->bitAligned ? 0 : text->textStart - startBits / 8;
    // held as its place when the text lies within the bits a write-back looks
    // back over for values read again (ResultsKeepValuesOfRange)
    bool held = rc == RC_SUCCESS && (text->bitAligned || startBits % 8 == 0) && text->textStart >= startBits / 8 &&
                offset <= kValueBits / 8 && text->textBytes <= kValueBits / 8 - offset;
    if (rc != RC_SUCCESS && rc != RC_NOT_FOUND)
        return FAIL(rc);
    Value *made = nullptr;
    if (!held) {
        // too many encodings to number: the value is made now after all
        const RESULT_TEXT_RANGE copy = *text;
        HSTRING string = nullptr;
        const uint8_t *bytes = nullptr;
        if (text->textBytes == 0) {
            rc = StringCreateFromCodepageStringWithLength(&string, text->factory, text->encoding, "", 0);
        } else {
            if (text->bitAligned) {
                BYTEARRAYRANGE range = {startBits, text->textBytes * 8};
                uint64_t got = 0;
                rc = ByteViewAccessBits(view, &range, BYTEVIEW_ALIGN_START, &bytes, &got);
            } else {
                BYTEARRAYRANGE range = {text->textStart, text->textBytes};
                rc = ByteViewAccess(view, &range, &bytes);
            }
            if (rc == RC_SUCCESS)
                rc = copy.codepage ? StringCreateFromResolvedCodepage(&string, text->factory, copy.codepage, bytes,
                                                                      text->textBytes)
                                   : StringCreateFromCodepageStringWithLength(&string, text->factory, text->encoding,
                                                                              bytes, text->textBytes);
        }
        if (rc == RC_SUCCESS && (rc = ValueCreate(&made)) == RC_SUCCESS)
            rc = ValueSetStringRef(made, string);
        else if (string)
            StringDestroy(string);
        if (rc != RC_SUCCESS) {
            if (made)
                ValueDestroy(made);
            return FAIL(rc);
        }
    }
    Result *r = nullptr;
    rc = AddElement(results, view, element, &startBits, lengthBits, iteration, made, &r);
    if (made)
        ValueDestroy(made);
    if (rc != RC_SUCCESS || !held)
        return rc;
    // the mapping thread has not handed the result to anyone yet
    r->packedBits = offset << 32 | text->textBytes;
    r->packedType = static_cast<uint8_t>(encoding);
    r->packedBitLength = text->bitAligned ? 1 : 0;
    r->packed.store(kTextOfRange, std::memory_order_release);
    results->bytesOfRange++;
    return RC_SUCCESS;
}

RC ResultPeekValueWhileAdding(HPARSINGRESULT result, Value **value, VALUE_PACKED_NUMBER *number, bool *packed)
{
    Item item = ItemOf(result);
    if (!item || !value || !number || !packed)
        return FAIL(RC_INVALID_PARAMETER);
    *value = nullptr;
    *packed = false;
    RESULT_TYPE type = TypeOf(item);
    if (type != RESULT_STRUCTURE_ELEMENT_TYPE && type != RESULT_MASK_TYPE)
        return RC_SUCCESS;
    // the adding thread is the only one at the results: nobody unpacks beside it
    if (item.sub) {
        if (EntryOf(item).form == RESULT_SHAPE_NUMBER && OwnerOf(item.rec)->elementValues.empty()) {
            RC rc = ReadElementNumber(item, number);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            *packed = true;
            return RC_SUCCESS;
        }
        RC rc = ResultPeekValue(result, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    result = item.rec;
    uint8_t form = result->packed.load(std::memory_order_relaxed);
    if (form == kPackedNumber) {
        *number = PackedOf(result);
        *packed = true;
    } else if (ReadsBytesAgain(form)) {
        // read again into the thread's scratch Value, so that a name looked up
        // at every iteration makes no Value of each result for good
        RC rc = ResultPeekValue(result, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    } else {
        *value = result->value;
    }
    return RC_SUCCESS;
}
