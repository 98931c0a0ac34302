#include "qorenv.h"
#include "rc.h"
#include "testsupport.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

RC writeAt(int level, const char *file, int line, const char *format, ...) __attribute__((format(printf, 4, 5)));
RC writeAt(int level, const char *file, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    RC rc = TraceWriteMessage(nullptr, file, line, level, format, args);
    va_end(args);
    return rc;
}

int countLines(const std::string &text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Each test gets its own private temporary folder below a scratch runtime
// folder, and must leave the process-wide trace ended.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *old = std::getenv("XDG_RUNTIME_DIR");
        hadRuntime = old != nullptr;
        if (old)
            oldRuntime = old;
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        char buffer[PATH_MAX];
        ASSERT_EQ(TraceQueryDefaultFileName(buffer, sizeof buffer), RC_SUCCESS);
        path = buffer;
    }
    void TearDown() override
    {
        EXPECT_FALSE(TraceIsStarted(nullptr)) << "a test left the trace running";
        while (TraceIsStarted(nullptr))
            TraceExit(nullptr);
        if (hadRuntime)
            setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    void start(int level, const char *file, FNTRACEMESSAGE callback = nullptr, void *context = nullptr)
    {
        TRACE_PARAMS params{file, level, callback, context};
        ASSERT_EQ(TraceInit(nullptr, &params), RC_SUCCESS);
    }
    testsupport::TempDir dir;
    std::string path;
    bool hadRuntime = false;
    std::string oldRuntime;
};

} // namespace

TEST_F(TraceTest, TheFileLivesInThePrivateFolderWithTheExactColumnLayout)
{
    EXPECT_EQ(path, dir.path() + "/trellan/Trellan.trc");
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/trellan").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    start(3, path.c_str());
    EXPECT_EQ(TraceError(nullptr, "c/x", 42, "Encountered error '%s' ('%d')", "Invalid Parameter", 11), RC_SUCCESS);
    EXPECT_EQ(TraceWarning(nullptr, "c/structuremapper.cpp", 7, "%s", "longer than ten columns"), RC_SUCCESS);
    EXPECT_EQ(TraceInfo(nullptr, "c/y", 123456, "Order: %s", "Variable"), RC_SUCCESS);
    EXPECT_EQ(writeAt(TRACE_LEVEL_LOW, "c/x", -3, "%s", "100% literal"), RC_SUCCESS);
    EXPECT_EQ(TraceExit(nullptr), RC_SUCCESS);
    EXPECT_EQ(testsupport::ReadFile(path),
              testsupport::ReadFile(std::string(TRELLAN_TEST_DATA_DIR) + "/core-runtime/trace_layout.trc"));
}

TEST_F(TraceTest, LongLinesAreCutToTheBufferAndStillEndTheLine)
{
    start(3, path.c_str());
    std::string text(1100, 'z');
    TraceInfo(nullptr, "c/w", 5, "%s", text.c_str());
    TraceInfo(nullptr, "c/w", 6, "%s", "next");
    TraceExit(nullptr);
    std::string prefix = "       c/w     5 INFO ";
    EXPECT_EQ(testsupport::ReadFile(path),
              prefix + std::string(1023 - prefix.size(), 'z') + "\n       c/w     6 INFO next\n");
}

TEST_F(TraceTest, TheLevelDecidesWhichReportersWrite)
{
    struct Case {
        int level;
        int lines; // of one error, one warning and one information line
    } cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 3}, {7, 3}, {-1, 0}};
    for (const Case &c : cases) {
        start(c.level, path.c_str());
        TRACE_ERROR("error");
        TRACE_WARNING("warning");
        TRACE_INFO("info");
        TraceExit(nullptr);
        std::string written = access(path.c_str(), F_OK) == 0 ? testsupport::ReadFile(path) : "";
        EXPECT_EQ(countLines(written), c.lines) << "level " << c.level;
    }
    EXPECT_STREQ(TraceGetLevelName(0), "FATAL");
    EXPECT_STREQ(TraceGetLevelName(1), "HIGH");
    EXPECT_STREQ(TraceGetLevelName(2), "LOW");
    EXPECT_STREQ(TraceGetLevelName(3), "INFO");
    EXPECT_STREQ(TraceGetLevelName(4), "UNKNOWN");
    EXPECT_STREQ(TraceGetLevelName(-1), "UNKNOWN");
}

TEST_F(TraceTest, StartsNestAndOnlyTheLastEndReleases)
{
    start(0, path.c_str());
    start(3, "/nonexistent/ignored.trc"); // a second start only counts
    EXPECT_EQ(TraceExit(nullptr), RC_SUCCESS);
    ASSERT_TRUE(TraceIsStarted(nullptr));
    TRACE_ERROR("still writing");
    TRACE_INFO("level 0 from the first start");
    EXPECT_EQ(TraceExit(nullptr), RC_SUCCESS);
    EXPECT_FALSE(TraceIsStarted(nullptr));
    EXPECT_EQ(TraceExit(nullptr), RC_SUCCESS); // a third end does nothing
    EXPECT_EQ(countLines(testsupport::ReadFile(path)), 1);

    testsupport::StderrCapture capture;
    TRACE_ERROR("after the end");
    EXPECT_EQ(capture.finish(), "Trace not initialized\n");
}

TEST_F(TraceTest, StartDeletesAnOldFileAndWritingCreatesIt)
{
    testsupport::WriteFile(path, "old\n");
    start(0, path.c_str());
    EXPECT_NE(access(path.c_str(), F_OK), RC_SUCCESS);
    TraceSetAutoFlush(nullptr, true);
    TRACE_ERROR("one %d", 1);
    // Flushed at once: visible before the trace ends.
    EXPECT_NE(testsupport::ReadFile(path).find("one 1\n"), std::string::npos);
    TraceExit(nullptr);

    start(0, path.c_str());
    TraceExit(nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), RC_SUCCESS) << "no line, no file";
}

TEST_F(TraceTest, AutoFlushBeforeStartHasNoEffect)
{
    TraceSetAutoFlush(nullptr, true);
    EXPECT_FALSE(TraceIsStarted(nullptr));
    start(0, path.c_str());
    TRACE_ERROR("buffered");
    TraceExit(nullptr);
    EXPECT_EQ(countLines(testsupport::ReadFile(path)), 1);
}

TEST_F(TraceTest, AnUnwritableFileIsSaidOnceAndTheProgramGoesOn)
{
    const std::string bad = dir.path() + "/no/such/folder/Trellan.trc";
    std::vector<std::string> seen;
    auto callback = [](void *context, const char *format, va_list args) -> RC {
        char text[256];
        vsnprintf(text, sizeof text, format, args);
        static_cast<std::vector<std::string> *>(context)->push_back(text);
        return 0;
    };
    start(0, bad.c_str(), callback, &seen);
    testsupport::StderrCapture capture;
    EXPECT_EQ(TRACE_ERROR("first %s", "line"), 0);
    EXPECT_EQ(TRACE_ERROR("second"), 0);
    EXPECT_EQ(TRACE_ERROR("third"), 0);
    std::string said = capture.finish();
    TraceExit(nullptr);
    EXPECT_EQ(said, "Error opening trace file '" + bad + "'\n");
    // The callback still gets every line.
    EXPECT_EQ(seen, (std::vector<std::string>{"first line", "second", "third"}));
}

TEST_F(TraceTest, AFailureWhileWritingDoesNotRecurse)
{
    auto failing = [](void *, const char *, va_list) -> RC { return RC_FILE_WRITE; };
    start(0, path.c_str(), failing, nullptr);
    testsupport::StderrCapture capture;
    EXPECT_EQ(writeAt(TRACE_LEVEL_FATAL, "c/x", 1, "%s", "line"), RC_FILE_WRITE);
    std::string said = capture.finish();
    TraceExit(nullptr);
    EXPECT_EQ(said, "Error writing trace message 'Encountered error '%s' ('%d')'");
    // The line itself reached the file before the callback failed.
    EXPECT_EQ(countLines(testsupport::ReadFile(path)), 1);
}

TEST_F(TraceTest, ALinkPlantedAtTheTraceFileIsNotFollowed)
{
    const std::string target = dir.file("victim");
    testsupport::WriteFile(target, "keep\n");
    start(0, path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    testsupport::StderrCapture capture;
    TRACE_ERROR("must not land in the link's target");
    std::string said = capture.finish();
    TraceExit(nullptr);
    EXPECT_EQ(testsupport::ReadFile(target), "keep\n");
    EXPECT_NE(said.find("Error opening trace file"), std::string::npos);
}

TEST_F(TraceTest, WithoutAFileOnlyTheCallbackSeesLines)
{
    int calls = 0;
    auto counting = [](void *context, const char *, va_list) -> RC {
        ++*static_cast<int *>(context);
        return 0;
    };
    start(0, nullptr, counting, &calls);
    TRACE_ERROR("x");
    TRACE_WARNING("below the level");
    TraceExit(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(access(path.c_str(), F_OK), RC_SUCCESS);
}

TEST_F(TraceTest, SeparateTraceRecordsCount)
{
    Trace *own = nullptr;
    const std::string ownPath = dir.file("own.trc");
    TRACE_PARAMS params{ownPath.c_str(), 3, nullptr, nullptr};
    ASSERT_EQ(TraceInit(&own, &params), RC_SUCCESS);
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(TraceIsStarted(own));
    EXPECT_FALSE(TraceIsStarted(nullptr));
    EXPECT_EQ(TraceInfo(own, "c/own", 1, "%s", "mine"), RC_SUCCESS);
    EXPECT_EQ(TraceExit(own), RC_SUCCESS);
    EXPECT_EQ(testsupport::ReadFile(ownPath), "     c/own     1 INFO mine\n");
}

// Two threads writing at once: every line is whole, in the file or, for the
// one that found the trace busy, on standard error.
TEST_F(TraceTest, ConcurrentWritersNeverMixLines)
{
    start(0, path.c_str());
    testsupport::StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i)
                TraceError(nullptr, "c/thread", t, "message %d from %d", i, t);
        });
    }
    for (auto &th : threads)
        th.join();
    std::string said = capture.finish();
    TraceExit(nullptr);
    std::istringstream in(testsupport::ReadFile(path));
    std::regex line(R"(  c/thread     [0-2] FATAL message [0-9]+ from [0-2])");
    int written = 0;
    for (std::string l; std::getline(in, l); ++written)
        ASSERT_TRUE(std::regex_match(l, line)) << l;
    size_t busy = 0;
    for (size_t p = said.find("Error writing trace message"); p != std::string::npos;
         p = said.find("Error writing trace message", p + 1))
        ++busy;
    EXPECT_EQ(written + static_cast<int>(busy), 900);
}

// An environment variable set (or, for null, unset) while it lives, and
// put back as it was after.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (old)
            old_ = old;
        set(value);
    }
    ~ScopedEnv() { restore(); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    void restore() { set(had_ ? old_.c_str() : nullptr); }
    void set(const char *value)
    {
        if (value)
            setenv(name_.c_str(), value, 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

TEST(PrivateFolder, IsMadePrivateAndRefusedWhenNotOurs)
{
    testsupport::TempDir dir;
    testsupport::TempDir base; // the temporary folder of the fallback, whatever TMPDIR says outside
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    ScopedEnv tmp("TMPDIR", base.path().c_str());
    const std::string folder = dir.path() + "/trellan";
    char buffer[PATH_MAX];
    testsupport::StderrCapture quiet;

    // Ours but open to others: tightened.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    chmod(folder.c_str(), 0777);
    ASSERT_EQ(EnvQueryTempDirPath(buffer, sizeof buffer), RC_SUCCESS);
    EXPECT_EQ(std::string(buffer), folder + "/");
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(EnvQueryTempDirPath(buffer, 5), RC_BUFFER_TOO_SMALL);

    // Refused in the runtime folder: a link in place of the folder (whatever
    // it points at), a file, someone else's folder (only root can make one
    // here), a runtime folder that is missing or not absolute.  Each time the
    // fallback in the temporary folder serves instead.
    const std::string fallback = base.path() + "/trellan-" + std::to_string(geteuid()) + "/";
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), folder.c_str()), 0);
    ASSERT_EQ(EnvQueryTempDirPath(buffer, sizeof buffer), RC_SUCCESS);
    EXPECT_EQ(std::string(buffer), fallback);
    ASSERT_EQ(unlink(folder.c_str()), 0);

    testsupport::WriteFile(folder, "x");
    ASSERT_EQ(EnvQueryTempDirPath(buffer, sizeof buffer), RC_SUCCESS);
    EXPECT_EQ(std::string(buffer), fallback);
    ASSERT_EQ(unlink(folder.c_str()), 0);

    if (geteuid() == 0) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(EnvQueryTempDirPath(buffer, sizeof buffer), RC_SUCCESS);
        EXPECT_EQ(std::string(buffer), fallback);
        rmdir(folder.c_str());
    }

    for (const char *runtime : {"relative/path", "/nonexistent/runtime"}) {
        setenv("XDG_RUNTIME_DIR", runtime, 1);
        ASSERT_EQ(EnvQueryTempDirPath(buffer, sizeof buffer), RC_SUCCESS);
        EXPECT_EQ(std::string(buffer), fallback);
    }

    quiet.finish();
}

// Without a runtime folder, when trellan-<uid> in the temporary folder is
// taken (another user made it first, a link, a file), the program does not
// give up: it uses a folder of its own under a name no one can guess, 0700
// and the user's, and finds the same one again.  Folders of that pattern
// that are not the user's own real folders are passed over.
TEST(PrivateFolder, ATakenNameFallsBackToAFolderOfOurOwn)
{
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", nullptr);
    const std::string uid = std::to_string(geteuid());
    testsupport::StderrCapture quiet;
    for (const char *taken : {"link", "file", "another user's"}) {
        SCOPED_TRACE(taken);
        if (std::string(taken) == "another user's" && geteuid() != 0)
            continue; // only root can make a folder of another user here
        tmp.restore();
        testsupport::TempDir base;
        tmp.set(base.path().c_str());
        const std::string name = base.path() + "/trellan-" + uid;
        if (std::string(taken) == "link") {
            ASSERT_EQ(mkdir(base.file("elsewhere").c_str(), 0700), 0);
            ASSERT_EQ(symlink(base.file("elsewhere").c_str(), name.c_str()), 0);
        } else if (std::string(taken) == "file") {
            testsupport::WriteFile(name, "x");
        } else {
            ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
            ASSERT_EQ(chmod(name.c_str(), 0777), 0);
            ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
            // Someone else's folder of the fallback's pattern, first by name.
            const std::string decoy = base.path() + "/trellan-" + uid + "-000000";
            ASSERT_EQ(mkdir(decoy.c_str(), 0700), 0);
            ASSERT_EQ(chown(decoy.c_str(), 65534, 65534), 0);
        }
        // A link of the pattern to a folder of ours is no folder of ours either.
        ASSERT_EQ(symlink(base.file("elsewhere").c_str(), (base.path() + "/trellan-" + uid + "-00000l").c_str()), 0);
        char buffer[PATH_MAX];
        ASSERT_EQ(EnvQueryTempDirPath(buffer, sizeof buffer), RC_SUCCESS);
        const std::string found = buffer;
        const std::string prefix = base.path() + "/trellan-" + uid + "-";
        ASSERT_EQ(found.compare(0, prefix.size(), prefix), 0) << found;
        ASSERT_EQ(found.size(), prefix.size() + 7) << found;
        EXPECT_NE(found, prefix + "000000/");
        EXPECT_NE(found, prefix + "00000l/");
        struct stat st;
        ASSERT_EQ(lstat(found.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        // Found again, by this process and by the next (which knows nothing
        // of this one but the folder).
        ASSERT_EQ(EnvQueryTempDirPath(buffer, sizeof buffer), RC_SUCCESS);
        EXPECT_EQ(std::string(buffer), found);
        const std::string next = testsupport::RunPython(
            "import glob, os, stat, sys\n"
            "mine = [p for p in sorted(glob.glob(sys.argv[1] + '/trellan-' + sys.argv[2] + '-' + '?' * 6))\n"
            "        if not os.path.islink(p) and os.path.isdir(p) and os.stat(p).st_uid == os.geteuid()\n"
            "        and stat.S_IMODE(os.stat(p).st_mode) == 0o700]\n"
            "print(mine[0] + '/' if len(mine) == 1 else mine)\n",
            testsupport::ShellQuote(base.path()) + " " + uid);
        EXPECT_EQ(next, found + "\n");
        rmdir(found.c_str());
        unlink(name.c_str());
        rmdir(name.c_str());
        rmdir((prefix + "000000").c_str());
        unlink((prefix + "00000l").c_str());
    }
    quiet.finish();
}

// Without a runtime folder, a $TMPDIR that cannot hold the folder (missing,
// a file, a path below a file) is passed over as an unusable runtime folder
// is: the folder is made in /tmp, and nothing is made where $TMPDIR points.
TEST(PrivateFolder, ATemporaryFolderThatTakesNoneFallsBackToTmp)
{
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    testsupport::TempDir base;
    ScopedEnv tmp("TMPDIR", nullptr);
    testsupport::WriteFile(base.file("file"), "x");
    const std::string fallback = "/tmp/trellan-" + std::to_string(geteuid()) + "/";
    testsupport::StderrCapture quiet;
    for (const std::string &folder : {base.file("missing"), base.file("missing/"), base.file("missing/below"),
                                      base.file("file"), base.file("file/below")}) {
        SCOPED_TRACE(folder);
        tmp.set(folder.c_str());
        char buffer[PATH_MAX];
        ASSERT_EQ(EnvQueryTempDirPath(buffer, sizeof buffer), RC_SUCCESS);
        EXPECT_EQ(std::string(buffer), fallback);
        struct stat st;
        ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    quiet.finish();
    struct stat st;
    EXPECT_NE(lstat(base.file("missing").c_str(), &st), 0);
    EXPECT_EQ(testsupport::ReadFile(base.file("file")), "x");
}
