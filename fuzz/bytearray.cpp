// The byte array against a std::vector model: the input is a program of
// inserts, deletes, replaces, fills, finds (with any window size) and reads;
// every answer must be the model's, or the input is a finding.
#include "bytearray.h"
#include "fuzzsupport.h"

#include <algorithm>
#include <vector>

using namespace fuzz;

namespace {

// Turns the fuzzer's input into the operands of the steps. Once the input is used up byte() gives
// 0, so a step that began with the last byte still gets defined operands.
class Program {
public:
    Program(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Takes two bytes, high byte first, and folds them into the range: 01 02 is 258, which with
    // limit 99 gives 258 % 100 = 58. UINT64_MAX is handled apart because limit + 1 would wrap to 0
    // and the modulo would divide by zero.
    uint64_t number(uint64_t limit) // 0 .. limit
    {
        uint64_t n = byte();
        n = n << 8 | byte();
        return limit == UINT64_MAX ? n : n % (limit + 1);
    }
    // The first byte chooses the length modulo most + 1, and the content follows it: with most 64,
    // a byte of 70 asks for 70 % 65 = 5 bytes.
    std::vector<uint8_t> bytes(size_t most)
    {
        const size_t count = std::min<size_t>(byte() % (most + 1), size_ - std::min(at_, size_));
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + count);
        at_ += count;
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Reads the whole array through a view of its own, independent of the one the steps use. An empty
// array returns early, before a view or buffer exists that would need releasing.
std::vector<uint8_t> Content(ByteArray *array)
{
    BYTEARRAYLENGTH length = 0;
    FUZZ_CHECK(ByteArrayQueryLength(array, &length) == RC_SUCCESS);
    std::vector<uint8_t> out;
    if (length == 0)
        return out;
    ByteView *view = nullptr;
    FUZZ_CHECK(ByteViewCreate(&view, array) == RC_SUCCESS);
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    const BYTEARRAYRANGE all = {0, length};
    FUZZ_CHECK(ByteViewReadRange(view, &all, &buffer) == RC_SUCCESS);
    FUZZ_CHECK(buffer.count == length);
    const uint8_t *items = static_cast<const uint8_t *>(buffer.items);
    // The bytes are copied out here because the buffer gives up its items on the next line.
    out.assign(items, items + buffer.count);
    GrowArrayEmpty(&buffer);
    ByteViewDestroy(view);
    return out;
}

} // namespace

// Applies each step to the array and to the model. The view is made once, while the array is still
// empty, and kept through all edits, so finds and reads also check that it follows the changes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    Program program(data, size);
    std::vector<uint8_t> model;
    ByteArray *array = nullptr;
    FUZZ_CHECK(ByteArrayCreate(&array) == RC_SUCCESS);
    ByteView *view = nullptr;
    FUZZ_CHECK(ByteViewCreate(&view, array) == RC_SUCCESS);
    int steps = 0;
    // The size is tested only before a step, and inserting the array into itself can double it, so
    // the model can reach just under 128 KiB. Below 64 KiB at the start of a step, the two bytes
    // of number() can reach each position.
    while (!program.done() && steps++ < 200 && model.size() < (1u << 16)) {
        const uint64_t length = model.size();
        switch (program.byte() % 8) {
        case 0: { // insert
            const uint64_t pos = program.number(length);
            const std::vector<uint8_t> bytes = program.bytes(64);
            RC rc = ByteArrayInsertBytes(array, pos, bytes.data(), bytes.size());
            // An insert of nothing may succeed or be refused; the model is the same either way.
            FUZZ_CHECK(rc == RC_SUCCESS || bytes.empty());
            if (rc == RC_SUCCESS)
                model.insert(model.begin() + pos, bytes.begin(), bytes.end());
            break;
        }
        case 1: { // delete
            const uint64_t pos = program.number(length);
            // Bounded by what follows pos, so the range fits and the delete has to succeed, also
            // with length 0 or at the very end.
            const uint64_t len = program.number(length - pos);
            const BYTEARRAYRANGE range = {pos, len};
            FUZZ_CHECK(ByteArrayDeleteRange(array, &range) == RC_SUCCESS);
            model.erase(model.begin() + pos, model.begin() + pos + len);
            break;
        }
        case 2: { // replace in place
            const std::vector<uint8_t> bytes = program.bytes(32);
            // Must come before the subtraction below, which would wrap around for a replacement
            // longer than the array.
            if (bytes.size() > length)
                break;
            const uint64_t pos = program.number(length - bytes.size());
            GROW_ARRAY64 buffer;
            GrowArrayInit(&buffer, 1, nullptr);
            if (!bytes.empty())
                GrowArrayAppend(&buffer, bytes.data(), bytes.size());
            const BYTEARRAYRANGE range = {pos, bytes.size()};
            RC rc = ByteArrayWrite(array, &range, &buffer);
            GrowArrayEmpty(&buffer);
            // As with inserts, only an empty replacement may be refused, and then the copy below
            // moves nothing.
            FUZZ_CHECK(rc == RC_SUCCESS || bytes.empty());
            std::copy(bytes.begin(), bytes.end(), model.begin() + pos);
            break;
        }
        case 3: { // fill, also of nothing and at the end
            const uint64_t pos = program.number(length);
            // A quarter of the control byte's values give length 0. The others may reach up to 64
            // bytes past the end, so refusals are tried too: with length 10 and pos 4, a len of 6
            // fits and 7 is refused.
            const uint64_t len = program.byte() % 4 == 0 ? 0 : program.number(std::min<uint64_t>(length - pos + 64, 512));
            std::vector<uint8_t> pattern = program.bytes(8);
            if (pattern.empty())
                pattern.push_back(0x5A);
            const BYTEARRAYRANGE range = {pos, len};
            // A range that runs past the end is refused unless it starts there.
            const bool fits = pos == length || pos + len <= length;
            RC rc = ByteArrayFillRange(array, &range, pattern.data(), pattern.size());
            // Checked in both directions: a fitting range must succeed and any other must fail.
            FUZZ_CHECK((rc == RC_SUCCESS) == fits);
            if (rc == RC_SUCCESS) {
                // The pattern restarts at the beginning of the range and may be cut at its end: 3
                // bytes over a len of 7 give 0 1 2 0 1 2 0.
                std::vector<uint8_t> block(len);
                for (uint64_t i = 0; i < len; i++)
                    block[i] = pattern[i % pattern.size()];
                // A fill inside the array overwrites, so the old bytes go first. One that starts
                // at the end appends len bytes, and there is nothing to erase.
                if (pos < length)
                    model.erase(model.begin() + pos, model.begin() + pos + len);
                model.insert(model.begin() + pos, block.begin(), block.end());
            }
            break;
        }
        case 4: { // find, with any window
            std::vector<uint8_t> pattern = program.bytes(12);
            // The stretch taken from the model is 1 to 12 bytes long, clipped at the end. It need
            // not be found, since the search may start after it.
            if (program.byte() % 2 && length) { // often a pattern that is there
                const uint64_t from = program.number(length - 1);
                const uint64_t count = std::min<uint64_t>(1 + program.byte() % 12, length - from);
                pattern.assign(model.begin() + from, model.begin() + from + count);
            }
            // Windows of 1 to 16 bytes are often smaller than the pattern, so matches that cross
            // window borders get tested.
            const uint64_t window = 1 + program.byte() % 16;
            FUZZ_CHECK(ByteViewSetWindowSize(view, window) == RC_SUCCESS);
            const uint64_t start = program.number(length);
            FIND_PARAMS params;
            FindParamsInit(&params);
            params.type = FIND_TYPE_TEXT;
            if (!pattern.empty())
                GrowArrayAppend(&params.pattern, pattern.data(), pattern.size());
            params.start = start;
            params.length = length - start;
            BYTEARRAYRANGE hit = {0, 0};
            bool found = false;
            FUZZ_CHECK(ByteViewFind(view, &params, &hit, &found) == RC_SUCCESS);
            // Released before the answer is judged, so that the early break for an empty pattern
            // leaks nothing.
            FindParamsRelease(&params);
            // Kept away from std::search, which reports an empty pattern as found at the start,
            // whereas the view must report no hit.
            if (pattern.empty()) {
                FUZZ_CHECK(!found);
                break;
            }
            // Gives the first occurrence at or after start, so the view must report the lowest
            // position, not just any match.
            auto it = std::search(model.begin() + start, model.end(), pattern.begin(), pattern.end());
            FUZZ_CHECK(found == (it != model.end()));
            if (found)
                FUZZ_CHECK(hit.pos == static_cast<uint64_t>(it - model.begin()) && hit.len == pattern.size());
            break;
        }
        case 5: { // read
            if (length == 0)
                break;
            const uint64_t pos = program.number(length - 1);
            // At least 1 and at most length - pos, so the read stays in bounds and must return
            // exactly len bytes.
            const uint64_t len = 1 + program.number(length - pos - 1);
            GROW_ARRAY64 buffer;
            GrowArrayInit(&buffer, 1, nullptr);
            const BYTEARRAYRANGE range = {pos, len};
            FUZZ_CHECK(ByteViewReadRange(view, &range, &buffer) == RC_SUCCESS);
            FUZZ_CHECK(buffer.count == len);
            FUZZ_CHECK(std::equal(model.begin() + pos, model.begin() + pos + len,
                                  static_cast<const uint8_t *>(buffer.items)));
            GrowArrayEmpty(&buffer);
            break;
        }
        case 6: { // a range of the array inserted into itself
            const uint64_t pos = program.number(length);
            const uint64_t len = program.number(length - pos);
            const uint64_t to = program.number(length);
            if (len == 0)
                break;
            ByteArray *copy = nullptr;
            const BYTEARRAYRANGE range = {pos, len};
            FUZZ_CHECK(ByteArrayCreateFromRange(&copy, &range, array) == RC_SUCCESS);
            FUZZ_CHECK(ByteArrayInsertByteArray(array, to, copy) == RC_SUCCESS);
            // The copy goes away right after the insert, so the later checks also show that the
            // array keeps the bytes without it.
            ByteArrayDestroy(copy);
            // Taken out first because a vector's insert must not be given iterators into that same
            // vector.
            const std::vector<uint8_t> part(model.begin() + pos, model.begin() + pos + len);
            model.insert(model.begin() + to, part.begin(), part.end());
            break;
        }
        case 7: { // a range out of bounds is refused and changes nothing
            // Starts 1 to 256 bytes past the end; a start equal to length would still be a valid
            // position.
            const BYTEARRAYRANGE range = {length + 1 + program.byte(), 1};
            FUZZ_CHECK(ByteArrayDeleteRange(array, &range) != RC_SUCCESS);
            break;
        }
        }
        // Reached after each step, also one that left its case early, so a wrong length shows at
        // the step that caused it. The bytes are compared in full only once, after the loop.
        BYTEARRAYLENGTH now = 0;
        FUZZ_CHECK(ByteArrayQueryLength(array, &now) == RC_SUCCESS && now == model.size());
    }
    FUZZ_CHECK(Content(array) == model);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
    return 0;
}
