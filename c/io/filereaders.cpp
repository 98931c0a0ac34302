/*
 * Counts, under one mutex, how often each device and inode pair was added, so a file is reported
 * as read until it was removed as often.
 */
#include "filereaders.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct Readers {
    std::mutex mutex;
    std::map<std::pair<uint64_t, uint64_t>, int> counts;
};

// Never destroyed: storages may let go of their files as the process ends.
Readers &readers()
{
    static Readers *instance = new Readers;
    return *instance;
}

} // namespace

void FileReaders::add(uint64_t device, uint64_t inode)
{
    std::lock_guard<std::mutex> lock(readers().mutex);
    ++readers().counts[{device, inode}];
}

void FileReaders::remove(uint64_t device, uint64_t inode)
{
    std::lock_guard<std::mutex> lock(readers().mutex);
    const auto found = readers().counts.find({device, inode});
    // After two adds the first remove leaves 1 and the second erases the entry; reads() tests
    // presence alone.
    if (found != readers().counts.end() && --found->second <= 0)
        readers().counts.erase(found);
}

bool FileReaders::reads(uint64_t device, uint64_t inode)
{
    std::lock_guard<std::mutex> lock(readers().mutex);
    return readers().counts.count({device, inode}) != 0;
}
