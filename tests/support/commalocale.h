// A comma-decimal locale (de_DE.UTF-8) as the process's locale for a scope,
// as Qt makes the user's locale the process's on Unix: what the program
// writes and reads as text must not change with it.
#ifndef TRELLAN_TEST_COMMALOCALE_H
#define TRELLAN_TEST_COMMALOCALE_H

#include <string>

namespace testsupport {

// Where the system has no such locale it is compiled once with localedef
// into the build tree (no root needed) and found through LOCPATH.  Tests
// skip, saying why, when none can be had.
class CommaDecimalLocale {
public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale &) = delete;
    CommaDecimalLocale &operator=(const CommaDecimalLocale &) = delete;
    bool active() const { return why_.empty(); }
    // Why the locale could not be set; empty when it is.
    const std::string &why() const { return why_; }

private:
    std::string why_;
    std::string previous_;     // the locale before, as setlocale names it
    std::string previousPath_; // LOCPATH before
    bool hadPath_ = false;
};

} // namespace testsupport

#endif
