// Mapping a grammar onto bytes for the fuzz targets, with both exports of the
// results; a run whose structure mappings outgrow its size is a finding, and
// one that takes long is stopped through the progress callback.
#ifndef TRELLAN_FUZZ_MAPSUPPORT_H
#define TRELLAN_FUZZ_MAPSUPPORT_H

#include "qogrammar.h"

#include <string>

namespace fuzz {

void MapAndExport(HGRAMMAR grammar, const std::string &data);

} // namespace fuzz

#endif
