// A canonical text of a grammar model, independent of identifiers: what a
// reading built, or what a written file reads back as.
#ifndef TRELLAN_TEST_GRAMMARDUMP_H
#define TRELLAN_TEST_GRAMMARDUMP_H

#include "qogrammar.h"

#include <string>

namespace filestest {

std::string DumpGrammar(HGRAMMAR grammar);

} // namespace filestest

#endif
