/*
 * Edits and splits paths, makes and lists folders, and writes whole files through a save file. The
 * path functions take a string's UTF-8 text, work on a std::string and store the result in the
 * same string or in new ones. For a write, the callback gets a forwarding stream in front of the
 * save file, which is committed only once the callback, the closing flush and an optional placing
 * hook have succeeded. The save file is then asked what happened, for the trace, and is destroyed
 * last.
 */
#include "fileutil.h"

#include "gio.h"
#include "savefile.h"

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

// Refuses a null string but turns a null text into "", so callers can build a std::string from the
// result without a test.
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
    // PATH_MAX counts the terminating null, so a path of exactly that many bytes is already too
    // long.
    if (path.size() >= PATH_MAX)
        return false;
    size_t slash = path.rfind('/');
    // The slash stays with the folder: "/a/b.x" gives "/a/" and "b.x", and a bare "b.x" gives ""
    // and "b.x". Folder and name joined thus give the path back, which FilePathSetExtension relies
    // on.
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

// Adds a slash only where one is lacking: "/a" and "/a/" with "b" both become "/a/b". An empty
// path gets one too and becomes "/b", so callers that mean a relative name must test for that
// first.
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
    // Some file systems do not tell the type in the entry, so an unknown one is looked up as a
    // link is.
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK)
        return false;
    // Links count as what they point to, so a linked file is listed too.
    struct stat st;
    // The name is resolved against the open folder, not the working directory. A link that points
    // nowhere fails here and is left out.
    return ::fstatat(dirFd, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// In both modes the target itself must not exist yet, or the call fails. It is made for its owner
// alone, while missing parents get the usual mode, less the process's umask.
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
    // With "/a/b/" left as it is, the loop below would make "/a/b" as a parent, and the last mkdir
    // would then fail because the folder exists. A lone "/" is kept.
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    bool ok = !target.empty();
    // Every missing folder above the target first; folders that exist are fine there.
    for (size_t slash = target.find('/', 1); ok && slash != std::string::npos; slash = target.find('/', slash + 1)) {
        // For "/a/b/c" this gives "/a" and then "/a/b"; the search starts at 1 so that the root's
        // own slash is no parent.
        std::string parent = target.substr(0, slash);
        struct stat st;
        // The error for an existing name also comes up for a plain file, so stat has to confirm a
        // folder.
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

// Calls back for regular files, in the order the system gives them, unsorted. A folder that cannot
// be opened lists as empty, with success. The callback ends the listing early by setting its stop
// flag, which is no error, or by returning a failure.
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
        // One string is made for the first file and rewritten for the later ones, so a callback
        // that keeps a name has to copy it.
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

// Replaces, adds or, with a null or empty extension, removes it; the extension may come with or
// without its dot. "/a/b.tar.gz" with "zip" becomes "/a/b.tar.zip", as only the part from the last
// dot goes.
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
    // Splitting first keeps a dot in a folder's name out of the search: "/a.d/b" has no extension.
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

// Either result may be left out by passing null. The strings are new and belong to the caller.
RC FilePathSplit(HSTRING *folder, HSTRING *name, HSTRING path)
{
    const char *text = nullptr;
    RC rc = utf8Of(path, &text);
    if (rc)
        return rc;
    std::string folderPart, namePart;
    if (!splitPath(text, &folderPart, &namePart))
        return FAIL(RC_EINVAL);
    // Both strings are made before either is handed out, so after a failure the caller's variables
    // are as they were and nothing is left to release.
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

// Follows links and takes a folder as existing too. A path that cannot be looked at gives false
// with success, not an error.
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

// What the writing callback writes to: the save
// file's stream, which a close of the callback's (an XML writer closes its
// stream when done) only flushes, as a close of the save file would drop it.
struct Forwarding {
    // Borrowed: WriteForwarded sets it, and destroying the forwarding stream leaves the save file
    // open for the commit.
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
// The save file is open already, so mode and path are of no use here.
RC ForwardOpen(void *, uint32_t, HSTRING) { return 0; }
RC ForwardClose(void *data) { return GioFlush(static_cast<Forwarding *>(data)->saved); }
// The stream is for writing alone; the count is zeroed so that a caller that ignores the failure
// sees no bytes.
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
    // The save file has to be in place before the stream is opened and passed on, as the
    // operations above use it without a test.
    if (rc == 0 && (rc = GioQueryBackendData(stream, &data)) == 0) {
        static_cast<Forwarding *>(data)->saved = saved;
        rc = GioOpen(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path);
    }
    if (rc == 0)
        rc = write(stream, context);
    // Closing flushes into the save file, so an error that shows up only then still fails the
    // write and keeps the commit from happening.
    if (rc == 0)
        rc = GioClose(stream);
    if (stream && GioDestroy(stream) != 0)
        REPORT_DESTROY("Gio", "GioDestroy");
    return rc;
}

} // namespace

RC FileWriteThroughTemporary(HSTRING path, FNWRITESTREAM write, void *context)
{
    return FileWriteThroughTemporaryPlacing(path, write, context, nullptr);
}

// Opens the save file, decides how it is to be written, runs the callback, asks the placing hook,
// commits and then traces the outcome. A failure skips the steps up to the trace and its code is
// returned.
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
    Gio *saved = nullptr;
    rc = GioCreateSaveFile(&saved);
    if (rc == 0)
        rc = GioOpen(saved, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path);
    if (rc == 0) {
        // Putting a new file in the target's place would cut a hard-linked one off from its other
        // names, and a mount point cannot be replaced by a rename. Such targets, and those whose
        // owner would be lost, are written in place, which is settled before the first byte.
        const SaveFileTarget kept = SaveFile::target(saved);
        if (kept.exists && (kept.links > 1 || kept.ownerLost || kept.mountPoint))
            SaveFile::setWriteInPlace(saved);
        rc = WriteForwarded(saved, path, write, context);
    }
    // Remembers that the hook consented, so notPlaced is called just when a placement it agreed to
    // then failed to commit. A hook that refuses gets no such call.
    bool agreed = false;
    if (rc == 0 && placing && placing->placing) {
        // At this point the bytes are written but not committed, so the hook can still stop the
        // save by returning a failure.
        rc = placing->placing(placing->context, SaveFile::descriptor(saved), target);
        agreed = rc == 0;
    }
    if (rc == 0) {
        rc = GioCommitSaveFile(saved);
        if (rc != 0 && agreed && placing->notPlaced)
            placing->notPlaced(placing->context, target);
    }
    // Nobody is asked here (a script writes): what the save found of other
    // programs' writes goes to the trace.
    if (rc == 0) {
        // A kept version of the other program's file is the more telling news, so the warning
        // about unheard writes is given only without one.
        const SaveFileOthers others = SaveFile::others(saved);
        if (!others.kept.empty())
            TRACE_WARNING("Another program %s '%s' while it was saved; %s kept as '%s'",
                          others.stillOpen ? "had open for writing" : "wrote to", target,
                          others.mayBeLost
                              ? "some of what it wrote may be lost, and what could be told of its version is"
                              : "its version is",
                          others.kept.c_str());
        else if (others.unheard)
            TRACE_WARNING("'%s' was written in place where other programs' writes to it cannot be heard: any that "
                          "another program made meanwhile may be lost",
                          target);
        const std::string uncertain = SaveFile::uncertainty(saved);
        if (!uncertain.empty())
            TRACE_WARNING("'%s' was saved, but %s", target, uncertain.c_str());
    }
    if (rc != 0) {
        // The save file is null if it could not even be created; the message then ends after the
        // target's name.
        std::string reason = saved ? SaveFile::failureReason(saved) : std::string();
        const std::string copy = saved ? SaveFile::savedCopy(saved) : std::string();
        const std::string theirs = saved ? SaveFile::keptVersion(saved) : std::string();
        if (!theirs.empty())
            reason += "; some of what another program wrote may be lost, and what could be told of its version is "
                      "kept in '" +
                      theirs + "'";
        if (!copy.empty())
            reason +=
                std::string(SaveFile::halfWritten(saved) ? "; the file was being written in place and may be half "
                                                           "written"
                                                         : "") +
                "; the saved bytes are kept in '" + copy + "'";
        TRACE_ERROR("The file '%s' was not saved%s%s", target, reason.empty() ? "" : ": ", reason.c_str());
        REPORT_RC(rc);
    }
    // Has to come last, as the reasons and kept paths above are asked of the save file. A failure
    // here is reported but leaves the result of the save as it is.
    if (saved && GioDestroy(saved) != 0)
        REPORT_DESTROY("Gio", "GioDestroy");
    return rc;
}
