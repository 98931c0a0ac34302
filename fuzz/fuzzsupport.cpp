/*
 * Turns raw input into the parts, strings and memory streams the targets work on, and ends the
 * process when a check or a stream set-up fails. A stream is handed over open, and the caller
 * destroys it. Bytes written to one are collected by turning the same stream to reading.
 */
#include "fuzzsupport.h"

#include "trace.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

const char kSeparator[] = "\n--8<--\n";

namespace {

RC Discard(void *, const char *, va_list) { return RC_SUCCESS; }

} // namespace

void QuietTrace()
{
    // The static runs the set-up at the first call only; later calls cost a test, and a failed
    // start is not tried again.
    static const bool started = [] {
        TRACE_PARAMS params = {nullptr, TRACE_LEVEL_HIGH, Discard, nullptr};
        return TraceInit(nullptr, &params) == RC_SUCCESS;
    }();
    (void)started;
}

void Fail(const char *condition, const char *file, int line)
{
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

// With two parts, "a", separator, "b", separator, "c" gives "a" and then "b", separator, "c".
// Without a separator the whole input comes first and an empty part second, so callers may index
// up to `parts` unchecked.
std::vector<std::string> Split(const uint8_t *data, size_t size, const std::string &separator, size_t parts)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> out;
    size_t at = 0;
    // Adding one to the size, not subtracting from `parts`, keeps a zero from wrapping round.
    while (out.size() + 1 < parts) {
        const size_t next = input.find(separator, at);
        if (next == std::string::npos)
            break;
        out.push_back(input.substr(at, next - at));
        at = next + separator.size();
    }
    out.push_back(input.substr(at));
    while (out.size() < parts)
        out.emplace_back();
    return out;
}

Gio *ReadStream(const std::string &bytes)
{
    Gio *stream = nullptr;
    if (GioCreateMemory(&stream) != RC_SUCCESS)
        std::abort();
    if (GioOpen(stream, GIO_MODE_READ, nullptr) != RC_SUCCESS ||
        (!bytes.empty() && GioSetMemoryData(stream, bytes.data(), bytes.size()) != RC_SUCCESS))
        std::abort();
    return stream;
}

Gio *WriteStream()
{
    Gio *stream = nullptr;
    if (GioCreateMemory(&stream) != RC_SUCCESS || GioOpen(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, nullptr))
        std::abort();
    return stream;
}

std::string StreamBytes(Gio *stream)
{
    std::string bytes;
    // A writer may have closed the stream; a memory stream keeps its bytes.
    bool open = false;
    GioQueryIsOpen(stream, &open);
    // A stream still open is in writing mode and has to be reopened before it can be read.
    if ((open ? GioReopen(stream, GIO_MODE_READ) : GioOpen(stream, GIO_MODE_READ, nullptr)) != RC_SUCCESS)
        std::abort();
    char buffer[65536];
    for (;;) {
        uint64_t got = 0;
        // A failed read ends the loop as the end of the data does, returning what was gathered so
        // far.
        if (GioRead(stream, buffer, sizeof buffer, &got) != RC_SUCCESS || got == 0)
            break;
        bytes.append(buffer, got);
    }
    return bytes;
}

HSTRING Text(const std::string &utf8)
{
    HSTRING text = nullptr;
    if (StringCreateFromUtf8String(&text, nullptr, utf8.c_str()) != RC_SUCCESS)
        return nullptr;
    return text;
}

} // namespace fuzz
