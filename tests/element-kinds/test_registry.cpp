// The grammar registry: shared identifiers, registration, lookups by file
// name (as given, beside the referring grammar, in the grammar folder), by
// type identifier and by extension, and the query callback.
#include "kindtest.h"
#include "coreobjects.h"

#include "elementnumber.h"
#include "grammarmgr.h"
#include "testsupport.h"

using kindtest::Text;

namespace {

// A grammar file of ours: one grammar with a start structure "Top" holding a
// one-byte number "n".
std::string GrammarFile(const std::string &name, const std::string &uti, const std::string &extension)
{
    // The start attribute "id:1" points at the structure with id 1, so the two must change
    // together. The arguments go in unescaped and must not hold quotes, ampersands or angle
    // brackets.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n    <grammar name=\"" + name +
           "\" start=\"id:1\" uti=\"" + uti + "\" fileextension=\"" + extension +
           "\">\n        <structure name=\"Top\" id=\"1\">\n            <number name=\"n\" id=\"2\" length=\"1\"/>\n"
           "        </structure>\n    </grammar>\n</tgrm>\n";
}

} // namespace

namespace {

// A test gets its own registry and its own folder, so counts start from nothing. TearDown runs
// before the members are destroyed, which means the registry is gone before the folder is.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(GrammarMgrCreate(&registry), RC_SUCCESS); }
    void TearDown() override { testsupport::DestroyRegistry(registry); }
    // Puts a grammar on disk and tells the registry nothing; that takes a load or read call. An
    // existing file is replaced, which the test of changed files uses.
    std::string write(const std::string &relative, const std::string &name, const std::string &uti = "",
                      const std::string &extension = "")
    {
        std::string path = dir.file(relative);
        // For "outer/sub/deep.grammar" the part before the last slash ends in "outer/sub". With -p
        // the missing parents are made too, and a folder that exists is no error.
        testsupport::RunCommand("mkdir -p " + testsupport::ShellQuote(path.substr(0, path.rfind('/'))));
        testsupport::WriteFile(path, GrammarFile(name, uti, extension));
        return path;
    }
    std::string nameOf(HGRAMMAR grammar)
    {
        HSTRING name = nullptr;
        if (grammar == nullptr || GrammarQueryName(grammar, &name) != RC_SUCCESS)
            return "<none>";
        return kindtest::Utf8(name);
    }

    testsupport::TempDir dir;
    GrammarMgr *registry = nullptr;
};

} // namespace

TEST_F(Registry, IdentifiersAreSharedAndRegisteringTwiceKeepsOneEntry)
{
    HGRAMMAR a = nullptr, b = nullptr;
    ASSERT_EQ(GrammarCreate(&a, registry), RC_SUCCESS);
    ASSERT_EQ(GrammarCreate(&b, registry), RC_SUCCESS);
    UNIQUE_ID first = 0, second = 0, third = 0;
    ASSERT_EQ(GrammarCreateUniqueID(a, &first), RC_SUCCESS);
    ASSERT_EQ(GrammarCreateUniqueID(b, &second), RC_SUCCESS);
    ASSERT_EQ(GrammarCreateUniqueID(a, &third), RC_SUCCESS);
    // Both grammars draw from one counter in the registry: if a gets n, b gets n + 1 and a then n
    // + 2. Separate counters would give a and b the same number.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, first + 2);

    int32_t count = 0;
    GrammarMgrQueryGrammarCount(registry, &count);
    // Creating a grammar with the registry already enters it, so the count is 2 before a path is
    // registered. Registering then adds a path to the entry and not a second entry.
    EXPECT_EQ(count, 2);
    Text path("/nowhere/a.grammar");
    ASSERT_EQ(GrammarMgrRegisterGrammar(registry, path, a), RC_SUCCESS);
    ASSERT_EQ(GrammarMgrRegisterGrammar(registry, path, a), RC_SUCCESS);
    GrammarMgrQueryGrammarCount(registry, &count);
    EXPECT_EQ(count, 2);
    // The grammar lives while either holds it.
    EXPECT_EQ(GrammarDestroy(a), RC_SUCCESS);
    EXPECT_EQ(GrammarDestroy(b), RC_SUCCESS);
    HGRAMMAR still = nullptr;
    ASSERT_EQ(GrammarMgrQueryGrammarByIndex(registry, 1, &still), RC_SUCCESS);
    // The test has given up its hold, so just the pointers are compared; that the registry still
    // lists the grammar shows that it has a hold of its own.
    EXPECT_EQ(still, a);
}

TEST_F(Registry, FileNamesAreFoundBesideTheReferringGrammarThenInTheGrammarFolder)
{
    std::string referring = write("outer/outer.grammar", "Outer");
    // The same file name in two folders carries different grammar names, so the name that comes
    // back tells which folder was searched first.
    write("outer/inner.grammar", "BesideOuter");
    write("library/inner.grammar", "InLibrary");
    write("library/only.grammar", "OnlyInLibrary");
    write("outer/sub/deep.grammar", "Deep");
    Text library(dir.file("library"));
    ASSERT_EQ(GrammarMgrSetGrammarFolder(registry, library), RC_SUCCESS);
    Text referringPath(referring);

    struct Case {
        std::string name;
        bool withReferring;
        std::string expected;
    } cases[] = {
        {"inner.grammar", true, "BesideOuter"},
        {"inner.grammar", false, "InLibrary"},
        {"only.grammar", true, "OnlyInLibrary"},
        {"missing.grammar", true, "<none>"},
        {dir.file("library/inner.grammar"), true, "InLibrary"},
        {"sub\\deep.grammar", true, "Deep"},
        {"sub/deep.grammar", true, "Deep"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Text name(c.name);
        // Starts out as a pointer that is not null, because a miss returns success too: the loader
        // itself has to set it to null for "missing.grammar".
        HGRAMMAR found = reinterpret_cast<HGRAMMAR>(1);
        ASSERT_EQ(GrammarMgrLoadGrammar(registry, name, c.withReferring ? referringPath.get() : nullptr, &found),
                  RC_SUCCESS);
        EXPECT_EQ(nameOf(found), c.expected);
    }
    // Each file was read once; later lookups find the registered grammar, so
    // a file changed on disk since is not read again.
    int32_t count = 0;
    ASSERT_EQ(GrammarMgrQueryGrammarCount(registry, &count), RC_SUCCESS);
    // Seven lookups leave four grammars: BesideOuter, InLibrary, OnlyInLibrary and Deep. The full
    // path and the second spelling of sub/deep find entries already there, the miss adds none, and
    // the referring file lends its folder without being read.
    EXPECT_EQ(count, 4);
    write("outer/inner.grammar", "Rewritten");
    Text again("inner.grammar");
    HGRAMMAR first = nullptr, second = nullptr;
    ASSERT_EQ(GrammarMgrLoadGrammar(registry, again, referringPath, &first), RC_SUCCESS);
    ASSERT_EQ(GrammarMgrLoadGrammar(registry, again, referringPath, &second), RC_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_EQ(nameOf(first), "BesideOuter");
    ASSERT_EQ(GrammarMgrQueryGrammarCount(registry, &count), RC_SUCCESS);
    EXPECT_EQ(count, 4);
    // Without a folder part the name is never tried as given.
    std::string cwdFile = "cwd-only.grammar";
    Text plain(cwdFile);
    HGRAMMAR none = nullptr;
    ASSERT_EQ(GrammarMgrLoadGrammar(registry, plain, nullptr, &none), RC_SUCCESS);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Registry, TypeIdentifiersExtensionsAndTheQueryCallback)
{
    std::string jpeg = write("jpeg.grammar", "JPEG", "public.jpeg", "jpg,jpeg");
    Text jpegPath(jpeg);
    HGRAMMAR read = nullptr;
    char version[GRAMMAR_VERSION_BUFFER_SIZE] = {};
    ASSERT_EQ(GrammarMgrReadGrammarFile(registry, version, jpegPath, nullptr, &read), RC_SUCCESS);
    EXPECT_STREQ(version, "1.17");
    GrammarDestroy(read); // the registry keeps it

    // The extension is compared as the whole attribute text: "jpg,jpeg" finds the grammar, while
    // "jpg" alone does not, although it is part of that list.
    struct Case {
        bool uti;
        const char *text;
        const char *expected;
    } cases[] = {
        {true, "public.jpeg", "JPEG"},
        {true, "public.png", "<none>"},
        {false, "jpg,jpeg", "JPEG"},
        {false, "jpg", "<none>"},
    };
    for (const Case &c : cases) {
        Text text(c.text);
        HGRAMMAR found = nullptr;
        ASSERT_EQ(c.uti ? GrammarMgrQueryGrammarForUTI(registry, text, &found)
                        : GrammarMgrQueryGrammarForFileExtension(registry, text, &found),
                  RC_SUCCESS);
        EXPECT_EQ(nameOf(found), c.expected) << c.text;
    }

    // The callback is asked for what no registered grammar has.
    std::string png = write("png.grammar", "PNG", "public.png", "png");
    // Serves as the callback's context: it supplies the path to answer with and records what was
    // asked. It has to outlive the lookups below, since the registry is given its address.
    struct Asked {
        std::string path;
        std::vector<std::string> questions;
    } asked{png, {}};
    ASSERT_EQ(GrammarMgrSetQueryCallback(
                  registry,
                  [](void *context, HSTRING uti, HSTRING extension, HSTRING *path) -> RC {
                      // The lambda captures nothing, as it must to convert to a plain function
                      // pointer, so its state comes in through the context.
                      Asked *a = static_cast<Asked *>(context);
                      a->questions.push_back((uti ? "uti:" + kindtest::Utf8(uti) : "") +
                                             (extension ? "ext:" + kindtest::Utf8(extension) : ""));
                      return StringCreateFromUtf8String(path, nullptr, a->path.c_str());
                  },
                  &asked),
              RC_SUCCESS);
    Text pngUti("public.png");
    HGRAMMAR found = nullptr;
    ASSERT_EQ(GrammarMgrQueryGrammarForUTI(registry, pngUti, &found), RC_SUCCESS);
    EXPECT_EQ(nameOf(found), "PNG");
    Text pngExt("png");
    // The lookup by type identifier has read and registered png.grammar, so this one finds it
    // without the callback. That is why a single question is expected below.
    ASSERT_EQ(GrammarMgrQueryGrammarForFileExtension(registry, pngExt, &found), RC_SUCCESS);
    EXPECT_EQ(nameOf(found), "PNG");
    std::vector<std::string> questions = {"uti:public.png"};
    EXPECT_EQ(asked.questions, questions);

    // A file that is not a grammar fails to read and is not handed out.
    std::string bad = dir.file("bad.grammar");
    testsupport::WriteFile(bad, "not xml");
    Text badPath(bad);
    HGRAMMAR none = nullptr;
    EXPECT_NE(GrammarMgrReadGrammarFile(registry, nullptr, badPath, nullptr, &none), RC_SUCCESS);
    EXPECT_EQ(none, nullptr);
}

// A file that fails to read leaves nothing registered: no grammar is offered
// for what it had read before the fault, and none is held.
TEST_F(Registry, AFileThatFailsToReadIsNotRegistered)
{
    std::string damaged = write("damaged.grammar", "Damaged", "public.damaged", "dmg");
    const std::string whole = testsupport::ReadFile(damaged);
    // The cut falls just before the structure, so the name, type identifier and extension have
    // been seen by the time the text breaks off. That is the state in which a half-read grammar
    // could be left behind.
    testsupport::WriteFile(damaged, whole.substr(0, whole.find("<structure")));
    Text path(damaged);
    HGRAMMAR read = reinterpret_cast<HGRAMMAR>(1);
    EXPECT_NE(GrammarMgrReadGrammarFile(registry, nullptr, path, nullptr, &read), RC_SUCCESS);
    int32_t count = -1;
    ASSERT_EQ(GrammarMgrQueryGrammarCount(registry, &count), RC_SUCCESS);
    EXPECT_EQ(count, 0);
    Text extension("dmg");
    HGRAMMAR found = nullptr;
    // No callback is set in this test, so the answer depends on registered grammars alone. The
    // text matches the damaged file's whole extension attribute and would find it if it had
    // stayed.
    ASSERT_EQ(GrammarMgrQueryGrammarForFileExtension(registry, extension, &found), RC_SUCCESS);
    EXPECT_EQ(found, nullptr);
}
