#include "Helpers/MachineMemory.h"

#include <cstdio>
#include <cstring>

namespace {

// The value in kB of the line that begins with the key, in bytes.
int64_t fieldOf(const char *file, const char *key)
{
    std::FILE *stream = std::fopen(file, "re");
    if (!stream)
        return -1;
    int64_t bytes = -1;
    char line[256];
    const size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, stream)) {
        if (std::strncmp(line, key, keyLength) != 0)
            continue;
        long long kilobytes = 0;
        if (std::sscanf(line + keyLength, " %lld", &kilobytes) == 1)
            bytes = static_cast<int64_t>(kilobytes) * 1024;
        break;
    }
    std::fclose(stream);
    return bytes;
}

} // namespace

namespace machinememory {

int64_t available() { return fieldOf("/proc/meminfo", "MemAvailable:"); }

int64_t total() { return fieldOf("/proc/meminfo", "MemTotal:"); }

int64_t ownAnonymous() { return fieldOf("/proc/self/status", "RssAnon:"); }

} // namespace machinememory
