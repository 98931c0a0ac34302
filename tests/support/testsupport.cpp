/*
 * Gives tests scratch folders, whole-file reading and writing, shell commands, child processes and
 * a capture of standard error. RunPython builds on the others: it writes its program into a
 * TempDir and hands the quoted path to RunCommand. Failures to make a folder, write a file or open
 * a pipe throw, while a command's own failure comes back through its status.
 */
#include "testsupport.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir()
{
    std::string base = fs::temp_directory_path().string() + "/trellan-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated copy.
    std::vector<char> buffer(base.begin(), base.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir()
{
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ShellQuote(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line feed adds no empty line, but empty lines between others stay: "a\n\nb\n" gives
    // "a", "" and "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

ChildResult RunInChild(const std::function<int()> &body, unsigned seconds)
{
    // Output still buffered at the fork would be copied into the child and written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        const int code = body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent, and also
        // the stdio flush, hence the flush before it.
        _exit(code);
    }
    ChildResult result;
    int status = 0;
    // If the fork or the wait fails, the result keeps its defaults: not exited, code -1, signal 0.
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string RunCommand(const std::string &command, int *status)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed: " + command);
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int rc = pclose(pipe);
    // A command that did not exit normally, such as one killed by a signal, gives -1.
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

std::string RunPython(const std::string &program, const std::string &args, int *status)
{
    TempDir dir;
    std::string script = dir.file("oracle.py");
    WriteFile(script, program);
    // The arguments go to the shell as they are, so the caller quotes them where needed. The
    // folder lives until the command has ended.
    return RunCommand(std::string(TRELLAN_TEST_PYTHON) + " " + ShellQuote(script) + " " + args, status);
}

bool HaveProgram(const std::string &name)
{
    int status = 0;
    RunCommand("command -v " + ShellQuote(name) + " >/dev/null 2>&1", &status);
    return status == 0;
}

StderrCapture::StderrCapture()
{
    std::fflush(stderr);
    path_ = fs::temp_directory_path().string() + "/trellan-stderr-" + std::to_string(getpid()) + "-" +
            std::to_string(reinterpret_cast<uintptr_t>(this));
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

std::string StderrCapture::finish()
{
    if (done_)
        return {};
    // Text still buffered must reach the file before descriptor 2 points back to the old stream.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    done_ = true;
    std::string text = ReadFile(path_);
    std::remove(path_.c_str());
    return text;
}

StderrCapture::~StderrCapture() { finish(); }

int ThreadsOfThisProcess()
{
    int count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        // The names "." and ".." are skipped; each other entry is one thread.
        while (const dirent *entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

} // namespace testsupport
