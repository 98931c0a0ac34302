/*
 * Supplies the functions through which a LogDest writes plain lines to a file. Each context is one
 * heap record holding a stream, null while no file is open. Writing needs an open stream, while
 * flushing or closing without one succeeds.
 */
#include "logfile.h"

#include <cstdio>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {
struct LogFile {
    std::FILE *file = nullptr;
};
} // namespace

// With write null, messages go through writeString; the null last slot stands for
// LOG_MASK_ALL_SEVERITIES.
const LOGDEST_FUNCTIONS LogFileFunctions = {
    LogFileCreate, LogFileOpen, nullptr, LogFileWriteString, LogFileFlush, LogFileClose, LogFileDestroy, nullptr,
};

RC LogDestCreateFile(LogDest **destination, int unused)
{
    RC rc = LogDestCreate(destination, unused, &LogFileFunctions, nullptr);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The file functions report nothing themselves: the log reports for them.

RC LogFileCreate(void **context, void *argument)
{
    if (!context)
        return RC_INVALID_PARAMETER;
    *context = new (std::nothrow) LogFile;
    return *context ? 0 : RC_OUT_OF_MEMORY;
}

RC LogFileOpen(void *context, const char *path)
{
    auto *f = static_cast<LogFile *>(context);
    if (!f || !path)
        return RC_INVALID_PARAMETER;
    if (f->file) {
        std::fclose(f->file);
        // Cleared so that a failed open below leaves no pointer to a closed stream.
        f->file = nullptr;
    }
    // Like fopen(path, "w"), but a link planted where the file goes is not
    // followed.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return RC_FILE_OPEN;
    f->file = ::fdopen(fd, "w");
    // On success the stream owns the descriptor and fclose closes it; only on failure must it be
    // closed here.
    if (!f->file) {
        ::close(fd);
        return RC_FILE_OPEN;
    }
    return 0;
}

RC LogFileWriteString(void *context, const LOG_POS *position, const char *text, size_t length)
{
    auto *f = static_cast<LogFile *>(context);
    if (!f || !f->file)
        return RC_INVALID_CONTEXT;
    if (length == 0)
        return 0;
    if (!text)
        return RC_INVALID_PARAMETER;
    if (std::fwrite(text, 1, length, f->file) != length)
        return RC_FILE_WRITE;
    // The zero-length return above keeps length - 1 in range: "ab" is written as three bytes,
    // "ab\n" unchanged.
    if (text[length - 1] != '\n' && std::fputc('\n', f->file) == EOF)
        return RC_FILE_WRITE;
    return 0;
}

RC LogFileFlush(void *context)
{
    auto *f = static_cast<LogFile *>(context);
    if (!f || !f->file)
        return 0; // fflush(nullptr) would flush every stream of the process
    return std::fflush(f->file) == 0 ? 0 : RC_FILE_FLUSH;
}

RC LogFileClose(void *context)
{
    auto *f = static_cast<LogFile *>(context);
    if (!f || !f->file)
        return 0;
    int r = std::fclose(f->file);
    // fclose ends the stream even when it reports an error, so the pointer goes first; otherwise
    // LogFileDestroy would close it twice.
    f->file = nullptr;
    return r == 0 ? 0 : RC_FILE_CLOSE;
}

RC LogFileDestroy(void *context)
{
    auto *f = static_cast<LogFile *>(context);
    if (f && f->file)
        std::fclose(f->file);
    delete f;
    return 0;
}
