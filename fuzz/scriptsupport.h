// Running fuzzed scripts in an engine that cannot reach the machine: the
// prelude takes the file, process and module-loading functions away before the
// script runs; a run is stopped after a while and held to a memory limit.
#ifndef TRELLAN_FUZZ_SCRIPTSUPPORT_H
#define TRELLAN_FUZZ_SCRIPTSUPPORT_H

#include "qoscript.h"

#include <cstddef>
#include <cstdint>

namespace fuzz {

void RunScript(SCRIPT_LANGUAGE language, const char *prelude, const uint8_t *data, size_t size);

} // namespace fuzz

#endif
