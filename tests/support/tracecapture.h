// The lines that the code under test writes to the process-wide trace, so
// tests can check the reports the system promises.  TraceCapture starts the
// trace for as long as it lives (a test program whose trace runs all the time
// uses ProcessTrace instead); every level is let through.
#ifndef TRELLAN_TEST_TRACECAPTURE_H
#define TRELLAN_TEST_TRACECAPTURE_H

#include "trace.h"

#include <string>
#include <vector>

namespace testsupport {

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    const std::vector<std::string> &lines() const { return lines_; }
    bool contains(const std::string &fragment) const;
    // The lines, each ended by a newline.
    std::string text() const;
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

// The trace of a whole test program: started at the program's start, every
// level let through, its lines kept until a test clears or takes them.
namespace ProcessTrace {
const std::vector<std::string> &Lines();
bool Has(const std::string &fragment);
void Clear();
std::vector<std::string> Take();
} // namespace ProcessTrace

} // namespace testsupport

#endif
