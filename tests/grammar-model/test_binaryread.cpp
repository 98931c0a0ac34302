// Reading binary elements: the value is the element's bits (at most 8192 of
// them), the length is the whole element, and data that runs out is a
// message with the out-of-data flag, not an error.
#include "grammartest.h"
#include "mappedbytes.h"

#include "elementbinary.h"
#include "testsupport.h"

#include <algorithm>
#include <cstdio>

using namespace grammartest;

namespace {

// A length of -99 matches none of the lengths expected in these tests, so a read that leaves its
// output alone shows up.
struct Read {
    RC rc = -1;
    std::string hex; // the value's bytes, "-" for none
    int64_t length = -99;
    bool outOfData = false;
    bool enabled = false;
};

// Two lowercase digits per byte, with the third char of pair for the terminator. No bytes give an
// empty text, which stays distinct from the "-" of a missing value.
std::string Hex(const uint8_t *bytes, uint64_t count)
{
    std::string text;
    char pair[3];
    for (uint64_t i = 0; i < count; i++) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Position and available are bit counts. The bytes queried from the value belong to it, so they
// are turned into text before the value is destroyed.
Read ReadElement(StructureMapper *mapper, StructureElement *element, int64_t position, int64_t available)
{
    Read read;
    Value *value = nullptr;
    read.rc = StructureElementReadValue(mapper, element, position, available, &value, &read.length, &read.outOfData,
                                        &read.enabled);
    if (value) {
        const uint8_t *bytes = nullptr;
        uint64_t count = 0;
        ValueQueryBinary(value, &bytes, &count);
        read.hex = Hex(bytes, count);
        ValueDestroy(value);
    } else {
        read.hex = "-";
    }
    return read;
}

class BinaryRead : public GrammarFixture {
protected:
    StructureElement *Binary(int64_t length, LENGTH_UNIT unit)
    {
        StructureElement *element = NewElement(ELEMENT_BINARY, "blob");
        // A remaining length is what a new binary element already has, so the setter is skipped
        // and the default itself gets tested.
        if (length != LENGTH_REMAINING) {
            EXPECT_EQ(StructureElementSetLength(element, length, nullptr, unit), RC_SUCCESS);
        }
        return element;
    }
};

TEST_F(BinaryRead, CasesOverMemory)
{
    MappedBytes data(std::string("\xAB\xCD\x01\x02\x03\x04\x05\x06\x07\x08", 10));
    struct Case {
        const char *what;
        int64_t length;
        LENGTH_UNIT unit;
        int64_t position;
        int64_t available;
        const char *hex;
        int64_t readLength;
        bool outOfData;
        bool enabled;
    };
    // Bits count from the top of a byte and the value is right-aligned. AB is 1010 1011, so three
    // bits at bit 4 are 101, shown as 05. Twelve bits from there are B, C and D, shown as 0bcd in
    // two bytes. Five bytes need 40 bits where 32 remain: there is no value, yet the call succeeds
    // and reports the wanted 40.
    const Case cases[] = {
        {"the default length takes the rest", LENGTH_REMAINING, LENGTH_UNIT_BYTES, 0, 80, "abcd0102030405060708", 80,
         false, true},
        {"three bits at bit 4", 3, LENGTH_UNIT_BITS, 4, 76, "05", 3, false, true},
        {"bytes from a byte position", 2, LENGTH_UNIT_BYTES, 16, 64, "0102", 16, false, true},
        {"bits across a byte boundary", 12, LENGTH_UNIT_BITS, 4, 76, "0bcd", 12, false, true},
        {"nothing left", LENGTH_REMAINING, LENGTH_UNIT_BYTES, 80, 0, "-", 0, true, true},
        {"five bytes where 32 bits remain", 5, LENGTH_UNIT_BYTES, 48, 32, "-", 40, true, true},
    };
    for (const Case &c : cases) {
        StructureElement *element = Binary(c.length, c.unit);
        Read read = ReadElement(data.mapper, element, c.position, c.available);
        EXPECT_EQ(read.rc, RC_SUCCESS) << c.what;
        EXPECT_EQ(read.hex, c.hex) << c.what;
        EXPECT_EQ(read.length, c.readLength) << c.what;
        EXPECT_EQ(read.outOfData, c.outOfData) << c.what;
        EXPECT_EQ(read.enabled, c.enabled) << c.what;
    }
    // Only the last two cases run out of data, so the other four must log nothing.
    ASSERT_EQ(data.log.messages.size(), 2u);
    EXPECT_EQ(data.log.summaries()[0],
              "BIN/1/6/h: Length '0' bits for element 'blob' exceeds remaining size of '0' bits");
    EXPECT_EQ(data.log.summaries()[1],
              "BIN/1/6: Length '40' bits for element 'blob' exceeds remaining size of '32' bits")
        << "only the first message since the log's last reset is highlighted";
}

// An element can come out not enabled in two ways: a zero length gives no value and no out-of-data
// flag, while a disabled element still gives its bytes, here 61 62 for "ab".
TEST_F(BinaryRead, ZeroLengthAndDisabled)
{
    MappedBytes data("abcd");
    StructureElement *element = NewElement(ELEMENT_BINARY, "empty");
    LENGTH_DATA *length = nullptr;
    StructureElementQueryLengthData(element, false, &length);
    length->number = 0; // a length of 0 cannot be set through the setter, which stores "remaining"
    Read read = ReadElement(data.mapper, element, 0, 32);
    EXPECT_EQ(read.rc, RC_SUCCESS);
    EXPECT_EQ(read.hex, "-");
    EXPECT_EQ(read.length, 0);
    EXPECT_FALSE(read.outOfData);
    EXPECT_FALSE(read.enabled);
    StructureElement *disabled = Binary(2, LENGTH_UNIT_BYTES);
    ASSERT_EQ(StructureElementSetDisabled(disabled, true), RC_SUCCESS);
    read = ReadElement(data.mapper, disabled, 0, 32);
    EXPECT_EQ(read.hex, "6162");
    EXPECT_FALSE(read.enabled);
}

TEST_F(BinaryRead, ExpressionLengthsAreEvaluatedByTheMapper)
{
    MappedBytes data("0123456789");
    // With count at 3 the length count*2 is 6 bytes, or 48 bits. The read starts at bit 8, the
    // second character, so it returns the digits 1 to 6, which are 31 to 36 in hex.
    data.AddResult(NewElement(ELEMENT_NUMBER, "count"), 3);
    StructureElement *element = NewElement(ELEMENT_BINARY, "counted");
    Text text("count*2");
    ASSERT_EQ(StructureElementSetLength(element, 0, text, LENGTH_UNIT_BYTES), RC_SUCCESS);
    Read read = ReadElement(data.mapper, element, 8, 72);
    EXPECT_EQ(read.rc, RC_SUCCESS);
    EXPECT_EQ(read.hex, "313233343536");
    EXPECT_EQ(read.length, 48);
}

TEST_F(BinaryRead, ALongElementReadsTheCappedValueWithTheFullLength)
{
    std::string bytes(3000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 7);
    MappedBytes data(bytes);
    // 2000 bytes are 16000 bits, above the cap of 8192 bits, so the value holds the first 1024
    // bytes while the length still covers the whole element. The 3000 bytes of data keep the read
    // from running out.
    StructureElement *element = Binary(2000, LENGTH_UNIT_BYTES);
    Read read = ReadElement(data.mapper, element, 0, 3000 * 8);
    EXPECT_EQ(read.rc, RC_SUCCESS);
    EXPECT_EQ(read.length, 16000);
    EXPECT_EQ(read.hex, Hex(reinterpret_cast<const uint8_t *>(bytes.data()), 1024));
}

TEST_F(BinaryRead, ARealFileReadsAsXxdShowsIt)
{
    if (!testsupport::HaveProgram("xxd"))
        GTEST_SKIP() << "xxd is not installed";
    testsupport::TempDir folder;
    std::string path = folder.file("sample.bin");
    std::vector<uint8_t> bytes(200000);
    // The product alone would repeat after 256 bytes. Mixing in i >> 8 makes the blocks differ:
    // offset 0 holds 0 and offset 256 holds 1, so a read from the wrong block is noticed.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
    testsupport::WriteFile(path, bytes);
    MappedBytes data(path.c_str(), true);
    struct Case {
        int64_t position;
        int64_t count;
    };
    // The ranges are the start of the file, a stretch across offset 65536, the last ten bytes up
    // to the exact end, and a single byte at an odd offset.
    for (const Case &c : {Case{0, 16}, Case{65530, 12}, Case{199990, 10}, Case{123457, 1}}) {
        StructureElement *element = Binary(c.count, LENGTH_UNIT_BYTES);
        Read read = ReadElement(data.mapper, element, c.position * 8, (200000 - c.position) * 8);
        std::string expected = testsupport::RunCommand("xxd -p -s " + std::to_string(c.position) + " -l " +
                                                       std::to_string(c.count) + " " + testsupport::ShellQuote(path));
        // xxd puts newlines into its plain output, which the hex of the read does not have.
        expected.erase(std::remove(expected.begin(), expected.end(), '\n'), expected.end());
        EXPECT_EQ(read.hex, expected) << c.position;
        EXPECT_EQ(read.length, c.count * 8);
    }
}

TEST_F(BinaryRead, ConvertingANumberKeepsItsLengthOnly)
{
    StructureElement *element = NewElement(ELEMENT_NUMBER, "n");
    // The number kind keeps its length first in its data, as binary does.
    LENGTH_DATA *length = StructureElementGetLengthData(element);
    ASSERT_NE(length, nullptr);
    length->number = 4;
    length->setLocally = true;
    ASSERT_EQ(StructureElementSetType(element, ELEMENT_BINARY), RC_SUCCESS);
    // Number, unit and, further down, derived start with values other than the expected ones, so
    // the checks prove that the queries wrote them.
    int64_t number = 0;
    LENGTH_UNIT unit = LENGTH_UNIT_BITS;
    HSTRING text = nullptr;
    StructureElementQueryLength(element, &number, &text, &unit);
    EXPECT_EQ(number, 4);
    EXPECT_EQ(unit, LENGTH_UNIT_BYTES);
    EXPECT_EQ(text, nullptr);
    bool derived = true;
    StructureElementBinaryQueryLengthDerived(element, &derived);
    EXPECT_FALSE(derived);
}

TEST_F(BinaryRead, AnInheritedLengthComparesEqual)
{
    StructureElement *parent = Binary(7, LENGTH_UNIT_BYTES);
    StructureElement *derived = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&derived, parent), RC_SUCCESS);
    // This element was not made by NewElement, so it is listed by hand for TearDown to release.
    elements.push_back(derived);
    StructureElement *other = Binary(3, LENGTH_UNIT_BITS);
    ELEMENT_KIND_AREA *area = StructureElementQueryKindArea(derived);
    // The lengths in effect are 7 bytes and 3 bits, yet the result is 0: a length that is only
    // inherited does not count as a difference.
    EXPECT_EQ(StructureElementBinaryCompare(area, StructureElementQueryKindArea(other), other), 0);
    int64_t number = 0;
    StructureElementQueryLength(derived, &number, nullptr, nullptr);
    EXPECT_EQ(number, 7) << "the derived element reads its parent's length";
}

} // namespace
