#include "fileutil.h"

#include "gio.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

RC utf8Of(HSTRING string, const char **text)
{
    if (!string)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = StringQueryUTF8String(string, text);
    if (rc)
        return FAIL(rc);
    if (!*text)
        *text = "";
    return 0;
}

// Splits at the last '/'.  A path longer than the system takes, or a name
// longer than a file name may be, does not split.
bool splitPath(const std::string &path, std::string *folder, std::string *name)
{
    if (path.size() >= PATH_MAX)
        return false;
    size_t slash = path.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (path.size() - nameStart > NAME_MAX)
        return false;
    *folder = path.substr(0, nameStart);
    *name = path.substr(nameStart);
    return true;
}

RC setUtf8(HSTRING string, const std::string &text)
{
    RC rc = StringSetUtf8StringWithLength(string, text.data(), text.size());
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC appendName(HSTRING path, const char *name)
{
    const char *base = nullptr;
    RC rc = utf8Of(path, &base);
    if (rc)
        return rc;
    std::string joined = base;
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    joined += name;
    return setUtf8(path, joined);
}

bool isListedFile(int dirFd, const struct dirent *entry)
{
    if (entry->d_type == DT_REG)
        return true;
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK)
        return false;
    // Links count as what they point to, so a linked file is listed too.
    struct stat st;
    return ::fstatat(dirFd, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

} // namespace

RC FileCreateDirectory(HSTRING path, bool withParents)
{
    const char *text = nullptr;
    RC rc = utf8Of(path, &text);
    if (rc)
        return rc;
    if (!withParents) {
        if (::mkdir(text, 0700) != 0) {
            TRACE_ERROR("Error creating directory '%s': '%s'", text, std::strerror(errno));
            return FAIL(RC_CREATE_DIRECTORY);
        }
        return 0;
    }
    std::string target = text;
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    bool ok = !target.empty();
    // Every missing folder above the target first; folders that exist are fine there.
    for (size_t slash = target.find('/', 1); ok && slash != std::string::npos; slash = target.find('/', slash + 1)) {
        std::string parent = target.substr(0, slash);
        struct stat st;
        if (::mkdir(parent.c_str(), 0777) != 0 &&
            !(errno == EEXIST && ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            ok = false;
    }
    if (ok && ::mkdir(target.c_str(), 0700) != 0)
        ok = false;
    if (!ok) {
        TRACE_ERROR("Error creating directory '%s' recursively", text);
        return FAIL(RC_CREATE_DIRECTORY);
    }
    return 0;
}

RC FileListDirectory(HSTRING folder, FNLISTDIRECTORY callback, void *context)
{
    if (!callback)
        return FAIL(RC_INVALID_PARAMETER);
    const char *text = nullptr;
    RC rc = utf8Of(folder, &text);
    if (rc)
        return rc;
    DIR *dir = ::opendir(text);
    if (!dir)
        return 0;
    HSTRING name = nullptr;
    rc = 0;
    bool stop = false;
    while (!stop) {
        errno = 0;
        struct dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        if (!isListedFile(::dirfd(dir), entry))
            continue;
        RC set = name ? StringSetUtf8StringWithLength(name, entry->d_name, std::strlen(entry->d_name))
                      : StringCreateFromUtf8String(&name, nullptr, entry->d_name);
        if (set) {
            REPORT_RC(set);
            rc = set;
            break;
        }
        rc = callback(context, name, &stop);
        if (rc)
            break; // a failing callback ends the listing with its code
    }
    ::closedir(dir);
    if (name && StringDestroy(name))
        REPORT_DESTROY("listed file name", "StringDestroy");
    return rc;
}

RC FilePathAppend(HSTRING path, HSTRING name)
{
    const char *text = nullptr;
    RC rc = utf8Of(name, &text);
    if (rc)
        return rc;
    return FilePathAppend(path, text);
}

RC FilePathAppend(HSTRING path, const char *name)
{
    if (!name)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = appendName(path, name);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC FilePathSetExtension(HSTRING path, HSTRING extension)
{
    const char *text = nullptr;
    RC rc = utf8Of(path, &text);
    if (rc)
        return rc;
    const char *ext = "";
    if (extension) {
        rc = utf8Of(extension, &ext);
        if (rc)
            return rc;
    }
    std::string folder, name;
    if (!splitPath(text, &folder, &name))
        return FAIL(RC_EINVAL);
    // The extension starts at the name's last dot; a leading dot belongs to
    // the name (".profile" has none).
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    if (*ext) {
        if (*ext != '.')
            name += '.';
        name += ext;
    }
    rc = setUtf8(path, folder + name);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC FilePathSplit(HSTRING *folder, HSTRING *name, HSTRING path)
{
    const char *text = nullptr;
    RC rc = utf8Of(path, &text);
    if (rc)
        return rc;
    std::string folderPart, namePart;
    if (!splitPath(text, &folderPart, &namePart))
        return FAIL(RC_EINVAL);
    HSTRING f = nullptr, n = nullptr;
    if (folder)
        rc = StringCreateFromUtf8String(&f, nullptr, folderPart.c_str());
    if (!rc && name)
        rc = StringCreateFromUtf8String(&n, nullptr, namePart.c_str());
    if (rc) {
        if (f)
            StringDestroy(f);
        return FAIL(rc);
    }
    if (folder)
        *folder = f;
    if (name)
        *name = n;
    return 0;
}

RC FileExists(HSTRING path, bool *exists)
{
    if (!exists)
        return FAIL(RC_INVALID_PARAMETER);
    const char *text = nullptr;
    RC rc = utf8Of(path, &text);
    if (rc)
        return rc;
    struct stat st;
    *exists = ::stat(text, &st) == 0;
    return 0;
}

namespace {

RC CreateTemporaryBeside(const std::string &path, std::string *temporary, int *descriptor)
{
    mode_t mode = 0666;
    struct stat old;
    if (stat(path.c_str(), &old) == 0)
        mode = old.st_mode & 07777;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        snprintf(suffix, sizeof suffix, ".%ld.%d.tmp", static_cast<long>(getpid()),
                 static_cast<int>((time(nullptr) + attempt * 7919) % 1000000));
        std::string candidate = path + suffix;
        int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The umask applied to a new file; an existing one keeps its mode.
            if (mode == 0666) {
                mode_t mask = umask(0);
                umask(mask);
                mode &= ~mask;
            }
            fchmod(fd, mode);
            *temporary = candidate;
            *descriptor = fd;
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    return FAIL(RC_FILE_OPEN);
}

std::atomic<const FILE_SAVER *> gSaver{nullptr};

// What the writing callback writes to in a save through the saver: the save
// file's stream, which a close of the callback's (an XML writer closes its
// stream when done) only flushes, as a close of the save file would drop it.
struct Forwarding {
    Gio *saved = nullptr;
};

RC ForwardCreate(void **data)
{
    *data = new (std::nothrow) Forwarding;
    return *data ? 0 : FAIL(RC_OUT_OF_MEMORY);
}
RC ForwardDestroy(void *data)
{
    delete static_cast<Forwarding *>(data);
    return 0;
}
RC ForwardOpen(void *, uint32_t, HSTRING) { return 0; }
RC ForwardClose(void *data) { return GioFlush(static_cast<Forwarding *>(data)->saved); }
RC ForwardRead(void *, void *, uint64_t, uint64_t *bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    return FAIL(RC_FILE_READ);
}
RC ForwardWrite(void *data, const void *bytes, uint64_t size)
{
    return GioWrite(static_cast<Forwarding *>(data)->saved, bytes, size);
}
RC ForwardFlush(void *data) { return GioFlush(static_cast<Forwarding *>(data)->saved); }
RC ForwardSeek(void *data, FILEPOS position, int origin)
{
    return GioSeek(static_cast<Forwarding *>(data)->saved, position, origin);
}
RC ForwardTell(void *data, FILEPOS *position) { return GioTell(static_cast<Forwarding *>(data)->saved, position); }

const GioOps kForwarding = {ForwardCreate, ForwardDestroy, ForwardOpen,  nullptr,     ForwardClose,
                            ForwardRead,   ForwardWrite,   ForwardFlush, ForwardSeek, ForwardTell};

RC WriteForwarded(Gio *saved, HSTRING path, FNWRITESTREAM write, void *context)
{
    Gio *stream = nullptr;
    void *data = nullptr;
    RC rc = GioCreate(&stream, &kForwarding);
    if (rc == 0 && (rc = GioQueryBackendData(stream, &data)) == 0) {
        static_cast<Forwarding *>(data)->saved = saved;
        rc = GioOpen(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path);
    }
    if (rc == 0)
        rc = write(stream, context);
    if (rc == 0)
        rc = GioClose(stream);
    if (stream && GioDestroy(stream) != 0)
        REPORT_DESTROY("Gio", "GioDestroy");
    return rc;
}

RC WriteThroughSaver(const FILE_SAVER *saver, HSTRING path, const char *target, FNWRITESTREAM write, void *context,
                     const FILE_PLACING *placing)
{
    Gio *saved = nullptr;
    RC rc = saver->open(path, &saved);
    if (rc == 0) {
        saver->keepTarget(saved);
        rc = WriteForwarded(saved, path, write, context);
    }
    bool agreed = false;
    if (rc == 0 && placing && placing->placing) {
        rc = placing->placing(placing->context, saver->descriptor(saved), target);
        agreed = rc == 0;
    }
    if (rc == 0) {
        rc = saver->commit(saved);
        if (rc != 0 && agreed && placing->notPlaced)
            placing->notPlaced(placing->context, target);
    }
    if (rc != 0) {
        char reason[512] = "";
        if (saved)
            saver->reason(saved, reason, sizeof reason);
        TRACE_ERROR("The file '%s' was not saved%s%s", target, *reason ? ": " : "", reason);
        REPORT_RC(rc);
    }
    if (saved && GioDestroy(saved) != 0)
        REPORT_DESTROY("Gio", "GioDestroy");
    return rc;
}

} // namespace

void FileSetSaver(const FILE_SAVER *saver) { gSaver.store(saver, std::memory_order_release); }

RC FileWriteThroughTemporary(HSTRING path, FNWRITESTREAM write, void *context)
{
    return FileWriteThroughTemporaryPlacing(path, write, context, nullptr);
}

RC FileWriteThroughTemporaryPlacing(HSTRING path, FNWRITESTREAM write, void *context, const FILE_PLACING *placing)
{
    if (!path || !write)
        return FAIL(RC_INVALID_PARAMETER);
    const char *target = nullptr;
    RC rc = StringQueryUTF8String(path, &target);
    if (rc != 0 || !target) {
        if (rc == 0)
            rc = FAIL(RC_INVALID_PARAMETER);
        return rc;
    }
    if (const FILE_SAVER *saver = gSaver.load(std::memory_order_acquire))
        return WriteThroughSaver(saver, path, target, write, context, placing);
    const std::string targetPath = target;
    std::string temporary;
    int fd = -1;
    rc = CreateTemporaryBeside(targetPath, &temporary, &fd);
    if (rc != 0) {
        TRACE_ERROR("Cannot create a file beside '%s'", targetPath.c_str());
        return rc;
    }
    Gio *stream = nullptr;
    rc = GioCreateFile(&stream);
    if (rc == 0)
        rc = GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, temporary.c_str());
    if (rc == 0)
        rc = write(stream, context);
    if (rc == 0) {
        bool opened = false;
        if (GioQueryIsOpen(stream, &opened) == 0 && opened)
            rc = GioFlush(stream);
    }
    if (stream) {
        RC destroyed = GioDestroy(stream);
        if (destroyed != 0)
            REPORT_DESTROY("Gio", "GioDestroy");
        if (rc == 0)
            rc = destroyed;
    }
    if (rc == 0 && fsync(fd) != 0)
        rc = FAIL(RC_FILE_FLUSH);
    bool agreed = false;
    if (rc == 0 && placing && placing->placing) {
        rc = placing->placing(placing->context, fd, targetPath.c_str());
        agreed = rc == 0;
    }
    close(fd);
    if (rc == 0 && rename(temporary.c_str(), targetPath.c_str()) != 0) {
        rc = FAIL(RC_FILE_WRITE);
        if (agreed && placing->notPlaced)
            placing->notPlaced(placing->context, targetPath.c_str());
    }
    if (rc != 0) {
        unlink(temporary.c_str());
        REPORT_RC(rc);
    }
    return rc;
}
