// Masks: named values compared, copied, deleted and resized as a number
// element's masks need.
#include "coreobjects.h"
#include "mask.h"
#include "qorstring.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::MaskPtr;
using testsupport::Text;

// Makes a value with a name and an unsigned pattern. The caller receives the bare handle that
// ValueCreate gave, not an owning wrapper.
Value *Named(const char *name, uint64_t pattern)
{
    Value *v = nullptr;
    EXPECT_EQ(ValueCreate(&v), RC_SUCCESS);
    // The temporary string lives to the end of this statement, so its handle is valid during the
    // call.
    ValueSetName(v, Text(name).get());
    ValueSetNumberUnsigned(v, pattern);
    return v;
}

// A mask with optional description, a name, bits and named values.
MaskPtr Build(const char *description, const char *name, uint64_t bits, std::initializer_list<uint64_t> values)
{
    // A null description or name leaves that part unset, which the comparison and lifetime tests
    // rely on. The named values are all called "v", so within these tests they differ by pattern
    // alone.
    Mask *m = nullptr;
    EXPECT_EQ(MaskCreate(&m), RC_SUCCESS);
    if (description) {
        EXPECT_EQ(MaskSetDescription(m, Text(description).get()), RC_SUCCESS);
    }
    if (name) {
        EXPECT_EQ(MaskSetName(m, Text(name).get()), RC_SUCCESS);
    }
    EXPECT_EQ(MaskSetValue(m, bits), RC_SUCCESS);
    for (uint64_t pattern : values)
        EXPECT_EQ(MaskAddFixedValue(m, Named("v", pattern)), RC_SUCCESS);
    return MaskPtr(m);
}

// Reduces a comparison result to -1, 0 or 1, for cases where its size does not matter.
int Sign(int n) { return n > 0 ? 1 : (n < 0 ? -1 : 0); }

} // namespace

// Runs MaskCompare over a table of pairs, each differing in a chosen way. The expected results
// show that the comparison is not symmetric: a description or named values present only on the
// right count as equal, while the same parts present only on the left give 1 and 2. Swapping the
// arguments can therefore change more than the sign.
TEST(MaskCompare, DifferencesInTheOrderTheyAreChecked)
{
    struct Case {
        const char *what;
        MaskPtr a, b;
        int expected; // exact value, or its sign when `signOnly`
        bool signOnly;
    };
    // The bits case uses 2^32 and 2^33, which would both be 0 if cut to 32 bits and so compare
    // equal. In the named value case the first pair, 0x10 and 0x10, ties, and 0x30 against 0x20
    // decides. String cases take their expected value from StringCompare itself.
    Case cases[] = {
        {"equal", Build("d", "flags", 0xF0, {0x10}), Build("d", "flags", 0xF0, {0x10}), 0, false},
        {"no named values on the left", Build("d", "flags", 0xF0, {}), Build("d", "flags", 0xF0, {0x10, 0x20}), 0,
         false},
        {"named values only on the left", Build("d", "flags", 0xF0, {0x10, 0x20}), Build("d", "flags", 0xF0, {}), 2,
         false},
        {"no description on the left", Build(nullptr, "flags", 1, {}), Build("d", "flags", 1, {}), 0, false},
        {"description only on the left", Build("d", "flags", 1, {}), Build(nullptr, "flags", 1, {}), 1, false},
        {"bits above 32", Build("d", "n", UINT64_C(1) << 32, {}), Build("d", "n", UINT64_C(1) << 33, {}), -1, false},
        {"bits greater", Build("d", "n", 3, {}), Build("d", "n", 2, {}), 1, false},
        {"names", Build("d", "a", 1, {}), Build("d", "b", 1, {}), StringCompare(Text("a").get(), Text("b").get()),
         true},
        {"named value differs", Build(nullptr, "n", 0xF0, {0x10, 0x30}), Build(nullptr, "n", 0xF0, {0x10, 0x20}), 1,
         false},
        {"description before name", Build("x", "a", 1, {}), Build("y", "b", 1, {}),
         StringCompare(Text("x").get(), Text("y").get()), true},
    };
    for (Case &c : cases) {
        int result = MaskCompare(c.a.get(), c.b.get());
        if (c.signOnly)
            EXPECT_EQ(Sign(result), Sign(c.expected)) << c.what;
        else
            EXPECT_EQ(result, c.expected) << c.what;
    }
}

// Checks which parts a copy shares with its source by comparing handles. Name and named values
// must be separate objects with equal content, whereas the description must be the very same
// handle.
TEST(MaskCopy, OwnNameAndValuesSharedDescription)
{
    MaskPtr source = Build("described", "flags", 0x0F, {1, 2, 3});
    Mask *raw = nullptr;
    ASSERT_EQ(MaskCreateCopy(&raw, source.get()), RC_SUCCESS);
    MaskPtr copy(raw);
    // Equal content is checked first, so the differing handles below mean separate objects and not
    // different data.
    EXPECT_EQ(MaskCompare(copy.get(), source.get()), 0);
    HSTRING a = nullptr, b = nullptr;
    MaskQueryName(copy.get(), &a);
    MaskQueryName(source.get(), &b);
    EXPECT_NE(a, b);
    MaskQueryDescription(copy.get(), &a);
    MaskQueryDescription(source.get(), &b);
    EXPECT_EQ(a, b);
    Value *first = nullptr, *original = nullptr;
    MaskQueryFixedValueByIndex(copy.get(), 0, &first);
    MaskQueryFixedValueByIndex(source.get(), 0, &original);
    EXPECT_NE(first, original);
    EXPECT_EQ(ValueCompare(first, original), 0);
    EXPECT_EQ(MaskCreateCopy(&raw, nullptr), RC_INVALID_PARAMETER);
}

TEST(MaskNamedValues, DeleteAndBitLength)
{
    MaskPtr mask = Build(nullptr, "m", 0xFF, {10, 20, 30});
    // With three values the valid indexes are 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(MaskDeleteFixedValueAtIndex(mask.get(), 3), RC_OUT_OF_RANGE);
    EXPECT_EQ(MaskDeleteFixedValueAtIndex(mask.get(), -1), RC_OUT_OF_RANGE);
    ASSERT_EQ(MaskDeleteFixedValueAtIndex(mask.get(), 0), RC_SUCCESS);
    uint32_t count = 0;
    MaskQueryFixedValueCount(mask.get(), &count);
    ASSERT_EQ(count, 2u);
    Value *v = nullptr;
    uint64_t pattern = 0;
    // Deleting index 0 moves the rest down: 20 is now at 0, 30 at 1, and index 2 is out of range.
    MaskQueryFixedValueByIndex(mask.get(), 0, &v);
    ValueQueryNumberUnsigned(v, &pattern);
    EXPECT_EQ(pattern, 20u);
    MaskQueryFixedValueByIndex(mask.get(), 1, &v);
    ValueQueryNumberUnsigned(v, &pattern);
    EXPECT_EQ(pattern, 30u);
    EXPECT_EQ(MaskQueryFixedValueByIndex(mask.get(), 2, &v), RC_OUT_OF_RANGE);

    ASSERT_EQ(MaskSetValueBitLength(mask.get(), 16), RC_SUCCESS);
    EXPECT_EQ(MaskSetValueBitLength(mask.get(), 65), RC_INVALID_PARAMETER);
    // The length reaches the named values as well as the mask. They still hold 16 here, so the
    // refused 65 changed nothing in them.
    for (uint32_t i = 0; i < 2; ++i) {
        int32_t bits = 0;
        MaskQueryFixedValueByIndex(mask.get(), i, &v);
        ValueQueryBitLength(v, &bits);
        EXPECT_EQ(bits, 16);
    }
}

TEST(MaskLifetime, ReferencesAndClientData)
{
    MaskPtr mask = Build(nullptr, nullptr, 0, {});
    // A lambda without captures converts to a plain function pointer, so the counter has to be
    // static. It is set to 0 again because a static keeps its value when the test is repeated in
    // one process.
    static int released = 0;
    released = 0;
    FNDESTROY release = [](void *) -> RC {
        ++released;
        return 0;
    };
    int data = 0;
    ASSERT_EQ(MaskSetUserData(mask.get(), &data, release), RC_SUCCESS);
    Mask *second = nullptr;
    ASSERT_EQ(MaskCreateReference(&second, mask.get()), RC_SUCCESS);
    // This gives up one of two references, so the mask lives on and the release callback must not
    // have run.
    EXPECT_EQ(MaskDestroy(second), RC_SUCCESS);
    EXPECT_EQ(released, 0);
    // Replacing the data releases the old data at once, bringing the count to 1. Data set again is
    // released with the last reference, bringing it to 2.
    ASSERT_EQ(MaskSetUserData(mask.get(), nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(released, 1);
    ASSERT_EQ(MaskSetUserData(mask.get(), &data, release), RC_SUCCESS);
    mask.reset();
    EXPECT_EQ(released, 2);
    EXPECT_EQ(MaskDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MaskCreateReference(&second, nullptr), RC_INVALID_PARAMETER);
    // Starting from a non-null handle shows that the query itself writes null for a mask without a
    // name.
    HSTRING name = reinterpret_cast<HSTRING>(1);
    MaskPtr unnamed = Build(nullptr, nullptr, 0, {});
    ASSERT_EQ(MaskQueryName(unnamed.get(), &name), RC_SUCCESS);
    EXPECT_EQ(name, nullptr);
}
