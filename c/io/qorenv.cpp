#include "qorenv.h"

#include "fileutil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

RC EnvQueryApplicationDir(HSTRING *folder)
{
    if (!folder)
        return FAIL(RC_INVALID_PARAMETER);
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
        TRACE_ERROR("Error getting module file name");
        return FAIL(RC_ERROR_GETTING_MODULE_FILE_NAME);
    }
    path[n] = '\0';
    HSTRING full = nullptr;
    RC rc = StringCreateFromUtf8String(&full, nullptr, path);
    if (!rc)
        rc = FilePathSplit(folder, nullptr, full);
    if (full && StringDestroy(full))
        REPORT_DESTROY("program path", "StringDestroy");
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

namespace {

// Makes sure the folder is a real folder (not a link) of this user that no
// one else may enter: made 0700 when missing, tightened to 0700 when it is
// ours but open to others, refused when it belongs to someone else.
RC ensurePrivateFolder(const std::string &folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        TRACE_ERROR("Error creating directory '%s': '%s'", folder.c_str(), std::strerror(errno));
        return FAIL(RC_CREATE_DIRECTORY);
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        TRACE_ERROR("Temporary folder '%s' is not a folder: '%s'", folder.c_str(), std::strerror(errno));
        return FAIL(RC_CREATE_DIRECTORY);
    }
    struct stat st;
    RC rc = 0;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        TRACE_ERROR("Temporary folder '%s' is not a folder", folder.c_str());
        rc = RC_CREATE_DIRECTORY;
    } else if (st.st_uid != ::geteuid()) {
        TRACE_ERROR("Temporary folder '%s' belongs to another user", folder.c_str());
        rc = RC_CREATE_DIRECTORY;
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        TRACE_ERROR("Temporary folder '%s' is open to other users", folder.c_str());
        rc = RC_CREATE_DIRECTORY;
    }
    ::close(fd);
    if (rc)
        return FAIL(rc);
    return 0;
}

} // namespace

namespace {

// Where the folders outside the session's runtime folder go: $TMPDIR when it
// is an absolute path, then /tmp, for a $TMPDIR that is missing or takes no
// folder of ours.
std::vector<std::string> temporaryBases()
{
    std::vector<std::string> bases;
    const char *tmp = std::getenv("TMPDIR");
    if (tmp && tmp[0] == '/') {
        std::string base = tmp;
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        bases.push_back(base);
    }
    if (bases.empty() || bases.front() != "/tmp")
        bases.push_back("/tmp");
    return bases;
}

// Whether the entry is a real folder (not a link) of this user that no one
// else may enter; a name someone else made, or made open, is not ours.
bool isOwnPrivateFolder(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The first, by name, of the folders "<prefix>XXXXXX" in the base that are
// ours; empty when there is none.
std::string firstOwnFolder(const std::string &base, const std::string &prefix)
{
    std::string first;
    DIR *folder = ::opendir(base.c_str());
    if (!folder)
        return first;
    while (const dirent *entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if ((first.empty() || name < first) && isOwnPrivateFolder(base + '/' + name))
            first = name;
    }
    ::closedir(folder);
    return first.empty() ? first : base + '/' + first;
}

std::mutex FallbackMutex;
std::string FallbackFolder; // the last one found, while it stays ours

// When <base>/trellan-<uid> is taken (another user made it, or a link), a
// folder of ours under a name no one can guess: mkdtemp makes it 0700.  A
// later start finds it again as the first folder of that pattern that is
// ours, which another user cannot make; two starts that each made one settle
// on the same.
RC ensureRandomFolder(const std::string &base, std::string *found)
{
    std::lock_guard<std::mutex> lock(FallbackMutex);
    const std::string prefix = "trellan-" + std::to_string(::geteuid()) + "-";
    if (!FallbackFolder.empty() && FallbackFolder.compare(0, base.size() + 1, base + '/') == 0 &&
        isOwnPrivateFolder(FallbackFolder)) {
        *found = FallbackFolder;
        return 0;
    }
    std::string folder = firstOwnFolder(base, prefix);
    if (folder.empty()) {
        std::string pattern = base + '/' + prefix + "XXXXXX";
        if (!::mkdtemp(&pattern[0])) {
            TRACE_ERROR("Error creating directory '%s': '%s'", pattern.c_str(), std::strerror(errno));
            return FAIL(RC_CREATE_DIRECTORY);
        }
        folder = firstOwnFolder(base, prefix);
        if (folder != pattern)
            ::rmdir(pattern.c_str());
        if (folder.empty()) {
            TRACE_ERROR("Temporary folder '%s' is not a private folder of this user", pattern.c_str());
            return FAIL(RC_CREATE_DIRECTORY);
        }
    }
    FallbackFolder = folder;
    *found = folder;
    return 0;
}

} // namespace

RC EnvQueryTempDirPath(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return FAIL(RC_INVALID_PARAMETER);
    // The session's runtime folder first; a missing or unusable one falls
    // back to a folder of our own in the temporary folder, checked the same
    // way, and when that name is taken, to one of ours with a random name;
    // a temporary folder that serves neither falls back to the next.
    std::string chosen;
    RC rc = 0;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        std::string folder = runtime;
        if (folder.back() != '/')
            folder += '/';
        folder += "trellan";
        if (!(rc = ensurePrivateFolder(folder)))
            chosen = folder;
    }
    for (const std::string &base : temporaryBases()) {
        if (!chosen.empty())
            break;
        const std::string folder = base + "/trellan-" + std::to_string(::geteuid());
        if (!(rc = ensurePrivateFolder(folder)))
            chosen = folder;
        else
            rc = ensureRandomFolder(base, &chosen);
    }
    if (chosen.empty())
        return FAIL(rc);
    const std::string folder = chosen + '/';
    if (folder.size() >= size)
        return FAIL(RC_BUFFER_TOO_SMALL);
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return 0;
}

RC EnvQueryTempDir(HSTRING *folder)
{
    if (!folder)
        return FAIL(RC_INVALID_PARAMETER);
    char path[PATH_MAX];
    RC rc = EnvQueryTempDirPath(path, sizeof path);
    if (!rc)
        rc = StringCreateFromUtf8String(folder, nullptr, path);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC EnvQueryUserName(HSTRING *name)
{
    if (!name)
        return FAIL(RC_INVALID_PARAMETER);
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd entry;
    struct passwd *found = nullptr;
    int err;
    while ((err = ::getpwuid_r(::geteuid(), &entry, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < (1u << 20))
        scratch.resize(scratch.size() * 2);
    if (err != 0 || !found || !found->pw_name)
        return FAIL(RC_INVALID_CONTEXT);
    if (found->pw_name[0] == '\0') {
        *name = nullptr;
        return 0;
    }
    RC rc = StringCreateFromUtf8String(name, nullptr, found->pw_name);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}
