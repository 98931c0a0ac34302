/*
 * Keeps a reference-counted record of a bit pattern, a name, a description, a list of values and a
 * caller's pointer with its release function. MaskCreate hands out the first reference,
 * MaskCreateReference adds one, and the MaskDestroy that drops the last one tears the record down.
 * The queries return the stored pointers themselves, so these are good only while the mask still
 * holds them. Only the reference count is atomic; the other fields are read and changed without a
 * lock.
 */
#include "mask.h"

#include "qorstring.h"

#include <atomic>
#include <new>
#include <vector>

struct _MASK {
    std::atomic<int32_t> refCount{1};
    HSTRING description = nullptr;
    HSTRING name = nullptr;
    uint64_t bits = 0;
    void *userData = nullptr;
    // Run on userData when MaskSetUserData replaces it and when the last reference goes.
    FNDESTROY userRelease = nullptr;
    std::vector<Value *> values; // one reference each, in the order added
};

namespace {

// Clears the slot even when the release fails, so the failure is reported but not passed on, and a
// second call on the same slot does nothing.
void ReleaseStringTraced(HSTRING *slot, const char *what)
{
    if (*slot) {
        if (StringDestroy(*slot) != 0)
            REPORT_DESTROY(what, "StringDestroy");
        *slot = nullptr;
    }
}

} // namespace

RC MaskCreate(Mask **mask)
{
    if (!mask)
        return FAIL(RC_INVALID_PARAMETER);
    Mask *created = new (std::nothrow) Mask();
    if (!created)
        return FAIL(RC_OUT_OF_MEMORY);
    *mask = created;
    return 0;
}

// The name and each value are duplicated, while the description is shared by reference. The user
// data and its release function are not carried over, so the release is not run a second time
// through the copy. A failure before the values are copied leaves *mask untouched.
RC MaskCreateCopy(Mask **mask, Mask *source)
{
    if (!mask || !source)
        return FAIL(RC_INVALID_PARAMETER);
    Mask *copy = nullptr;
    RC rc = MaskCreate(&copy);
    if (rc != 0)
        return FAIL(rc);
    if (source->name) {
        rc = StringCreateCopy(&copy->name, source->name);
        if (rc != 0) {
            REPORT_RC(rc);
            MaskDestroy(copy);
            return rc;
        }
    }
    if (source->description) {
        rc = StringCreateReference(&copy->description, source->description);
        if (rc != 0) {
            REPORT_RC(rc);
            MaskDestroy(copy);
            return rc;
        }
    }
    copy->bits = source->bits;
    try {
        // Reserving the full size first means the push_back below does not have to allocate, so it
        // cannot throw and lose a fresh duplicate.
        copy->values.reserve(source->values.size());
    } catch (const std::bad_alloc &) {
        MaskDestroy(copy);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    for (Value *value : source->values) {
        Value *duplicate = nullptr;
        rc = ValueCreateCopy(&duplicate, value);
        if (rc != 0) {
            // The copy made so far goes to the caller together with the code.
            REPORT_RC(rc);
            *mask = copy;
            return rc;
        }
        copy->values.push_back(duplicate);
    }
    *mask = copy;
    return 0;
}

RC MaskCreateReference(Mask **out, Mask *mask)
{
    if (!out || !mask)
        return FAIL(RC_INVALID_PARAMETER);
    mask->refCount.fetch_add(1, std::memory_order_relaxed);
    *out = mask;
    return 0;
}

RC MaskDestroy(Mask *mask)
{
    if (!mask)
        return FAIL(RC_INVALID_PARAMETER);
    // fetch_sub returns the count before the subtraction: 3 leaves two holders and returns here,
    // while 1 means this was the last reference. The acquire-release order makes the other
    // holders' writes visible before the teardown.
    if (mask->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return 0;
    ReleaseStringTraced(&mask->name, "name");
    ReleaseStringTraced(&mask->description, "description");
    if (mask->userRelease) {
        RC rc = mask->userRelease(mask->userData);
        if (rc != 0) {
            // A failed release keeps the mask alive with one reference, so MaskDestroy can be
            // called again. The values are still held at this point, but the name and description
            // are already gone.
            mask->refCount.store(1);
            return FAIL(rc);
        }
        mask->userRelease = nullptr;
        mask->userData = nullptr;
    }
    for (Value *value : mask->values) {
        if (ValueDestroyCallback(value) != 0)
            REPORT_DESTROY("named value", "ValueDestroyCallback");
    }
    delete mask;
    return 0;
}

RC MaskDestroyCallback(void *mask) { return MaskDestroy(static_cast<Mask *>(mask)); }

RC MaskQueryName(Mask *mask, HSTRING *name)
{
    if (!mask || !name)
        return FAIL(RC_INVALID_PARAMETER);
    *name = mask->name;
    return 0;
}

RC MaskSetName(Mask *mask, HSTRING name)
{
    if (!mask)
        return FAIL(RC_INVALID_PARAMETER);
    // The old name goes first, so a failed copy leaves the mask without a name. A null name simply
    // clears it.
    ReleaseStringTraced(&mask->name, "name");
    if (name) {
        RC rc = StringCreateCopy(&mask->name, name);
        if (rc != 0) {
            mask->name = nullptr;
            return FAIL(rc);
        }
    }
    return 0;
}

RC MaskQueryDescription(Mask *mask, HSTRING *description)
{
    if (!mask || !description)
        return FAIL(RC_INVALID_PARAMETER);
    *description = mask->description;
    return 0;
}

RC MaskSetDescription(Mask *mask, HSTRING description)
{
    if (!mask)
        return FAIL(RC_INVALID_PARAMETER);
    // Unlike in MaskSetName, a failure to release the old string ends the call, with the old
    // description still set.
    if (mask->description) {
        RC rc = StringDestroy(mask->description);
        if (rc != 0)
            return FAIL(rc);
        mask->description = nullptr;
    }
    if (description) {
        RC rc = StringCreateReference(&mask->description, description);
        if (rc != 0) {
            mask->description = nullptr;
            return FAIL(rc);
        }
    }
    return 0;
}

RC MaskQueryValue(Mask *mask, uint64_t *bits)
{
    if (!mask || !bits)
        return FAIL(RC_INVALID_PARAMETER);
    *bits = mask->bits;
    return 0;
}

RC MaskSetValue(Mask *mask, uint64_t bits)
{
    if (!mask)
        return FAIL(RC_INVALID_PARAMETER);
    mask->bits = bits;
    return 0;
}

RC MaskQueryFixedValueCount(Mask *mask, uint32_t *count)
{
    if (!mask || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<uint32_t>(mask->values.size());
    return 0;
}

RC MaskQueryFixedValueByIndex(Mask *mask, uint32_t index, Value **value)
{
    if (!mask || !value)
        return FAIL(RC_INVALID_PARAMETER);
    if (index >= mask->values.size())
        return FAIL(RC_OUT_OF_RANGE);
    *value = mask->values[index];
    return 0;
}

// The reference passes to the mask only on success; after an error code the caller still owns it.
// Duplicates are accepted.
RC MaskAddFixedValue(Mask *mask, Value *value)
{
    if (!mask || !value)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        mask->values.push_back(value);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

RC MaskDeleteFixedValueAtIndex(Mask *mask, int32_t index)
{
    if (!mask)
        return FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || static_cast<uint64_t>(index) >= mask->values.size())
        return FAIL(RC_OUT_OF_RANGE);
    Value *value = mask->values[index];
    // The entry leaves the list before its reference is dropped, so the list is shortened even if
    // the release fails. Later entries move down: after deleting index 1 of three, the former
    // index 2 is index 1.
    mask->values.erase(mask->values.begin() + index);
    RC rc = ValueDestroyCallback(value);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC MaskSetValueBitLength(Mask *mask, int32_t bits)
{
    if (!mask)
        return FAIL(RC_INVALID_PARAMETER);
    // Stops at the first failure, and the values before it keep the new length.
    for (Value *value : mask->values) {
        RC rc = ValueSetBitLength(value, bits);
        if (rc != 0)
            return FAIL(rc);
    }
    return 0;
}

RC MaskSetUserData(Mask *mask, void *userData, FNDESTROY release)
{
    if (!mask)
        return FAIL(RC_INVALID_PARAMETER);
    // The old data is released only if it is not null, whereas MaskDestroy calls a set release
    // function even with null data. A failure is reported and the replacement still goes ahead.
    if (mask->userRelease && mask->userData) {
        if (mask->userRelease(mask->userData) != 0)
            REPORT_DESTROY("client data", "MaskSetUserData");
    }
    mask->userData = userData;
    mask->userRelease = release;
    return 0;
}

RC MaskQueryUserData(Mask *mask, void **userData)
{
    if (!mask || !userData)
        return FAIL(RC_INVALID_PARAMETER);
    *userData = mask->userData;
    return 0;
}

int MaskCompare(Mask *a, Mask *b)
{
    if (a == b)
        return 0;
    // A null mask sorts before any other.
    if (!a || !b)
        return a ? 1 : -1;
    if (a->description) {
        if (!b->description)
            return 1;
        int result = StringCompare(a->description, b->description);
        if (result != 0)
            return result;
    }
    int result = StringCompare(a->name, b->name);
    if (result != 0)
        return result;
    // Compared rather than subtracted, because a 64-bit difference need not fit an int:
    // 0x100000000 minus 0 would typically be cut to 0 and look equal.
    if (a->bits != b->bits)
        return a->bits > b->bits ? 1 : -1;
    if (!a->values.empty()) {
        if (a->values.size() != b->values.size())
            return static_cast<int>(a->values.size()) - static_cast<int>(b->values.size());
        // Values are compared pairwise by index, so the same values added in a different order can
        // make two masks differ.
        for (size_t i = 0; i < a->values.size(); ++i) {
            result = ValueCompare(a->values[i], b->values[i]);
            if (result != 0)
                return result;
        }
    }
    return 0;
}
