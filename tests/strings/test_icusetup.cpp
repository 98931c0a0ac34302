// The process-wide ICU set-up.  It happens once per process, so every case
// runs in a child process of its own.
#include "array.h"
#include "fileutil.h"
#include "stringfactory.h"
#include "strtest.h"

#include <gtest/gtest.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

using strtest::Str;
using testsupport::HaveProgram;
using testsupport::TempDir;

namespace {

// Counts failed checks inside one child process. EXPECT_EXIT runs its statement in a child, so
// each case starts from zero and the parent never sees this variable; the exit status set in
// EndChild is what carries the result back.
int g_failures = 0;

// Child processes report on standard error and end with the failure count.
#define CHILD_CHECK(condition)                                                                                         \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                         \
            ++g_failures;                                                                                              \
        }                                                                                                              \
    } while (0)

// Reduces the count to 0 or 1, since an exit status keeps only its low eight bits on POSIX and 256
// failures would otherwise read as success. std::_Exit skips atexit handlers and static
// destructors, and because control does not return, the callers' local objects are not destroyed
// either.
[[noreturn]] void EndChild()
{
    std::fflush(stderr);
    std::_Exit(g_failures == 0 ? 0 : 1);
}

// A failed stat gives false, so a missing path and a path that is not a folder look the same to
// the caller.
bool IsFolder(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Success needs both a zero return code and an entry, which is why entry starts as null. A null
// factory is a valid argument here: ChildWithConverter passes it to ask the default factory.
bool FactoryKnows(StringFactory *factory, const char *name)
{
    CONVERTER_ENTRY *entry = nullptr;
    return StringFactoryQueryConverter(factory, name, false, &entry) == 0 && entry != nullptr;
}

// A single-byte converter of our own: byte 0x81 stands for U+1F600, a
// character outside the BMP, so one byte yields two UTF-16 units.
const char kConverterSource[] = "<code_set_name>               \"trellan-test\"\n"
                                "<mb_cur_max>                  1\n"
                                "<mb_cur_min>                  1\n"
                                "<uconv_class>                 \"SBCS\"\n"
                                "<subchar>                     \\x3F\n"
                                "CHARMAP\n"
                                "<U000A> \\x0A |0\n"
                                "<U003F> \\x3F |0\n"
                                "<U0041> \\x41 |0\n"
                                "<U0042> \\x42 |0\n"
                                "<U0043> \\x43 |0\n"
                                "<U00E9> \\x80 |0\n"
                                "<U1F600> \\x81 |0\n"
                                "END CHARMAP\n";

void ChildWithoutDataFolder()
{
    CodepageList *list = nullptr;
    CHILD_CHECK(StringFactoryInitICU(&list, nullptr, false) == 0);
    CHILD_CHECK(list != nullptr);
    CodepageList *second = nullptr;
    // A repeated call in the same process must succeed and hand out a different list, so both
    // lists are terminated separately below.
    CHILD_CHECK(StringFactoryInitICU(&second, nullptr, false) == 0);
    CHILD_CHECK(second != nullptr && second != list);
    CHILD_CHECK(StringFactoryTermICU(second) == 0);
    CHILD_CHECK(StringFactoryTermICU(list) == 0);
    EndChild();
}

void ChildWithMissingFolder(const std::string &root, bool create)
{
    // The capture has to exist before the set-up call, because the message about the missing
    // folder is written during that call.
    testsupport::TraceCapture trace;
    Str folder(root.c_str());
    CodepageList *list = nullptr;
    CHILD_CHECK(StringFactoryInitICU(&list, folder, create) == 0);
    std::string expected = root + "/" + U_ICUDATA_NAME;
    // The folder string is both input and output: it goes in as the root and comes back as root,
    // slash and U_ICUDATA_NAME.
    CHILD_CHECK(folder.utf8() == expected);
    // U_ICUDATA_NAME is a compile-time constant from the ICU headers, so this result depends on
    // the ICU built against and not on the call above.
    CHILD_CHECK(std::string(U_ICUDATA_NAME) != "icudt53l");
    if (create) {
        CHILD_CHECK(IsFolder(expected));
        CHILD_CHECK(trace.text().find("ICU resource path") == std::string::npos);
    } else {
        // Without create, a missing folder is reported in the trace only: the call still returns 0
        // and leaves the disk alone.
        CHILD_CHECK(!IsFolder(expected));
        CHILD_CHECK(trace.text().find("Missing ICU resource path '" + expected + "'") != std::string::npos);
    }
    CHILD_CHECK(StringFactoryTermICU(list) == 0);
    EndChild();
}

void ChildWithConverter(const std::string &root)
{
    // The default factory exists before the set-up: it must learn the name too.
    Str before("x");
    Str folder(root.c_str());
    CodepageList *list = nullptr;
    CHILD_CHECK(StringFactoryInitICU(&list, folder, false) == 0);

    StringFactory *factory = nullptr;
    CHILD_CHECK(StringFactoryCreate(&factory, nullptr, 0) == 0);
    CHILD_CHECK(FactoryKnows(factory, "trellan-test"));
    CHILD_CHECK(FactoryKnows(nullptr, "trellan-test"));
    CHILD_CHECK(!FactoryKnows(factory, "notes")); // only converter files are code pages
    int count = 0;
    CHILD_CHECK(StringFactoryQueryCodepageCount(factory, &count) == 0);
    bool listed = false;
    for (int i = 0; i < count; ++i) {
        const char *name = nullptr;
        StringFactoryQueryCodepageByIndex(factory, &name, i);
        listed = listed || std::string(name) == "trellan-test";
    }
    CHILD_CHECK(listed);

    // Conversions agree with uconv given the same data folder.
    std::string bytes = "AB\x80\x81"
                        "C\n";
    for (int i = 0; i < 40; ++i)
        bytes += "\x81";
    std::string utf8 = strtest::Uconv("trellan-test", "UTF-8", bytes, root);
    // In UTF-8 the text takes 170 bytes: A, B, C and the newline one each, U+00E9 two, and 41
    // times U+1F600 at four.
    CHILD_CHECK(utf8.size() > bytes.size());
    HSTRING s = nullptr;
    CHILD_CHECK(StringCreateFromCodepageStringWithLength(&s, factory, "trellan-test", bytes.data(), bytes.size()) == 0);
    const char *text = StringGetUTF8String(s);
    CHILD_CHECK(text && text == utf8);
    int type = 0;
    CHILD_CHECK(StringFactoryQueryCodepageType(factory, "trellan-test", &type) == 0 && type == 1);

    HSTRING back = nullptr;
    CHILD_CHECK(StringCreateFromUtf8String(&back, factory, utf8.c_str()) == 0);
    const char *encoded = nullptr;
    size_t length = 0;
    CHILD_CHECK(StringQueryCodepageString(back, "trellan-test", &encoded, &length) == 0);
    // The bytes are copied into a std::string at once, before the content of back is changed
    // below.
    CHILD_CHECK(std::string(encoded, length) == bytes);
    CHILD_CHECK(std::string(encoded, length) == strtest::Uconv("UTF-8", "trellan-test", utf8, root));
    // An unmapped character takes the substitution byte, as in uconv.
    CHILD_CHECK(StringSetUtf8StringWithLength(back, "A\xc3\xbc", 3) == 0);
    // Queried again because encoded and length describe the former content. U+00FC has no line in
    // the CHARMAP, so it becomes the subchar 0x3F, a question mark.
    CHILD_CHECK(StringQueryCodepageString(back, "trellan-test", &encoded, &length) == 0);
    CHILD_CHECK(std::string(encoded, length) == "A?");

    // One byte, two units: the buffer conversion grows instead of cutting.
    GROW_ARRAY64 in;
    // The second argument is the element size: 1 for bytes here, 2 for UTF-16 units below. The
    // counts checked later are therefore in elements, not in bytes.
    GrowArrayInit(&in, 1, nullptr);
    GrowArrayAppend(&in, bytes.data(), bytes.size());
    GROW_ARRAY units;
    GrowArrayInit(&units, 2, nullptr);
    CHILD_CHECK(StringFactoryConvertCodepageToUtf16(factory, "trellan-test", &in, u'.', false, &units) == 0);
    // 46 bytes give 87 units: 5 characters with one unit each and 41 surrogate pairs. An output
    // sized at one unit per byte would be too small.
    CHILD_CHECK(units.count == bytes.size() + 41);
    CHILD_CHECK(std::u16string(static_cast<UCCHAR *>(units.items), units.count) ==
                std::u16string(StringGetUTF16String(s)));
    // And fewer bytes than units on the way back is no error.
    GROW_ARRAY64 out;
    GrowArrayInit(&out, 1, nullptr);
    // The way back shrinks 87 units to the same 46 bytes, so the byte count must come from the
    // conversion and not from the unit count.
    CHILD_CHECK(StringFactoryConvertUtf16ToCodepage(factory, "trellan-test", &units, &out) == 0);
    CHILD_CHECK(std::string(static_cast<char *>(out.items), out.count) == bytes);

    char flags[256];
    CHILD_CHECK(StringFactoryQueryPrintableBytes(factory, "trellan-test", flags) == 0);
    // The flags are indexed by byte value, but judged by the character the code page maps there:
    // 0x80 and 0x81 count as printable through U+00E9 and U+1F600.
    CHILD_CHECK(flags[0x41] && flags[0x80] && flags[0x81]);
    CHILD_CHECK(!flags[0x0a]);

    GrowArrayEmpty(&in);
    GrowArrayEmpty(&units);
    GrowArrayEmpty(&out);
    StringDestroy(s);
    StringDestroy(back);
    StringFactoryDestroy(factory);
    CHILD_CHECK(StringFactoryTermICU(list) == 0);
    EndChild();
}

} // namespace

TEST(IcuSetUp, WithoutDataFolderEachLaterCallGetsANewList)
{
    EXPECT_EXIT(ChildWithoutDataFolder(), ::testing::ExitedWithCode(0), "");
}

// The order of the two cases matters. Both children share one folder on disk, and the second one
// creates the subfolder; run first, it would leave that subfolder behind and the check that it is
// absent would fail.
TEST(IcuSetUp, MissingDataSubFolderIsTracedOrCreated)
{
    TempDir dir;
    EXPECT_EXIT(ChildWithMissingFolder(dir.path(), false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ChildWithMissingFolder(dir.path(), true), ::testing::ExitedWithCode(0), "");
}

TEST(IcuSetUp, ConverterBuiltWithMakeconvIsListedAndConvertsLikeUconv)
{
    if (!HaveProgram("makeconv") || !HaveProgram("uconv"))
        GTEST_SKIP() << "makeconv and uconv (icu-devtools) are needed";
    TempDir dir;
    std::string data = dir.file(U_ICUDATA_NAME);
    testsupport::WriteFile(dir.file("trellan-test.ucm"), std::string(kConverterSource));
    // Starts at a failing value, so the assertion cannot pass on a status that was not written.
    int status = -1;
    // makeconv writes into an existing folder, so mkdir runs first, and && makes a failure of
    // either one show up in the status. The .ucm source stays in the parent folder, apart from the
    // compiled converter.
    testsupport::RunCommand("mkdir -p " + testsupport::ShellQuote(data) + " && makeconv -d " +
                                testsupport::ShellQuote(data) + " " +
                                testsupport::ShellQuote(dir.file("trellan-test.ucm")),
                            &status);
    ASSERT_EQ(status, 0);
    // A decoy beside the converter: the child checks that "notes" is not taken for a code page.
    testsupport::WriteFile(data + "/notes.txt", std::string("not a converter\n"));
    // Passes the parent folder and not data, because the set-up appends U_ICUDATA_NAME itself.
    EXPECT_EXIT(ChildWithConverter(dir.path()), ::testing::ExitedWithCode(0), "");
}
