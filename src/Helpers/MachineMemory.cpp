/*
 * Gives memory figures in bytes from the matching /proc/meminfo line, or from a replacement
 * function while one is set.
 */
#include "Helpers/MachineMemory.h"

#include <atomic>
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
        // "MemTotal: 2048 kB" gives 2048 * 1024 = 2097152; a matching line without a number leaves
        // -1.
        long long kilobytes = 0;
        if (std::sscanf(line + keyLength, " %lld", &kilobytes) == 1)
            bytes = static_cast<int64_t>(kilobytes) * 1024;
        break;
    }
    std::fclose(stream);
    return bytes;
}

std::atomic<machinememory::MachineReading> Reading{nullptr};
std::atomic<int> Asked{0};

int64_t machineField(const char *key)
{
    const machinememory::MachineReading reading = Reading.load();
    // Only calls that go to the replacement are counted, so its first one gets 0.
    if (reading)
        return reading(key, Asked.fetch_add(1));
    return fieldOf("/proc/meminfo", key);
}

} // namespace

namespace machinememory {

int64_t available() { return machineField("MemAvailable:"); }

int64_t total() { return machineField("MemTotal:"); }

void setMachineReading(MachineReading reading)
{
    // Reset before the function is published, so that calls reaching the new one do not continue
    // the old count.
    Asked.store(0);
    Reading.store(reading);
}

} // namespace machinememory
