// Offset elements and the structures they refer to: the targets noted while
// an iteration is read, mapped once it is accepted.
#include "bytearray.h"
#include "element.h"
#include "expression.h"
#include "mapperloopparts.h"
#include "results.h"
#include "resultsinternal.h"
#include "structure.h"
#include "value.h"

#include <new>

namespace mapperloop {

namespace {

// A target that offsets of this run mapped already, over the same length, is
// not mapped again: two offsets into one kind of structure would otherwise
// map it once per path leading there, twice as often at every step of a
// chain.  Its results stand where it was mapped first, and the offsets that
// lead there again keep their own results with the target as their value.
// An offset that gives the structure there another length (a size element of
// its own) maps that view: the lengths are values read from the file, so
// the views stay as few as the places and those values.
bool OffsetTargetMappedBefore(MapperState *mapper, const PendingOffset &pending, const OffsetPlace &target, int debug,
                              bool *success)
{
    auto found = mapper->offsetsMapped.find(target);
    if (found == mapper->offsetsMapped.end())
        return false;
    *success = found->second;
    // once per structure for every run; each time when the structure is debugged
    int flags = debug;
    if (mapper->offsetRepeatsTold.insert(pending.structure).second)
        flags |= LOG_FLAG_FORCED;
    MapperMessage(mapper, flags, target.positionBits, SEVERITY_INFO,
                  "Offset element '%s' points to structure '%s' at position '%llu' that was mapped already - "
                  "not mapped again",
                  MapperElementName(pending.element).c_str(), MapperStructureName(pending.structure).c_str(),
                  static_cast<unsigned long long>(pending.position));
    // A failure kept from the first mapping is handed on through *success, so the offset that
    // leads here again fails its iteration just as the first one did.
    return true;
}

// Maps one noted target unless it reaches past the file, is being mapped further up, or was mapped
// before. The first two leave *success true, so the iteration that holds the offset stands without
// the target; the third hands on the outcome kept for it.
RC MapOffsetStructure(MapperState *mapper, const PendingOffset &pending, int32_t level, int debug, bool *success,
                      bool *canceled)
{
    *success = true;
    *canceled = false;
    // Testing the length first keeps the difference from going below zero, where position + length
    // could wrap with a length read from a size element. In a file of 100 bytes with length 40,
    // position 60 passes and 61 does not.
    if (pending.length > mapper->fileLength || pending.position > mapper->fileLength - pending.length) {
        MapperMessage(mapper, 0, kNoPosition, SEVERITY_WARNING, "Offset '%lld' + Length '%lld' exceed file size '%lld'",
                      static_cast<long long>(pending.position), static_cast<long long>(pending.length),
                      static_cast<long long>(mapper->fileLength));
        return RC_SUCCESS;
    }
    // An offset chain that comes back to a structure it is already mapping at
    // the same place, over the same length, would never end.
    const OffsetPlace key = {pending.structure, pending.position * 8, pending.length * 8};
    // Asked before the target is entered in offsetTargets below, so that the state tells of
    // mappings already under way and not of this one.
    const uint8_t state = NoteOffsetTarget(mapper, key);
    if (state == MappingRead::TargetBeingMapped) {
        // forced: the user must learn why part of the file was not mapped
        MapperMessage(
            mapper, LOG_FLAG_FORCED | LOG_FLAG_HIGHLIGHT, pending.position * 8, SEVERITY_WARNING,
            "Offset element '%s' points back to structure '%s' at position '%llu' that is being mapped - skipped",
            MapperElementName(pending.element).c_str(), MapperStructureName(pending.structure).c_str(),
            static_cast<unsigned long long>(pending.position));
        return RC_SUCCESS;
    }
    if (state != MappingRead::TargetFree && OffsetTargetMappedBefore(mapper, pending, key, debug, success))
        return RC_SUCCESS;
    // The target stands here just while MapStructureBits runs, so that an offset nested anywhere
    // below that leads to the same structure, place and length is recognised as coming back.
    mapper->offsetTargets.insert(key);
    // Pending offsets count in bytes, requests in bits: byte 32 becomes bit 256. The range check
    // above has bounded both numbers by the file's size before they are multiplied. The target is
    // mapped one level deeper than the structure that holds the offset.
    StructureRequest request = {pending.structure,  nullptr,  false, false, static_cast<int64_t>(pending.position * 8),
                                pending.length * 8, level + 1};
    StructureOutcome outcome;
    outcome.success = *success;
    outcome.canceled = *canceled;
    RC rc = MapStructureBits(mapper, request, &outcome);
    *success = outcome.success;
    *canceled = outcome.canceled;
    // Erased before the outcome is looked at, so that an error or a cancel does not leave the
    // target marked as being mapped.
    mapper->offsetTargets.erase(key);
    // A failed mapping is recorded as well as a successful one, but not one cut short by an error
    // or a cancel, whose outcome says nothing about the target.
    if (rc == RC_SUCCESS && !outcome.canceled) {
        try {
            // The list keeps the order in which targets were mapped, so that those since a mark
            // can be forgotten with the results taken back; the map answers the lookup by target.
            mapper->offsetsMappedOrder.push_back(key);
            mapper->offsetsMapped.emplace(key, outcome.success);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    return rc;
}

} // namespace

// Maps the targets that ReadOffset noted, in the order they were read, and stops at the first that
// fails or is canceled. Size elements are looked up here and not in ReadOffset because they may
// stand after the offset in the structure. A target that fails is told through c.failed, while the
// return code stays RC_SUCCESS.
RC ProcessOffsetStructures(MapperState *mapper, StructureRun &c)
{
    std::vector<PendingOffset> pending;
    // The run's list is empty from here on, so targets dropped by an early end are not met again
    // by a later iteration.
    pending.swap(c.pendingOffsets);
    for (PendingOffset &p : pending) {
        if (p.sizeElement) {
            Result *sizeResult = nullptr;
            Value *value = nullptr;
            uint64_t size = 0;
            RC rc = ResultsQueryLastResultOfElement(mapper->results, p.sizeElement, &sizeResult);
            // Noted even when no result was found: that there was none is also something the
            // mapping's outcome depends on.
            MapperNoteElementRead(mapper, p.sizeElement, sizeResult);
            if (rc == RC_SUCCESS && sizeResult)
                rc = ResultQueryValue(sizeResult, &value);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            // Without a usable number the length set by ReadOffset, up to the file's end, stays
            // and the structure is still mapped. A size too large for the file is caught by the
            // range check in MapOffsetStructure.
            if (value && ValueQueryNumberUnsigned(value, &size) == RC_SUCCESS)
                p.length = size;
            else
                MapperMessage(mapper, c.debug, static_cast<uint64_t>(c.start) + c.consumed, SEVERITY_ERROR,
                              "Size element '%s' of offset element '%s' not found",
                              MapperElementName(p.sizeElement).c_str(), MapperElementName(p.element).c_str());
        }
        if (c.verbose)
            MapperMessage(mapper, c.debug, kNoPosition, SEVERITY_DEBUG,
                          "Process structure referenced by offset element '%s'", MapperElementName(p.element).c_str());
        bool success = false, canceled = false;
        RC rc = MapOffsetStructure(mapper, p, c.level, c.debug, &success, &canceled);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if (canceled)
            c.canceled = true;
        // A cancel ends the loop too, but marks the run failed only if the target did not succeed.
        if (!success || canceled) {
            c.failed = !success;
            break;
        }
    }
    return RC_SUCCESS;
}

// Reads the offset's number, passes it through the element's value expression, adds base and
// additional offset, and checks the target against the file. Then it adds the element's result and
// notes the target in c.pendingOffsets; no structure is mapped here. The raw value is owned by
// this function, so each way out after the read must destroy it.
RC ReadOffset(MapperState *mapper, StructureRun &c, StructureElement *element, uint64_t p, int64_t b, int64_t *bitsRead)
{
    const MAPPER_KIND_ACCESS *k = mapper->kinds;
    // Checked together before anything is read, so that the calls further down need no test of
    // their own.
    if (!k->offsetReferencedStructure || !k->offsetFollowNullReference || !k->offsetRelativeTo ||
        !k->offsetAdditional || !k->offsetReferencedSizeElement || !k->offsetValueExpression) {
        TRACE_ERROR("Offset elements are not available");
        c.failed = true;
        return FAIL(RC_NOT_IMPLEMENTED);
    }
    Value *raw = nullptr;
    bool outOfData = false, enabled = false;
    // what of the element cannot be computed fails it, as a failed match does
    auto uncomputable = [&](const char *what, RC error) -> RC {
        if (raw)
            ValueDestroy(raw);
        c.failed = true;
        if (EndsTheRun(error))
            return FAIL(error);
        *bitsRead = 0;
        FailUncomputableElement(mapper, c, element, p, what, error);
        return RC_SUCCESS;
    };
    RC rc = k->readValue(mapper, element, static_cast<int64_t>(p), b, &raw, bitsRead, &outOfData, &enabled);
    if (rc != RC_SUCCESS)
        return uncomputable("length", rc);
    if (outOfData)
        c.failed = true;
    // A read may give no value without failing; then neither a result nor a pending target is
    // added.
    if (c.failed || !raw) {
        if (raw)
            ValueDestroy(raw);
        return RC_SUCCESS;
    }
    LazyName name(element);
    if (c.verbose)
        MapperMessage(mapper, c.debug, p, SEVERITY_DEBUG, "Read value for element '%s': '%s'", name.c_str(),
                      ValueText(mapper, raw).c_str());
    // The same object under a second name: copying the expression's outcome into raw changes value
    // too, and only raw is destroyed.
    Value *value = raw;
    Expression *expression = nullptr;
    rc = k->offsetValueExpression(element, &expression);
    if (rc == RC_SUCCESS && expression) {
        // The expression can use the element's own name for the number just read: for an element
        // "ptr" with the expression ptr * 4, a stored 16 gives 64.
        const char *names[] = {name.c_str(), nullptr};
        LENGTH_VARIABLE slots[] = {{false, true, raw}};
        rc = StructureMapperEvaluateExpression(expression, names, slots, mapper, VALUE_NUMBER_SIGNED);
        if (rc != RC_SUCCESS)
            return uncomputable("value", rc);
        // The outcome lies in the mapper's scratch value, so it is copied into the value owned
        // here. The element's result then shows the computed number, not the stored one.
        rc = ValueCopy(raw, mapper->scratch);
    }
    uint64_t offset = 0;
    if (rc == RC_SUCCESS && (rc = ValueQueryNumberUnsigned(value, &offset)) != RC_SUCCESS)
        return uncomputable("value", rc);
    bool follow = false;
    if (rc == RC_SUCCESS)
        rc = k->offsetFollowNullReference(element, &follow);
    if (rc != RC_SUCCESS) {
        ValueDestroy(raw);
        c.failed = true;
        return FAIL(rc);
    }
    int32_t repetition = static_cast<int32_t>(c.elementRepetitions);
    // The test is on the number after the value expression but before base and additional offset.
    // A stored 0 with an additional offset of 16 is still null; a stored 0 that the expression
    // turns into 4 is not.
    if (!follow && offset == 0) {
        if (c.verbose)
            MapperMessage(mapper, c.debug | LOG_FLAG_HIGHLIGHT, p, SEVERITY_DEBUG,
                          "Don't follow NULL reference of offset element named '%s'", name.c_str());
        c.failed = c.abort = false;
        rc = ResultsAddStructureElementAt(mapper->results, mapper->view, element, p, *bitsRead, repetition, value,
                                          nullptr);
        ValueDestroy(raw);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    StructureElement *relativeTo = nullptr;
    Expression *additionalExpression = nullptr;
    int64_t additional = 0;
    rc = k->offsetRelativeTo(element, &relativeTo);
    if (rc == RC_SUCCESS)
        rc = k->offsetAdditional(element, &additionalExpression, &additional);
    // An expression, where there is one, replaces the fixed additional offset.
    if (rc == RC_SUCCESS && additionalExpression &&
        (rc = MapperEvaluateSigned(mapper, additionalExpression, nullptr, nullptr, &additional)) != RC_SUCCESS)
        return uncomputable("target", rc);
    Wide base = 0;
    if (rc == RC_SUCCESS) {
        // Relative to itself, the base is the byte the element begins in; the division drops bits
        // within the byte, so bit 83 gives byte 10.
        if (relativeTo == element) {
            base = p / 8;
        } else if (relativeTo) {
            Result *last = nullptr;
            // If the other element has no result yet, the base stays 0.
            rc = ResultsQueryLastResultOfElement(mapper->results, relativeTo, &last);
            MapperNoteElementRead(mapper, relativeTo, last);
            int64_t start = 0;
            if (rc == RC_SUCCESS && last)
                rc = ResultQueryStart(last, &start);
            base = start;
        } else {
            // where a grammar reference's nested mapping began
            BYTEARRAYPOS startPosition = 0;
            rc = ByteArrayQueryStartPosition(mapper->byteArray, &startPosition);
            MapperNoteStartPositionRead(mapper, startPosition);
            base = startPosition / 8;
        }
    }
    if (rc != RC_SUCCESS) {
        ValueDestroy(raw);
        c.failed = true;
        return FAIL(rc);
    }
    // Summed in 128 bits: an offset of 2^64 - 16 on a base of 32 would wrap to 16 in 64 bits and
    // pass as a place in the file. The additional offset may be negative, hence the test below
    // zero.
    Wide target = base + additional + static_cast<Wide>(offset);
    if (target < 0 || target >= static_cast<Wide>(mapper->fileLength)) {
        // ClampToU64 shows a target before the file's start as 0.
        MapperMessage(mapper, c.debug | LOG_FLAG_HIGHLIGHT, p, SEVERITY_ERROR,
                      "Offset with value '%llu'/%llu' points behind file size '%llu'",
                      static_cast<unsigned long long>(offset), static_cast<unsigned long long>(ClampToU64(target)),
                      static_cast<unsigned long long>(mapper->fileLength));
        c.failed = c.abort = true;
        ValueDestroy(raw);
        return RC_SUCCESS;
    }
    HSTRUCTURE referenced = nullptr;
    bool placeholder = false;
    rc = k->offsetReferencedStructure(element, &referenced);
    if (rc == RC_SUCCESS && referenced)
        rc = StructureQueryIsPlaceholder(referenced, &placeholder);
    if (rc != RC_SUCCESS) {
        ValueDestroy(raw);
        return FAIL(rc);
    }
    // Not a failure: no result is added, but the bits read still count, so the element loop goes
    // on behind the offset.
    if (!referenced || placeholder) {
        MapperMessage(mapper, c.debug, p, SEVERITY_ERROR, "Structure for element '%s' not set!", name.c_str());
        TRACE_ERROR("Structure for element '%s' doesn't exist!", name.c_str());
        ValueDestroy(raw);
        return RC_SUCCESS;
    }
    StructureElement *sizeElement = nullptr;
    rc = k->offsetReferencedSizeElement(element, &sizeElement);
    // Added before the target is mapped, so the offset's result precedes those of the structure it
    // leads to.
    if (rc == RC_SUCCESS)
        rc = ResultsAddStructureElementAt(mapper->results, mapper->view, element, p, *bitsRead, repetition, value,
                                          nullptr);
    ValueDestroy(raw);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    uint64_t position = static_cast<uint64_t>(target);
    // The length is provisionally the rest of the file, at least one byte after the check above: a
    // target at 200 in a file of 1000 bytes gets 800. ProcessOffsetStructures replaces it when
    // there is a size element.
    c.pendingOffsets.push_back({referenced, element, sizeElement, position, mapper->fileLength - position});
    return RC_SUCCESS;
}

} // namespace mapperloop
