// Who releases what: an object made by a constructor releases its core record
// exactly once when it is collected (or when its state closes), __disown stops
// that, and objects that methods return or engines hand over never release.
#include "luacases.h"

#include "luabinding.h"
#include "luaengine.h"

#include "bytearray.h"

#include <lua.hpp>

using luacases::Engine;
using luacases::RunCases;

namespace {

int32_t References(const void *record)
{
    int32_t count = 0;
    memcpy(&count, record, sizeof count);
    return count;
}

struct GlobalHandle {
    const char *name;
    const char *className;
    void *handle;
};

RC FetchGlobal(lua_State *L, void *context)
{
    GlobalHandle *global = static_cast<GlobalHandle *>(context);
    void *type = nullptr;
    LuaBindingQueryType(global->className, &type);
    lua_getglobal(L, global->name);
    RC rc = LuaBindingQueryHandle(L, -1, type, &global->handle);
    lua_pop(L, 1);
    return rc;
}

} // namespace

TEST(LuaOwnership, CountedThroughDummy)
{
    RunCases({
        {"owning objects release once, borrowed ones never",
         R"lua(local a = ostrix.ByteArray()
print(a.dummy)
local v1, v2 = ostrix.ByteView(a), ostrix.ByteView(a)
print(a.dummy)
v1 = nil
collectgarbage()
print(a.dummy)
local b = v2:getByteArray()
b = nil
collectgarbage()
print(a.dummy)
v2 = nil
collectgarbage()
collectgarbage()
print(a.dummy)
local log, source = ostrix.Log(), ostrix.LogSrc()
log:attachSource(source)
print(log.dummy)
source = nil
collectgarbage()
print(log.dummy)
)lua",
         "1\n3\n2\n2\n1\n2\n1\n"},
    });
}

// A disowned object is no longer released by the script; whoever takes it
// over releases it.  Objects still owned when the state closes are released
// then.
TEST(LuaOwnership, Disown)
{
    ByteArray *array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    GlobalHandle kept = {"kept", "ByteView", nullptr};
    {
        Engine engine;
        ASSERT_EQ(ScriptEngineSetGlobalObject(engine, "data", "ByteArray", array), RC_SUCCESS);
        ASSERT_EQ(engine.run(R"lua(owned = ostrix.ByteView(data)
kept = ostrix.ByteView(data)
kept:__disown()
collectgarbage()
print(data.dummy)
)lua"),
                  0);
        EXPECT_EQ(engine.output(), "3\n");
        ASSERT_EQ(LuaEngineGuard(engine, FetchGlobal, &kept), RC_SUCCESS);
        ASSERT_NE(kept.handle, nullptr);
        ASSERT_EQ(engine.run("kept = nil collectgarbage() print(data.dummy)"), RC_SUCCESS);
        EXPECT_EQ(engine.output(), "3\n");
    }
    // The owned view went with the state; the disowned one stays.
    EXPECT_EQ(References(array), 2);
    ByteView *view = static_cast<ByteView *>(kept.handle);
    ByteArray *viewed = nullptr;
    ASSERT_EQ(ByteViewQueryByteArray(view, &viewed), RC_SUCCESS);
    EXPECT_EQ(viewed, array);
    EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
    EXPECT_EQ(References(array), 1);
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
}
