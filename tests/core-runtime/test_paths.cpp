/*
 * Checks the environment, path and folder functions of the core runtime against the real system or
 * against tables of expected results. Expected values come from shell commands such as readlink,
 * id and find, or from stat, so the runtime is not measured against itself. Strings that the
 * runtime hands out are adopted by a Str, which destroys them at the end of its scope. Folder
 * listings go through the collect callback, which fills a Listing and takes its orders from the
 * same object.
 */
#include "fileutil.h"
#include "qorenv.h"
#include "qorstring.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A core string that goes away with the object.
class Str {
public:
    // EXPECT rather than ASSERT, because the fatal checks of googletest return from the function
    // and cannot be used in a constructor.
    explicit Str(const char *text) { EXPECT_EQ(StringCreateFromUtf8String(&s_, nullptr, text), RC_SUCCESS); }
    // Takes ownership: the handle is destroyed with this object, so the caller must not destroy it
    // as well.
    explicit Str(HSTRING adopted) : s_(adopted) {}
    ~Str()
    {
        if (s_)
            StringDestroy(s_);
    }
    // A copy would make two objects destroy the same handle.
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    HSTRING get() const { return s_; }
    // A null handle reads as "(null)", so a missing string shows up as a failed comparison.
    std::string text() const { return s_ ? StringGetUTF8String(s_) : "(null)"; }

private:
    HSTRING s_ = nullptr;
};

// A newline at the end adds no empty last line, and empty text gives an empty list. Sorted because
// neither find nor the folder listing promises an order.
std::vector<std::string> sortedLines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

struct Listing {
    std::vector<std::string> names;
    // collect raises the stop flag once it has recorded a name equal to this one.
    std::string stopAt;
    // What collect returns from each call; a failure code put here tests how the listing passes it
    // on.
    RC result = 0;
};

// Records the name before it looks at stopAt, so the name that stops the listing is itself in the
// list.
RC collect(void *context, HSTRING name, bool *stop)
{
    auto *l = static_cast<Listing *>(context);
    l->names.push_back(StringGetUTF8String(name));
    if (l->names.back() == l->stopAt)
        *stop = true;
    return l->result;
}

} // namespace

TEST(Environment, ProgramFolderComesFromTheRunningExecutable)
{
    HSTRING raw = nullptr;
    ASSERT_EQ(EnvQueryApplicationDir(&raw), RC_SUCCESS);
    Str folder(raw);
    // The process id is spelled out because /proc/self inside the command would name the child
    // process, not this test.
    std::string exe = testsupport::RunCommand("readlink -f /proc/" + std::to_string(getpid()) + "/exe");
    // Strips the newlines at the end. If nothing else is there, npos + 1 wraps to 0 and the whole
    // text goes.
    exe.erase(exe.find_last_not_of('\n') + 1);
    // The + 1 keeps the slash: for /opt/t/run the folder is expected as /opt/t/.
    EXPECT_EQ(folder.text(), exe.substr(0, exe.rfind('/') + 1));
    // Changes the string in place. The folder already ends in a slash, so no second one may
    // appear.
    ASSERT_EQ(FilePathAppend(folder.get(), "python27.zip"), RC_SUCCESS);
    EXPECT_EQ(folder.text(), exe.substr(0, exe.rfind('/') + 1) + "python27.zip");
}

TEST(Environment, UserNameIsTheLoginName)
{
    HSTRING raw = nullptr;
    ASSERT_EQ(EnvQueryUserName(&raw), RC_SUCCESS);
    Str name(raw);
    std::string expected = testsupport::RunCommand("id -un");
    expected.erase(expected.find_last_not_of('\n') + 1);
    EXPECT_EQ(name.text(), expected);
}

TEST(Paths, AppendSplitAndExtensions)
{
    // Exactly one slash joins the two parts, whether or not the path brings its own; an empty path
    // still gets one.
    struct AppendCase {
        const char *path, *name, *result;
    } appends[] = {{"/x", "abc", "/x/abc"},
                   {"/x/", "abc", "/x/abc"},
                   {"", "abc", "/abc"},
                   {"/", "abc", "/abc"},
                   {"rel", "\xC3\xA9t\xC3\xA9", "rel/\xC3\xA9t\xC3\xA9"}};
    for (const AppendCase &c : appends) {
        Str path(c.path), name(c.name);
        ASSERT_EQ(FilePathAppend(path.get(), name.get()), RC_SUCCESS);
        EXPECT_EQ(path.text(), c.result);
    }

    // The dot of the new extension is optional, null or "" removes the old one, and only the part
    // after the last dot counts. A dot that starts the name, as in .profile, begins no extension.
    struct ExtensionCase {
        const char *path, *extension, *result;
    } extensions[] = {
        {"/x/file.txt", "grammar", "/x/file.grammar"},
        {"/x/file.txt", ".grammar", "/x/file.grammar"},
        {"/x/file.txt", nullptr, "/x/file"},
        {"/x/file", "txt", "/x/file.txt"},
        {"/x/archive.tar.gz", "zip", "/x/archive.tar.zip"},
        {"/x.y/file", "txt", "/x.y/file.txt"}, // a dot in a folder is no extension
        {"/x/.profile", "bak", "/x/.profile.bak"},
        {"file.txt", "", "file"},
    };
    for (const ExtensionCase &c : extensions) {
        Str path(c.path);
        // Built only when there is text, so that the null row reaches the function as a null
        // handle and the "" row as a real string.
        std::unique_ptr<Str> extension(c.extension ? new Str(c.extension) : nullptr);
        ASSERT_EQ(FilePathSetExtension(path.get(), extension ? extension->get() : nullptr), RC_SUCCESS) << c.path;
        EXPECT_EQ(path.text(), c.result);
    }

    // The folder keeps its final slash, so folder and name put together give the path again.
    struct SplitCase {
        const char *path, *folder, *name;
    } splits[] = {
        {"/x/y/file.txt", "/x/y/", "file.txt"}, {"file.txt", "", "file.txt"}, {"/x/y/", "/x/y/", ""}, {"/", "/", ""}};
    for (const SplitCase &c : splits) {
        Str path(c.path);
        HSTRING f = nullptr, n = nullptr;
        ASSERT_EQ(FilePathSplit(&f, &n, path.get()), RC_SUCCESS);
        Str folder(f), name(n);
        EXPECT_EQ(folder.text(), c.folder);
        EXPECT_EQ(name.text(), c.name);
        HSTRING only = nullptr;
        ASSERT_EQ(FilePathSplit(nullptr, &only, path.get()), RC_SUCCESS);
        Str onlyName(only);
        EXPECT_EQ(onlyName.text(), c.name);
    }

    // A name longer than a file name may be does not split.
    testsupport::StderrCapture quiet;
    // The last part is 304 bytes long, more than the 255 that Linux file systems commonly allow.
    std::string tooLong = "/x/" + std::string(300, 'n') + ".txt";
    Str path(tooLong.c_str()), ext("bin");
    HSTRING f = nullptr;
    EXPECT_EQ(FilePathSplit(&f, nullptr, path.get()), RC_EINVAL);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(FilePathSetExtension(path.get(), ext.get()), RC_EINVAL);
    // A refused change leaves the path as it was.
    EXPECT_EQ(path.text(), tooLong);
    quiet.finish();
}

TEST(Folders, CreateWithAndWithoutParents)
{
    testsupport::TempDir dir;
    Str deep((dir.path() + "/a/b/c").c_str());
    ASSERT_EQ(FileCreateDirectory(deep.get(), true), RC_SUCCESS);
    bool exists = false;
    ASSERT_EQ(FileExists(deep.get(), &exists), RC_SUCCESS);
    EXPECT_TRUE(exists);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    {
        testsupport::StderrCapture quiet;
        EXPECT_EQ(FileCreateDirectory(deep.get(), true), RC_CREATE_DIRECTORY); // exists already
        // Its parent x does not exist, and without the parents flag that is an error.
        Str missingParent((dir.path() + "/x/y").c_str());
        EXPECT_EQ(FileCreateDirectory(missingParent.get(), false), RC_CREATE_DIRECTORY);
        quiet.finish();
    }
    Str single((dir.path() + "/single").c_str());
    ASSERT_EQ(FileCreateDirectory(single.get(), false), RC_SUCCESS);
    ASSERT_EQ(stat((dir.path() + "/single").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Str trailing((dir.path() + "/t1/t2/").c_str());
    EXPECT_EQ(FileCreateDirectory(trailing.get(), true), RC_SUCCESS);

    // A missing path is an answer, not an error. The flag is still true from above, so the call
    // has to store false.
    Str missing((dir.path() + "/nothing").c_str());
    ASSERT_EQ(FileExists(missing.get(), &exists), RC_SUCCESS);
    EXPECT_FALSE(exists);
}

TEST(Folders, ListingGivesTheFilesAsFindDoes)
{
    testsupport::TempDir dir;
    for (const char *name : {"a", "b.txt", ".hidden", "with space", "\xC3\xA9t\xC3\xA9.cnv"})
        testsupport::WriteFile(dir.file(name), "x");
    // Neither the subfolder nor the file inside it may be listed: the listing takes files only and
    // does not descend.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    testsupport::WriteFile(dir.file("sub/inner"), "x");
    Str folder(dir.path().c_str());

    Listing all;
    ASSERT_EQ(FileListDirectory(folder.get(), collect, &all), RC_SUCCESS);
    std::sort(all.names.begin(), all.names.end());
    EXPECT_EQ(all.names, sortedLines(testsupport::RunCommand("find " + testsupport::ShellQuote(dir.path()) +
                                                             " -maxdepth 1 -type f -printf '%f\\n'")));
    // Keeps the comparison from passing with both lists empty or short.
    EXPECT_EQ(all.names.size(), 5u);

    // Stop at whatever comes first: the listing ends after it.
    Listing probe, stopped;
    ASSERT_EQ(FileListDirectory(folder.get(), collect, &probe), RC_SUCCESS);
    // The order is not known beforehand, so the first run finds out which name comes first. This
    // counts on an unchanged folder being listed in the same order twice.
    stopped.stopAt = probe.names.front();
    ASSERT_EQ(FileListDirectory(folder.get(), collect, &stopped), RC_SUCCESS);
    EXPECT_EQ(stopped.names, std::vector<std::string>{probe.names.front()});

    Listing failing;
    failing.result = RC_FILE_READ;
    EXPECT_EQ(FileListDirectory(folder.get(), collect, &failing), RC_FILE_READ);
    // The first failing callback ends the listing, and its code becomes the result.
    EXPECT_EQ(failing.names.size(), 1u);

    Listing none;
    Str missing((dir.path() + "/missing").c_str());
    EXPECT_EQ(FileListDirectory(missing.get(), collect, &none), RC_SUCCESS);
    EXPECT_TRUE(none.names.empty());
}
