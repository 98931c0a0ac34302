// Timed driver for binary templates in a mapping: a file of records of 20
// fields (1 MiB by default) mapped by a grammar whose one element is a
// template reading a header and every record, through the program's
// binary-template engine and the package the build ships (build/bintemp);
// the time per field.  The same records as a grammar of 20 number and
// string elements are mapped in the same run, for comparison.
//
// Usage: script_bintemp [MiB, default 1] [runs, default 3] [program folder,
//        default the folder above this program's (the build folder)]
#include "script_bench_support.h"

#include "bytearray.h"
#include "gio.h"
#include "log.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "scriptmodule.h"
#include "structuremapper.h"
#include "structurereader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace benchscript;

// The record: (declaration, bytes); 20 fields, 73 bytes.
const std::pair<const char *, int> kFields[] = {
    {"uchar a", 1},  {"char b", 1},     {"ushort c", 2}, {"short d", 2},  {"uint e", 4},
    {"int f", 4},    {"uint64 g", 8},   {"int64 h", 8},  {"float i", 4},  {"double j", 8},
    {"uchar k", 1},  {"ushort l", 2},   {"uint m", 4},   {"char n[3]", 3}, {"ushort o", 2},
    {"uint p", 4},   {"uchar q", 1},    {"short r", 2},  {"int s", 4},    {"double t", 8},
};
constexpr int kRecordBytes = 73;
constexpr int kHeaderBytes = 10;

std::string Template()
{
    std::string text = "struct HEADER { char magic[4]; uint count; ushort version; } header;\nstruct RECORD {";
    for (const auto &field : kFields)
        text += std::string(" ") + field.first + ";";
    return text + " } records[header.count];\n";
}

// The same record as grammar elements.
std::string NativeRecord()
{
    std::string text = "<structure name=\"records\" repeatmax=\"unlimited\">";
    for (const auto &field : kFields) {
        std::string declaration = field.first;
        std::string name = declaration.substr(declaration.find(' ') + 1, 1);
        bool isFloat = declaration.rfind("float", 0) == 0 || declaration.rfind("double", 0) == 0;
        if (declaration.find('[') != std::string::npos)
            text += "<string name=\"" + name + "\" type=\"fixed-length\" length=\"" + std::to_string(field.second) +
                    "\"/>";
        else
            text += "<number name=\"" + name + "\" type=\"" + (isFloat ? "float" : "integer") + "\" length=\"" +
                    std::to_string(field.second) + "\" endian=\"little\"/>";
    }
    return text + "</structure>";
}

} // namespace

int main(int argc, char **argv)
{
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string folder = argc > 3 ? argv[3] : BuildFolder(argv[0]);
    StartScripting(folder);

    const int64_t records = (mib << 20) / kRecordBytes;
    std::vector<uint8_t> bytes(kHeaderBytes + records * kRecordBytes);
    std::mt19937 random(19);
    for (auto &b : bytes)
        b = static_cast<uint8_t>(random());
    const uint8_t head[kHeaderBytes] = {'R',
                                        'E',
                                        'C',
                                        'S',
                                        static_cast<uint8_t>(records),
                                        static_cast<uint8_t>(records >> 8),
                                        static_cast<uint8_t>(records >> 16),
                                        static_cast<uint8_t>(records >> 24),
                                        1,
                                        0};
    std::copy(head, head + kHeaderBytes, bytes.begin());
    ByteArray *array = nullptr;
    Check(ByteArrayCreate(&array), "ByteArrayCreate");
    Check(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), "ByteArrayInsertBytes");

    const int64_t fields = records * 20 + 3;
    std::printf("%zu bytes, %lld records, %lld fields, best of %d runs, package from %s/bintemp\n", bytes.size(),
                static_cast<long long>(records), static_cast<long long>(fields), runs, folder.c_str());
    Outcome templated = Map("<scriptelement name=\"t\"><script name=\"t\" type=\"Element\"><source "
                            "language=\"BinaryTemplate\"><![CDATA[" +
                                Template() + "]]></source></script></scriptelement>",
                            array, runs);
    std::printf("binary template   %s %8.3f s %10lld results %8.2f us per field\n", templated.failed ? "FAILED" : "ok    ",
                templated.seconds, static_cast<long long>(templated.results), templated.seconds / fields * 1e6);
    Outcome native = Map("<structure name=\"header\"><string name=\"magic\" type=\"fixed-length\" length=\"4\"/>"
                         "<number name=\"count\" type=\"integer\" length=\"4\" endian=\"little\"/>"
                         "<number name=\"version\" type=\"integer\" length=\"2\" endian=\"little\"/></structure>" +
                             NativeRecord(),
                         array, runs);
    std::printf("grammar elements  %s %8.3f s %10lld results %8.2f us per field\n", native.failed ? "FAILED" : "ok    ",
                native.seconds, static_cast<long long>(native.results), native.seconds / fields * 1e6);
    ByteArrayDestroy(array);
    return templated.failed ? 1 : 0;
}
