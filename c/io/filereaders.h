// The files that this process reads its bytes from on demand (byte storages
// over open files), known by device and inode: a write in place into one
// would change those bytes under their readers.
#ifndef TRELLAN_FILEREADERS_H
#define TRELLAN_FILEREADERS_H

#include <cstdint>

namespace FileReaders {

void add(uint64_t device, uint64_t inode);
void remove(uint64_t device, uint64_t inode);
// Whether a storage reads the file now.
bool reads(uint64_t device, uint64_t inode);

} // namespace FileReaders

#endif
