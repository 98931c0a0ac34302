// Whether a compiled Lua chunk reaches anything beyond its own locals, read
// from the bytecode lua_dump writes (Lua 5.2's layout).  Every global a chunk
// names goes through its environment, an upvalue: a chunk none of whose
// functions reads or writes an upvalue can only compute with its constants
// and its locals (a string's methods among them) and then return or fail, so
// it gives the same every time it runs and changes nothing.
#include "luastate.h"
#include "scriptreach.h"

#include <lua.hpp>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

static_assert(LUA_VERSION_NUM == 502, "the bytecode read here is Lua 5.2's");

namespace {

// The instructions that reach an upvalue, the environment among them.
enum : uint32_t { kGetUpvalue = 5, kGetTableOfUpvalue = 6, kSetTableOfUpvalue = 8, kSetUpvalue = 9 };
constexpr size_t kHeaderSize = 18;
constexpr int kMostNesting = 200;

int Collect(lua_State *, const void *bytes, size_t size, void *data)
{
    try {
        static_cast<std::string *>(data)->append(static_cast<const char *>(bytes), size);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return 0;
}

class DumpReader {
public:
    explicit DumpReader(const std::string &dump) : d_(dump) {}

    bool Header()
    {
        if (d_.size() < kHeaderSize || std::memcmp(d_.data(), LUA_SIGNATURE, 4) != 0 || Byte(4) != 0x52 ||
            Byte(5) != 0 || Byte(6) != 1)
            return false;
        intSize_ = Byte(7);
        sizeSize_ = Byte(8);
        numberSize_ = Byte(10);
        at_ = kHeaderSize;
        return intSize_ >= 1 && intSize_ <= 8 && sizeSize_ >= 1 && sizeSize_ <= 8 && Byte(9) == 4 && numberSize_ >= 1 &&
               numberSize_ <= 16;
    }

    // One function and those nested in it; false when one reaches an upvalue
    // or the dump is not as expected.
    bool Function(int depth)
    {
        uint64_t count = 0;
        if (depth > kMostNesting || !Skip(2 * intSize_ + 3) || !Count(intSize_, 4, &count))
            return false;
        for (uint64_t i = 0; i < count; i++, at_ += 4) {
            uint32_t op = Byte(at_) & 0x3F;
            if (op == kGetUpvalue || op == kGetTableOfUpvalue || op == kSetTableOfUpvalue || op == kSetUpvalue)
                return false;
        }
        if (!Count(intSize_, 1, &count))
            return false;
        for (uint64_t i = 0; i < count; i++) {
            if (!Skip(1))
                return false;
            switch (Byte(at_ - 1)) {
            case LUA_TNIL:
                break;
            case LUA_TBOOLEAN:
                if (!Skip(1))
                    return false;
                break;
            case LUA_TNUMBER:
                if (!Skip(numberSize_))
                    return false;
                break;
            case LUA_TSTRING:
                if (!String())
                    return false;
                break;
            default:
                return false;
            }
        }
        if (!Count(intSize_, 1, &count))
            return false;
        for (uint64_t i = 0; i < count; i++)
            if (!Function(depth + 1))
                return false;
        // upvalues, then the debug information
        if (!Count(intSize_, 2, &count) || !Skip(2 * count) || !String() || !Count(intSize_, intSize_, &count) ||
            !Skip(count * intSize_) || !Count(intSize_, 1, &count))
            return false;
        for (uint64_t i = 0; i < count; i++)
            if (!String() || !Skip(2 * intSize_))
                return false;
        if (!Count(intSize_, 1, &count))
            return false;
        for (uint64_t i = 0; i < count; i++)
            if (!String())
                return false;
        return true;
    }

    bool AtEnd() const { return at_ == d_.size(); }

private:
    uint32_t Byte(size_t at) const { return static_cast<unsigned char>(d_[at]); }

    bool Skip(uint64_t bytes)
    {
        if (bytes > d_.size() - at_)
            return false;
        at_ += bytes;
        return true;
    }

    // A little-endian number of `size` bytes.
    bool Number(size_t size, uint64_t *number)
    {
        if (size > d_.size() - at_)
            return false;
        uint64_t n = 0;
        for (size_t i = 0; i < size; i++)
            n |= static_cast<uint64_t>(Byte(at_ + i)) << (8 * i);
        at_ += size;
        *number = n;
        return true;
    }

    // A count of items of at least `least` bytes each, that the dump can hold.
    bool Count(size_t size, uint64_t least, uint64_t *count)
    {
        if (!Number(size, count))
            return false;
        if (size < 8 && (*count >> (8 * size - 1)))
            return false;
        return *count <= (d_.size() - at_) / least;
    }

    bool String()
    {
        uint64_t size = 0;
        return Number(sizeSize_, &size) && Skip(size);
    }

    const std::string &d_;
    size_t at_ = 0;
    size_t intSize_ = 4, sizeSize_ = 8, numberSize_ = 8;
};

} // namespace

bool LuaChunkStaysAlone(lua_State *L)
{
    std::string dump;
    if (!lua_isfunction(L, -1) || lua_dump(L, Collect, &dump) != 0)
        return false;
    DumpReader reader(dump);
    return reader.Header() && reader.Function(0) && reader.AtEnd();
}

bool LuaTextStaysAlone(const char *text, size_t length)
{
    // compiled as the engine compiles it, in a state of its own
    lua_State *L = luaL_newstate();
    if (!L)
        return false;
    bool alone = luaL_loadbufferx(L, text, length, "=", "t") == LUA_OK && LuaChunkStaysAlone(L);
    lua_close(L);
    return alone;
}
