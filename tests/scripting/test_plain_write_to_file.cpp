// Grammar.writeToFile from a plain lua5.2 and a plain python3.11 that load
// the module from the build tree, with no program around them: the save is
// the core's, the one the windows use, so a symbolic link is written
// through and stays a link, a file of two names keeps both (written in
// place), a file of another owner keeps its owner, and a name of 248 bytes
// is saved.
#include "luacases.h"
#include "pycases.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Saves a renamed grammar over a prepared target from a separate interpreter process, then
// inspects the file system for what the save kept. The parameterised test builds the target, run()
// writes and executes the script, and statOf() and saved() supply the evidence. The grammar starts
// out as "Old", so finding "Saved" in a file proves that the new text reached it.
const char kGrammar[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"Old\" "
                        "start=\"S\"><structures><structure name=\"S\"><number name=\"n\" type=\"integer\" "
                        "length=\"1\"/></structure></structures></grammar></tgrm>\n";

// With follow false the link itself is described instead of its target. A failed call yields inode
// 0, so a missing file does not pass for the one recorded earlier.
struct stat statOf(const std::string &path, bool follow = true)
{
    struct stat status {};
    if ((follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0)
        status.st_ino = 0;
    return status;
}

bool saved(const std::string &path) { return testsupport::ReadFile(path).find("name=\"Saved\"") != std::string::npos; }

// Reads the grammar, renames it and writes it to the target; prints "ok" or
// what was raised.
std::string run(bool lua, const std::string &source, const std::string &target, const std::string &folder)
{
    // Paths are pasted in unescaped, so they must not contain a quote or "]]". Only the write is
    // guarded; a failure in reading or renaming ends the interpreter with a nonzero status.
    const std::string script =
        lua ? "local g = ostrix.Grammar(nil)\ng:readFromFile([[" + source + "]])\ng:setName('Saved')\n" +
                  "local ok, err = pcall(function() g:writeToFile([[" + target + "]]) end)\n" +
                  "io.write(ok and 'ok' or ('error: ' .. tostring(err)))\n"
            : "import ostrix\ng = ostrix.Grammar(None)\ng.readFromFile('" + source + "')\ng.setName('Saved')\n" +
                  "try:\n    g.writeToFile('" + target + "')\n    print('ok', end='')\n" +
                  "except OSError as e:\n    print('error: ' + str(e), end='')\n";
    const std::string file = folder + (lua ? "/case.lua" : "/case.py");
    const std::string prelude = lua ? "ostrix = require('ostrix')\n" : "";
    testsupport::WriteFile(file, prelude + script);
    int status = 0;
    // Error output is merged in, so a traceback shows up in the failure message below.
    const std::string out = testsupport::RunCommand(
        (lua ? luacases::PlainLua() : pycases::PlainPython()) + " " + testsupport::ShellQuote(file) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

class PlainWriteToFile : public ::testing::TestWithParam<std::tuple<bool, std::string>> {};

TEST_P(PlainWriteToFile, KeepsWhatTheFileWas)
{
    const bool lua = std::get<0>(GetParam());
    const std::string target = std::get<1>(GetParam());
    testsupport::TempDir dir;
    const std::string source = dir.file("source.grammar");
    const std::string real = dir.file("real.grammar");
    testsupport::WriteFile(source, kGrammar);
    testsupport::WriteFile(real, kGrammar);
    std::string path = real;
    if (target == "symbolic link") {
        path = dir.file("link.grammar");
        // The relative target resolves against the link's own folder, where the real file lies.
        ASSERT_EQ(::symlink("real.grammar", path.c_str()), 0);
    } else if (target == "hard link") {
        path = dir.file("other.grammar");
        ASSERT_EQ(::link(real.c_str(), path.c_str()), 0);
    } else if (target == "another owner") {
        // Only root may give a file away, so other users skip this case.
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving a file to another owner takes root";
        ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
    } else {
        // 240 letters plus the 8 of ".grammar" make 248 bytes. Linux file systems commonly allow
        // 255, so a temporary file beside it could add no more than 7 to that name.
        path = dir.file(std::string(240, 'g') + ".grammar");
    }
    const struct stat before = statOf(real);
    EXPECT_EQ(run(lua, source, path, dir.path()), "ok");
    EXPECT_TRUE(saved(path));
    if (target == "symbolic link") {
        // Looks at the path without following it: a save that replaced the link with a regular
        // file would fail here.
        EXPECT_TRUE(S_ISLNK(statOf(path, false).st_mode));
        EXPECT_TRUE(saved(real));
    } else if (target == "hard link") {
        // Replacing the file by a rename would give the path a new inode and leave the other name
        // with the old text and a link count of 1.
        EXPECT_EQ(statOf(real).st_ino, before.st_ino);
        EXPECT_EQ(statOf(real).st_nlink, nlink_t(2));
        EXPECT_TRUE(saved(real));
    } else if (target == "another owner") {
        // A file newly created by root would belong to root, so the kept ids show that ownership
        // survived the save.
        EXPECT_EQ(statOf(real).st_uid, uid_t(65534));
        EXPECT_EQ(statOf(real).st_gid, gid_t(65534));
    }
}

// Two languages times four targets give eight tests.
INSTANTIATE_TEST_SUITE_P(Languages, PlainWriteToFile,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(std::string("symbolic link"), std::string("hard link"),
                                                              std::string("another owner"),
                                                              std::string("long name"))),
                         [](const ::testing::TestParamInfo<std::tuple<bool, std::string>> &info) {
                             std::string name = std::string(std::get<0>(info.param) ? "Lua_" : "Python_") +
                                                std::get<1>(info.param);
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "symbolic link" becomes "Lua_symbolic_link".
                             for (char &c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name;
                         });

} // namespace
