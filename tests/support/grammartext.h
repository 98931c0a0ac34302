// Written grammar files compared as text: a reading gives its objects
// identifiers of its own, so two writings of one grammar differ in them.
#ifndef TRELLAN_TEST_GRAMMARTEXT_H
#define TRELLAN_TEST_GRAMMARTEXT_H

#include <string>

namespace testsupport {

// The text with every identifier (id="N", id:N) replaced by the order of its
// first appearance.
std::string IdsInOrderOfAppearance(const std::string &text);

} // namespace testsupport

#endif
