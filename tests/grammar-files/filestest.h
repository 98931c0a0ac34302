// Shared pieces of the grammar-file tests: a grammar that releases itself,
// reading a document from memory through a Gio.
#ifndef TRELLAN_TEST_GRAMMARFILES_H
#define TRELLAN_TEST_GRAMMARFILES_H

#include "coreobjects.h"
#include "gio.h"
#include "logcapture.h"
#include "qogrammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace filestest {

using testsupport::CapturedLog;

// A grammar that releases itself.
class GrammarHolder {
public:
    GrammarHolder() { EXPECT_EQ(GrammarCreate(&grammar_, nullptr), RC_SUCCESS); }
    ~GrammarHolder() { GrammarDestroy(grammar_); }
    GrammarHolder(const GrammarHolder &) = delete;
    GrammarHolder &operator=(const GrammarHolder &) = delete;
    HGRAMMAR get() const { return grammar_; }

private:
    HGRAMMAR grammar_ = nullptr;
};

// A memory stream holding the bytes, open for reading; the caller destroys it.
inline Gio *MemoryStream(const std::string &bytes)
{
    Gio *stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpen(stream, GIO_MODE_READ | GIO_MODE_WRITE, nullptr), RC_SUCCESS);
    if (!bytes.empty()) {
        EXPECT_EQ(GioWrite(stream, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    EXPECT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_SUCCESS);
    return stream;
}

} // namespace filestest

#endif
