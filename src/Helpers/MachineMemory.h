// Memory as the system tells it: what the machine has available for
// programs.
#ifndef TRELLAN_MACHINEMEMORY_H
#define TRELLAN_MACHINEMEMORY_H

#include <cstdint>

namespace machinememory {

// What programs can still take without the system swapping or ending one
// (MemAvailable), in bytes; -1 when the system does not say.
int64_t available();
// All the machine's memory (MemTotal), in bytes; -1 when the system does not say.
int64_t total();

// Tests: the machine's figures (available() and total()) from the function,
// given the key of /proc/meminfo and how many times the machine was asked
// before (none: the system's own).  A machine with little memory left, or
// whose memory runs short while a job runs, is hard to come by otherwise.
using MachineReading = int64_t (*)(const char *key, int asked);
void setMachineReading(MachineReading reading);

} // namespace machinememory

#endif
