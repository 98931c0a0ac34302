#include "qorenv.h"

#include "fileutil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

RC EnvQueryTempDirPath(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return FAIL(RC_INVALID_PARAMETER);
    // The session's runtime folder first; a missing or unusable one falls
    // back to a folder of our own in /tmp, checked the same way.
    std::vector<std::string> candidates;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        std::string folder = runtime;
        if (folder.back() != '/')
            folder += '/';
        candidates.push_back(folder + "trellan");
    }
    candidates.push_back("/tmp/trellan-" + std::to_string(::geteuid()));
    RC rc = 0;
    for (const std::string &candidate : candidates) {
        rc = ensurePrivateFolder(candidate);
        if (rc)
            continue;
        const std::string folder = candidate + '/';
        if (folder.size() >= size)
            return FAIL(RC_BUFFER_TOO_SMALL);
        std::memcpy(buffer, folder.c_str(), folder.size() + 1);
        return 0;
    }
    return FAIL(rc);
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
