// Owning wrappers of the core's reference-counted handles for tests, and a
// core string made from UTF-8 text.
#ifndef TRELLAN_TEST_COREOBJECTS_H
#define TRELLAN_TEST_COREOBJECTS_H

#include "grammarmgr.h"
#include "mask.h"
#include "qorstring.h"
#include "qoscript.h"
#include "value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

template <typename T, RC (*Release)(T *)> struct HandleRelease {
    void operator()(T *handle) const { Release(handle); }
};

using StringPtr = std::unique_ptr<QorString, HandleRelease<QorString, StringDestroy>>;
using ValuePtr = std::unique_ptr<Value, HandleRelease<Value, ValueDestroy>>;
using MaskPtr = std::unique_ptr<Mask, HandleRelease<Mask, MaskDestroy>>;
using ScriptPtr = std::unique_ptr<Script, HandleRelease<Script, ScriptDestroy>>;

inline StringPtr Text(const std::string &utf8)
{
    HSTRING s = nullptr;
    EXPECT_EQ(StringCreateFromUtf8String(&s, nullptr, utf8.c_str()), RC_SUCCESS);
    return StringPtr(s);
}

// The UTF-8 text of a string, "<none>" for a missing one.
inline std::string Utf8(HSTRING s)
{
    if (!s)
        return "<none>";
    const char *text = StringGetUTF8String(s);
    return text ? text : "";
}

// Bytes from hexadecimal digits, as the python3 oracles print them.
inline std::vector<uint8_t> FromHex(const std::string &hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline ValuePtr NewValue()
{
    Value *v = nullptr;
    EXPECT_EQ(ValueCreate(&v), RC_SUCCESS);
    return ValuePtr(v);
}

inline ScriptPtr NewScript()
{
    Script *s = nullptr;
    EXPECT_EQ(ScriptCreate(&s), RC_SUCCESS);
    return ScriptPtr(s);
}

// Unregisters every grammar of a registry: the registry and its grammars
// hold each other, and grammars that refer to each other go once it lets
// them go.
inline void EmptyRegistry(GrammarMgr *registry)
{
    int32_t count = 0;
    while (GrammarMgrQueryGrammarCount(registry, &count) == RC_SUCCESS && count > 0) {
        HGRAMMAR grammar = nullptr;
        ASSERT_EQ(GrammarMgrQueryGrammarByIndex(registry, 0, &grammar), RC_SUCCESS);
        ASSERT_EQ(GrammarMgrUnregisterGrammar(registry, nullptr, grammar), RC_SUCCESS);
    }
}

// Empties the registry and destroys it.
inline void DestroyRegistry(GrammarMgr *registry)
{
    EmptyRegistry(registry);
    EXPECT_EQ(GrammarMgrDestroy(registry), RC_SUCCESS);
}

} // namespace testsupport

#endif
