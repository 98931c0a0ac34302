// The encoding comparison's rows against uconv, for a table of code pages,
// and its stop flag.
#include "analysistest.h"

#include "CodePageCmp/CodePageComparison.h"
#include "Helpers/HexStrConverter.h"
#include "Helpers/StringFactoryQT.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace analysistest;
using testsupport::RunCommand;
using testsupport::ShellQuote;

namespace {

// uconv's conversion of bytes, as upper-case hex pairs with blanks.  The
// bytes travel through a file: they may hold zeros.
std::string UconvHex(const testsupport::TempDir &dir, const std::string &input, const std::string &from,
                     const std::string &to)
{
    // Each call writes the same file name in the directory, so one conversion has to be done
    // before the next begins.
    const std::string path = dir.file("uconv-input");
    testsupport::WriteFile(path, input);
    // The -v keeps od from folding repeated lines into an asterisk, which would lose bytes. The
    // first tr joins od's lines into one row with single blanks, sed trims both ends and the last
    // tr raises the digits, so that é in UTF-8 comes out as C3 A9, the spelling the rows use.
    return RunCommand("uconv -f " + ShellQuote(from) + " -t " + ShellQuote(to) + " " + ShellQuote(path) +
                      " | od -An -v -tx1 | tr -s ' \\n' '  ' | sed 's/^ *//; s/ *$//' | tr a-f A-F");
}

// The opposite direction of UconvHex: bytes in the given code page become UTF-8, the form in which
// a row's text is compared.
std::string UconvText(const testsupport::TempDir &dir, const std::string &input, const std::string &from)
{
    const std::string path = dir.file("uconv-input");
    testsupport::WriteFile(path, input);
    return RunCommand("uconv -f " + ShellQuote(from) + " -t utf-8 " + ShellQuote(path));
}

// Turns blank-separated hex pairs back into raw bytes, "41 C0" into the two bytes 0x41 and 0xC0. A
// word that does not begin with a hex digit makes std::stoi throw.
std::string Decode(const std::string &hex)
{
    std::string bytes;
    for (const auto &pair : Words(hex))
        bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
    return bytes;
}

struct Case {
    // Must be a name that both the factory's list and uconv know, since the same string is looked
    // up in one and passed to the other.
    const char *codePage;
    const char *text; // UTF-8, printable and mappable in the code page
    // Bytes the code page reads as printable text, or null: the text's own bytes.
    const char *bytes;
};

const Case kCases[] = {
    {"UTF-8", "Grüße, 日本語 ✓", nullptr},
    {"ISO_8859-1:1987", "Grüße façade", "41 42 C0 E9 FF 7E"},
    {"windows-1252", "€uro Grüße „quoted“", "80 41 93 94 E4"},
    {"ISO_8859-5:1988", "Привет мир", "BF E0 D8 D2 D5 E2"},
    {"KOI8-R", "Привет мир", "F0 D2 C9 D7 C5 D4"},
    {"ISO_8859-7:1987", "Ελληνικά", nullptr},
    {"windows-1251", "Привет", nullptr},
    {"IBM037", "HELLO world 123", "C8 C5 D3 D3 D6 40 F1 F2"},
    {"IBM437", "Größe ½", "B0 41 E1 9A"},
    {"Shift_JIS", "日本語のテキスト", nullptr},
    {"EUC-KR", "한국어", nullptr},
    {"GBK", "中文字符", nullptr},
    {"Big5", "中文字符", nullptr},
    {"UTF-16BE", "Grüße ✓", nullptr},
    {"UTF-16LE", "Grüße ✓", nullptr},
    {"UTF-32BE", "Grüße", nullptr},
    {"macintosh", "Grüße ∞", nullptr},
};

TEST(CodePageComparison, RowsAgreeWithUconv)
{
    StringFactoryQT factory;
    const QStringList codePages = factory.availableEncodings();
    ASSERT_GT(codePages.size(), 100);
    std::atomic<bool> stop{false};
    testsupport::TempDir dir;
    for (const Case &c : kCases) {
        // Checked before the lookup further down, where a missing name would give the index -1.
        ASSERT_TRUE(codePages.contains(QString::fromLatin1(c.codePage))) << c.codePage;
        const std::string textBytes = UconvHex(dir, c.text, "utf-8", c.codePage);
        // Without bytes of its own a case is a round trip: what the text encodes to is also what
        // gets decoded.
        const std::string hex = c.bytes ? c.bytes : textBytes;
        const QString text = QString::fromUtf8(c.text);
        // One run does two independent conversions for every code page: the text into hex, and the
        // hex into text. Only the row of this case's code page is held against uconv; for the
        // others just the name and the position are checked.
        const QVector<CodePageRow> rows =
            CodePageComparison::run(codePages, text, QString::fromStdString(hex), nullptr, stop);
        ASSERT_EQ(rows.size(), codePages.size());
        const CodePageRow &row = rows[codePages.indexOf(QString::fromLatin1(c.codePage))];
        EXPECT_EQ(row.codePage.toStdString(), c.codePage);
        EXPECT_EQ(row.hex.toStdString(), textBytes) << c.codePage << ": hex representation";
        const std::string expectedText = UconvText(dir, Decode(hex), c.codePage);
        EXPECT_EQ(row.text.toStdString(), expectedText) << c.codePage << ": text representation";
        // Every row belongs to the code page it names, in the list's order.
        for (int i = 0; i < rows.size(); ++i)
            ASSERT_EQ(rows[i].codePage, codePages[i]);
    }
}

TEST(CodePageComparison, ConfidenceComesFromTheDetector)
{
    StringFactoryQT factory;
    const QStringList codePages = factory.availableEncodings();
    CodepageDetector *detector = nullptr;
    ASSERT_EQ(CodepageDetectorCreate(&detector), 0);
    std::atomic<bool> stop{false};
    const QString text = QStringLiteral("Dies ist ein längerer deutscher Text über Größen und Maße.");
    const QString hex = HexStrConverter::textToHex(text, QStringLiteral("UTF-8"));
    const QVector<CodePageRow> rows = CodePageComparison::run(codePages, text, hex, detector, stop);
    // Starting at -1 makes the test fail if no row is named UTF-8.
    double utf8 = -1, best = 0;
    for (const CodePageRow &row : rows) {
        EXPECT_TRUE(row.confidenceKnown);
        EXPECT_GE(row.confidence, 0);
        EXPECT_LE(row.confidence, 100);
        best = std::max(best, row.confidence);
        if (row.codePage == QLatin1String("UTF-8"))
            utf8 = row.confidence;
    }
    EXPECT_GT(utf8, 0);
    // Exact comparison of doubles is fine here, as best was copied from one of the same rows.
    // Another code page may tie with UTF-8 but not beat it.
    EXPECT_EQ(utf8, best);
    CodepageDetectorDestroy(detector);
}

TEST(CodePageComparison, AnOddFirstDigitIsAByteOfItsOwn)
{
    std::atomic<bool> stop{false};
    // Seven digits are split as 4 41 42 43, with the odd one in front.
    const QVector<CodePageRow> rows = CodePageComparison::run({QStringLiteral("ISO_8859-1:1987")}, QString(),
                                                              QStringLiteral("4414243"), nullptr, stop);
    ASSERT_EQ(rows.size(), 1);
    // 04 41 42 43: the control byte shows as a blank.
    EXPECT_EQ(rows[0].text, QStringLiteral(" ABC"));
    // The display helper groups from the left instead, so there the odd digit stays alone at the
    // end.
    EXPECT_EQ(CodePageComparison::pairs(QStringLiteral("41424")), QStringLiteral("41 42 4"));
}

TEST(CodePageComparison, AStopEndsTheComparisonWithinASecond)
{
    StringFactoryQT factory;
    const QStringList codePages = factory.availableEncodings();
    // Long enough that every code page takes a while.
    const QString text = QString::fromUtf8("Größe ✓ ").repeated(40000);
    // Eight characters of twelve UTF-8 bytes, 40000 times: 320000 characters on the text side and
    // 480000 bytes on the hex side.
    const QString hex = HexStrConverter::textToHex(text, QStringLiteral("UTF-8"));
    std::atomic<bool> stop{false};
    QVector<CodePageRow> rows;
    std::chrono::steady_clock::time_point stoppedAt;
    // The thread writes rows, so nothing here may read it before the join.
    std::thread comparison([&] { rows = CodePageComparison::run(codePages, text, hex, nullptr, stop); });
    // A head start, so that the flag meets a comparison under way and not one that has yet to
    // begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Taken before the flag is set, so that the measured time covers the whole way from the
    // request to the end of the thread.
    stoppedAt = std::chrono::steady_clock::now();
    stop = true;
    comparison.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(1));
    // A stopped run returns fewer rows than there are code pages, which also proves that it had
    // not simply finished before the stop.
    EXPECT_LT(rows.size(), codePages.size());
}

} // namespace
