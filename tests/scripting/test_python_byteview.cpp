// The file-like side of ByteView: the same answers as io.BytesIO over the
// same bytes, and what the standard library's readers make of it.
#include "pycases.h"

#include "testsupport.h"

#include <sstream>

namespace {

// A Python text literal of a path of our own temporary folder.
std::string Literal(const std::string &text) { return "'" + text + "'"; }

// Runs the script both ways; both give the expected output.
void ExpectBothWays(const std::string &script, const std::string &expected)
{
    EXPECT_EQ(pycases::RunEmbedded(script), expected) << "embedded engine";
    EXPECT_EQ(pycases::RunPlain(script), expected) << "python3.11";
}

} // namespace

// Random seek, read and tell sequences on a view and on io.BytesIO over the
// same bytes give the same results, errors included.
TEST(PythonByteView, LikeBytesIO)
{
    testsupport::TempDir dir;
    std::string bytes;
    for (int i = 0; i < 3000; i++)
        bytes += static_cast<char>((i * 131 + 7) & 0xff);
    testsupport::WriteFile(dir.file("data.bin"), bytes);
    std::string script = "import io, random\npath = " + Literal(dir.file("data.bin")) + R"py(
array = ByteArray()
array.appendFile(path)
view = ByteView(array)
reference = io.BytesIO(open(path, 'rb').read())
size = len(reference.getvalue())
def outcome(stream, operation, argument, whence):
    try:
        if operation == 'seek':
            return stream.seek(argument, whence)
        if operation == 'read':
            return stream.read(argument)
        return stream.tell()
    except Exception as error:
        return type(error).__name__
rng = random.Random(1234)
differences = 0
for step in range(5000):
    operation = rng.choice(['seek', 'seek', 'read', 'read', 'tell'])
    argument = rng.choice([rng.randrange(-size - 50, size + 50), rng.randrange(-5, 5), None, -1, 0])
    whence = rng.randrange(4) if operation == 'seek' else 0
    if operation == 'seek' and argument is None:
        argument = 0
    mine, theirs = outcome(view, operation, argument, whence), outcome(reference, operation, argument, whence)
    if mine != theirs:
        differences += 1
        if differences < 5:
            print('differs', operation, argument, whence, repr(mine)[:40], repr(theirs)[:40])
print('differences', differences, 'position', view.tell() == reference.tell())
view.seek(0)
print(view.read(3) == reference.getvalue()[:3], view.readable(), view.seekable(), view.writable())
)py";
    ExpectBothWays(script, "differences 0 position True\nTrue True True False\n");
}

// zipfile takes a view like an open file: it lists what unzip -l lists, and
// reads a member back; io.BufferedReader and struct read through it too.
TEST(PythonByteView, ZipFileBufferedReaderAndStruct)
{
    if (!testsupport::HaveProgram("unzip"))
        GTEST_SKIP() << "unzip is not installed";
    testsupport::TempDir dir;
    std::string zip = dir.file("sample.zip");
    int status = 0;
    testsupport::RunPython("import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "    z.writestr('readme.txt', 'hello ' * 100)\n"
                           "    z.writestr('folder/data.bin', bytes(range(256)) * 40)\n"
                           "    z.writestr('empty', b'')\n",
                           testsupport::ShellQuote(zip), &status);
    ASSERT_EQ(status, 0);
    // unzip -l: a heading of three lines, one line per member, two closing lines.
    std::string listing = testsupport::RunCommand("unzip -l " + testsupport::ShellQuote(zip), &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(listing);
    std::string line, names;
    std::vector<std::string> all;
    while (std::getline(lines, line))
        all.push_back(line);
    ASSERT_GT(all.size(), 5u);
    for (size_t i = 3; i + 2 < all.size(); i++)
        names += all[i].substr(all[i].rfind(' ') + 1) + "\n";
    ASSERT_EQ(names, "readme.txt\nfolder/data.bin\nempty\n");

    std::string script = "import io, struct, zipfile\npath = " + Literal(zip) + R"py(
array = ByteArray()
array.appendFile(path)
view = ByteView(array)
archive = zipfile.ZipFile(view)
for name in archive.namelist():
    print(name)
print(archive.read('folder/data.bin') == bytes(range(256)) * 40, archive.testzip())
view.seek(0)
buffered = io.BufferedReader(view)
signature, version = struct.unpack('<IH', buffered.read(6))
print(hex(signature), buffered.tell())
)py";
    ExpectBothWays(script, names + "True None\n0x4034b50 6\n");
}
