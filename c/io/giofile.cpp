/*
 * Implements the stream operations on a stdio FILE, opened through a descriptor. The path is
 * copied at open and outlives a close, because reopening opens it again by name. Reads also go
 * past the stream's position through pread. The errno of a failed read or open is kept per thread,
 * so it must be asked for on the thread that made the call, while the read hook is shared by the
 * whole process.
 */
#include "giofile.h"

#include "fileopen.h"
#include "qorstring.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A successful read does not reset this: clear it before the read it is to explain. A successful
// open does reset gOpenError.
thread_local int gReadError = 0;
thread_local int gOpenError = 0;
std::atomic<int (*)(int)> gReadHook{nullptr};

// A read about to be made: 0, or the errno a test makes it fail with (then
// noted as the system's would be).
int readHookError(FILE *file)
{
    int (*hook)(int) = gReadHook.load(std::memory_order_acquire);
    const int error = hook ? hook(fileno(file)) : 0;
    if (error)
        gReadError = error;
    return error;
}

// The file is null while closed or after a failed reopen; the path is null only until the first
// successful open.
struct FileData {
    FILE *file;
    HSTRING path;
};

FileData *fileData(void *data) { return static_cast<FileData *>(data); }

// Must choose in the same order as GioFileModeText, since fdopen needs a mode that fits the
// descriptor: append wins over truncate, truncate over write. Read, write and truncate together
// (7) give O_RDWR, O_CREAT and O_TRUNC here and "w+b" there. Write alone gives O_RDWR without
// O_CREAT, so the file must exist.
int openFlags(uint32_t mode)
{
    const bool read = mode & GIO_MODE_READ;
    if (mode & GIO_MODE_APPEND)
        return (read ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    if (mode & GIO_MODE_TRUNCATE)
        return (read ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    return (mode & GIO_MODE_WRITE) ? O_RDWR : O_RDONLY;
}

// As fopen with the mode's text opens, but a file another program holds by
// a lease is refused at once (FileOpen) rather than waited for in the
// kernel; why an open failed is kept for GioFileQueryOpenError.
FILE *openFile(const char *path, uint32_t mode)
{
    // The truncation has to come from these flags: fdopen does not truncate, even with a "w" mode.
    // The umask still narrows 0666 for a new file.
    const int fd = FileOpen::open(path, openFlags(mode), 0666);
    FILE *file = fd < 0 ? nullptr : ::fdopen(fd, GioFileModeText(mode));
    if (!file) {
        // Saved before close, which may change errno. After a failed fdopen the descriptor is
        // still ours to close.
        gOpenError = errno;
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    gOpenError = 0;
    // Readers (byte storages, XML readers) ask for large blocks and seek
    // often: a stdio buffer would only add a copy, a pre-read at every seek
    // and stale bytes when the file changes behind our back.
    if (std::strcmp(GioFileModeText(mode), "rb") == 0)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

} // namespace

const GioOps GioFileOps = {
    GioFileCreate, GioFileDestroy, GioFileOpen,  GioFileReopen, GioFileClose,
    GioFileRead,   GioFileWrite,   GioFileFlush, GioFileSeek,   GioFileTell,
};

const char *GioFileModeText(uint32_t mode)
{
    const bool read = mode & GIO_MODE_READ;
    if (mode & GIO_MODE_APPEND)
        return read ? "a+b" : "ab";
    if (mode & GIO_MODE_TRUNCATE)
        return read ? "w+b" : "wb";
    return (mode & GIO_MODE_WRITE) ? "r+b" : "rb";
}

RC GioFileCreate(void **data)
{
    if (!data)
        return FAIL(RC_INVALID_PARAMETER);
    FileData *f = new (std::nothrow) FileData{nullptr, nullptr};
    if (!f)
        return FAIL(RC_OUT_OF_MEMORY);
    *data = f;
    return 0;
}

// Frees the path and the struct only; the file must be closed before, as GioDestroy does. If the
// path cannot be released the struct stays, so the call can be repeated.
RC GioFileDestroy(void *data)
{
    FileData *f = fileData(data);
    if (!f)
        return 0;
    if (f->path) {
        RC rc = StringDestroy(f->path);
        if (rc)
            return FAIL(rc);
    }
    delete f;
    return 0;
}

RC GioFileOpen(void *data, uint32_t mode, HSTRING path)
{
    FileData *f = fileData(data);
    if (!f || !path)
        return FAIL(RC_INVALID_PARAMETER);
    if (f->file)
        return FAIL(RC_INVALID_CONTEXT);
    const char *utf8 = nullptr;
    RC rc = StringQueryUTF8String(path, &utf8);
    if (rc)
        return FAIL(rc);
    if (!utf8)
        return FAIL(RC_FILE_OPEN);
    FILE *file = openFile(utf8, mode);
    if (!file)
        return FAIL(RC_FILE_OPEN);
    // The copy is made before any field changes, so a failure here leaves the old path in place
    // and only the new file to close.
    HSTRING copy = nullptr;
    rc = StringCreateCopy(&copy, path);
    if (rc) {
        std::fclose(file);
        return FAIL(rc);
    }
    if (f->path)
        StringDestroy(f->path);
    f->path = copy;
    f->file = file;
    return 0;
}

RC GioFileReopen(void *data, uint32_t mode)
{
    FileData *f = fileData(data);
    if (!f || !f->path)
        return FAIL(RC_INVALID_CONTEXT);
    const char *utf8 = nullptr;
    RC rc = StringQueryUTF8String(f->path, &utf8);
    if (rc)
        return FAIL(rc);
    // The old file goes first, so a failed reopen leaves no file: reads then give
    // RC_INVALID_CONTEXT, but the kept path lets another reopen try. The position is not carried
    // over.
    if (f->file) {
        std::fclose(f->file);
        f->file = nullptr;
    }
    FILE *file = utf8 ? openFile(utf8, mode) : nullptr;
    if (!file)
        return FAIL(RC_FILE_OPEN);
    f->file = file;
    return 0;
}

RC GioFileClose(void *data)
{
    FileData *f = fileData(data);
    if (!f || !f->file)
        return 0;
    // fclose releases the stream even when it fails, so the file is gone
    // either way; a failure still tells the caller the data may be lost.
    const int result = std::fclose(f->file);
    f->file = nullptr;
    if (result != 0) {
        TRACE_ERROR("Error closing a file: %s", std::strerror(errno));
        return FAIL(RC_FILE_CLOSE);
    }
    return 0;
}

// End of file and a read error both return RC_FILE_READ, and bytesRead is then not set. Only an
// error stores an errno, so clearing it beforehand lets the caller tell the two apart. A short
// read with some bytes is a success.
RC GioFileRead(void *data, void *buffer, uint64_t size, uint64_t *bytesRead)
{
    FileData *f = fileData(data);
    if (!f || !f->file)
        return FAIL(RC_INVALID_CONTEXT);
    if (size == 0) {
        if (bytesRead)
            *bytesRead = 0;
        return 0;
    }
    if (readHookError(f->file))
        return RC_FILE_READ;
    const size_t got = std::fread(buffer, 1, size, f->file);
    if (got == 0) {
        if (std::ferror(f->file)) {
            // errno is taken first, then the stream's error flag is cleared so that it does not
            // mark a later read as failed.
            gReadError = errno;
            std::clearerr(f->file);
        }
        return RC_FILE_READ;
    }
    if (bytesRead)
        *bytesRead = got;
    return 0;
}

// Reads at an offset without moving the stream's position. It returns 0 even when fewer bytes
// came, so the caller must compare bytesRead: in a file of 10 bytes, 8 asked at position 6 give 4.
// An error midway also ends with the bytes so far, its errno kept for GioFileQueryReadError.
RC GioFileReadAt(Gio *stream, FILEPOS position, void *buffer, uint64_t size, uint64_t *bytesRead)
{
    const GioOps *ops = nullptr;
    void *data = nullptr;
    if (!bytesRead || position < 0 || GioQueryOps(stream, &ops) != 0 || GioQueryBackendData(stream, &data) != 0)
        return FAIL(RC_INVALID_PARAMETER);
    if (ops != &GioFileOps)
        return RC_NOT_IMPLEMENTED;
    FileData *f = fileData(data);
    if (!f || !f->file)
        return FAIL(RC_INVALID_CONTEXT);
    // bytes written through the stream must reach the file first
    if (std::fflush(f->file) != 0)
        return FAIL(RC_FILE_READ);
    const int fd = fileno(f->file);
    uint64_t done = 0;
    // A hooked failure skips the loop and looks like a real one at the first byte: 0 bytes read,
    // errno noted.
    if (readHookError(f->file))
        size = 0;
    while (done < size) {
        // POSIX leaves the result of a larger request to the implementation, and the returned
        // count could not hold it.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, SSIZE_MAX));
        const ssize_t got = pread(fd, static_cast<uint8_t *>(buffer) + done, want, position + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            gReadError = errno;
        if (got <= 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    *bytesRead = done;
    return 0;
}

int GioFileQueryReadError() { return gReadError; }

int GioFileQueryOpenError() { return gOpenError; }

void GioFileClearReadError() { gReadError = 0; }

// The release store pairs with the acquire load in readHookError. Null removes the hook.
void GioFileSetReadHook(int (*hook)(int)) { gReadHook.store(hook, std::memory_order_release); }

// Device and inode together identify a file. They come from the open descriptor, so they still
// name the file being read after its path was renamed or replaced.
RC GioFileQueryIdentity(Gio *stream, uint64_t *device, uint64_t *inode)
{
    const GioOps *ops = nullptr;
    void *data = nullptr;
    if (!device || !inode || GioQueryOps(stream, &ops) != 0 || GioQueryBackendData(stream, &data) != 0)
        return FAIL(RC_INVALID_PARAMETER);
    if (ops != &GioFileOps)
        return RC_NOT_IMPLEMENTED;
    FileData *f = fileData(data);
    if (!f || !f->file)
        return FAIL(RC_INVALID_CONTEXT);
    struct stat status {};
    if (::fstat(fileno(f->file), &status) != 0)
        return FAIL(RC_FILE_READ);
    *device = static_cast<uint64_t>(status.st_dev);
    *inode = static_cast<uint64_t>(status.st_ino);
    return 0;
}

RC GioFileWrite(void *data, const void *bytes, uint64_t size)
{
    FileData *f = fileData(data);
    if (!f || !f->file)
        return FAIL(RC_INVALID_CONTEXT);
    // Success means that stdio took the bytes, perhaps only into its buffer. A full disk may show
    // only at the flush or close, so their results matter too.
    if (std::fwrite(bytes, 1, size, f->file) != size) {
        TRACE_ERROR("Error writing a file: %s", std::strerror(errno));
        return FAIL(RC_FILE_WRITE);
    }
    return 0;
}

RC GioFileFlush(void *data)
{
    FileData *f = fileData(data);
    if (!f || !f->file)
        return FAIL(RC_INVALID_CONTEXT);
    // Hands the buffered bytes to the kernel; it does not wait for them to reach the disk.
    if (std::fflush(f->file) != 0) {
        TRACE_ERROR("Error flushing a file: %s", std::strerror(errno));
        return FAIL(RC_FILE_FLUSH);
    }
    return 0;
}

RC GioFileSeek(void *data, FILEPOS position, int origin)
{
    FileData *f = fileData(data);
    if (!f || !f->file)
        return FAIL(RC_INVALID_CONTEXT);
    // An origin other than the current position or the end counts from the start. On a stream open
    // for both, C requires a seek such as this between a read and a following write, unless the
    // read met the end of the file.
    const int whence = origin == GIO_SEEK_CUR ? SEEK_CUR : origin == GIO_SEEK_END ? SEEK_END : SEEK_SET;
    if (fseeko(f->file, static_cast<off_t>(position), whence) != 0)
        return FAIL(RC_FILE_SEEK);
    return 0;
}

RC GioFileTell(void *data, FILEPOS *position)
{
    FileData *f = fileData(data);
    if (!f || !f->file || !position)
        return FAIL(RC_INVALID_CONTEXT);
    // ftello counts bytes still in the stdio buffer, so the position is right before a flush too.
    const off_t at = ftello(f->file);
    if (at < 0)
        return FAIL(RC_FILE_TELL);
    *position = static_cast<FILEPOS>(at);
    return 0;
}
