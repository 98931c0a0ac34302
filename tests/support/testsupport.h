// Helpers shared by the core tests: scratch folders, files and running the
// standard tools that serve as oracles.
#ifndef TRELLAN_TEST_SUPPORT_H
#define TRELLAN_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder below the build tree's temporary area, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string &path, const std::string &bytes);
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);
std::string ReadFile(const std::string &path);

// Runs a shell command; returns its standard output and stores the exit status.
std::string RunCommand(const std::string &command, int *status = nullptr);
// Runs python3 (the system's) on a program given as text, with optional arguments.
std::string RunPython(const std::string &program, const std::string &args = "", int *status = nullptr);
// Quotes a text for the shell.
std::string ShellQuote(const std::string &text);
// The lines of a text, without their line feeds.
std::vector<std::string> SplitLines(const std::string &text);
// Whether a program is on PATH (tests of an optional oracle skip without it).
bool HaveProgram(const std::string &name);

// How a child process ended: with an exit code, or killed by a signal.
struct ChildResult {
    bool exited = false;
    int code = -1;
    int signal = 0;
};
// Runs body in a child process, its result the exit code; an alarm ends
// the child after that many seconds, so that a hang comes back as SIGALRM.
ChildResult RunInChild(const std::function<int()> &body, unsigned seconds);

// The threads of this process, as the system counts them (/proc/self/task).
int ThreadsOfThisProcess();

// Captures what the code under test writes to standard error.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string finish();

private:
    int saved_ = -1;
    std::string path_;
    bool done_ = false;
};

} // namespace testsupport

#endif
