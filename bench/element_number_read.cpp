// Reads of 32-bit number elements through the element read operation over a
// 4 MiB file: 1 Mi reads in file order and 1 Mi at random whole-number
// positions, little- and big-endian, each checked against the file's bytes
// decoded in memory (the baseline the same run also times).
// Usage: element_number_read [reads, default 1048576]
#include "bytearray.h"
#include "element.h"
#include "elementnumber.h"
#include "gio.h"
#include "log.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "structure.h"
#include "structuremapper.h"
#include "value.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Times reads of 4-byte numbers through StructureElementReadValue against plain decoding of the
// same bytes in memory. Random bytes go to a temporary file, which is opened as a byte array and
// handed to a mapper with a grammar of one structure and one number element. Four passes follow,
// one for each pairing of byte order and access order. In each, the memory loop runs first and
// yields the sum that the element reads must reproduce.
constexpr uint64_t kFileSize = 4u << 20;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Check(RC rc, const char *what)
{
    if (rc != RC_SUCCESS) {
        std::fprintf(stderr, "%s failed: %d\n", what, rc);
        std::exit(1);
    }
}

// Bytes 01 02 03 04 give 0x04030201 as little-endian and 0x01020304 as big-endian. The casts come
// before the shifts because a uint8_t would otherwise be promoted to a signed int, whose top bit a
// shift by 24 can reach.
uint32_t Decode(const uint8_t *p, bool little)
{
    return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                  : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

} // namespace

int main(int argc, char **argv)
{
    // The default of 1048576 equals the number of 4-byte slots in the file, so the file-order pass
    // then visits each slot exactly once.
    const uint64_t reads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1u << 20);
    const uint64_t slots = kFileSize / 4;

    std::vector<uint8_t> bytes(kFileSize);
    // The fixed seed gives the same bytes and the same random slots on each run, which keeps
    // timings comparable.
    std::mt19937_64 random(20261214);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(random());
    char path[] = "/tmp/trellan-number-read-XXXXXX";
    // mkstemp writes the chosen name into path, which is why path is a modifiable array; the later
    // open and unlink use that name.
    int fd = mkstemp(path);
    // A short write counts as a failure too, since the reads expect all 4 MiB.
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror("writing the data file");
        return 1;
    }
    close(fd);

    HGRAMMAR grammar = nullptr;
    HSTRUCTURE structure = nullptr;
    Check(GrammarCreate(&grammar, nullptr), "GrammarCreate");
    Check(StructureCreate(&structure, grammar), "StructureCreate");
    Check(GrammarAddNode(grammar, structure), "GrammarAddNode");
    Check(GrammarSetStartNode(grammar, structure), "GrammarSetStartNode");
    HSTRING name = nullptr;
    Check(StringCreateFromUtf8String(&name, nullptr, "value"), "StringCreate");
    StructureElement *element = nullptr;
    Check(StructureElementCreate(&element, ELEMENT_NUMBER, name, true), "StructureElementCreate");
    Check(StructureAppendElement(structure, element, nullptr), "StructureAppendElement");
    // The length is fixed at 4 bytes here; the byte order is set at the start of each outer pass.
    Check(StructureElementNumberSetLength(element, 4, nullptr, LENGTH_UNIT_BYTES), "SetLength");

    Gio *stream = nullptr;
    Check(GioCreateFile(&stream), "GioCreateFile");
    Check(GioOpenFile(stream, GIO_MODE_READ, path), "GioOpenFile");
    ByteStorage *storage = nullptr;
    Check(ByteStorageCreateFromFile(&storage, stream), "ByteStorageCreateFromFile");
    ByteArray *array = nullptr;
    Check(ByteArrayCreate(&array), "ByteArrayCreate");
    Check(ByteArrayInsert(array, 0, storage), "ByteArrayInsert");
    Log *log = nullptr;
    LogSrc *logSrc = nullptr;
    Check(LogCreate(&log), "LogCreate");
    Check(LogSrcCreate(&logSrc), "LogSrcCreate");
    Check(LogAttachSrc(log, logSrc), "LogAttachSrc");
    StructureMapper *mapper = nullptr;
    Check(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, logSrc),
          "StructureMapperCreate");

    // Drawn before any timing, so the generator's cost stays out of the loops and both loops of a
    // random pass visit the same slots.
    std::vector<uint64_t> randomSlots(reads);
    for (uint64_t &slot : randomSlots)
        slot = random() % slots;

    std::printf("%llu reads of 32-bit numbers over a %llu MiB file\n", static_cast<unsigned long long>(reads),
                static_cast<unsigned long long>(kFileSize >> 20));
    std::printf("%-40s %12s %14s %10s\n", "pass", "seconds", "reads/s", "ns/read");
    for (bool little : {true, false}) {
        Check(StructureElementNumberSetEndianess(element, little ? ENDIAN_LITTLE : ENDIAN_BIG), "SetEndianess");
        for (bool inOrder : {true, false}) {
            uint64_t expected = 0;
            const double baseStart = Now();
            for (uint64_t i = 0; i < reads; i++) {
                // The modulo wraps to the start of the file when more reads are asked for than
                // there are slots.
                uint64_t slot = inOrder ? i % slots : randomSlots[i];
                expected += Decode(&bytes[slot * 4], little);
            }
            const double baseSeconds = Now() - baseStart;

            uint64_t sum = 0;
            const double start = Now();
            for (uint64_t i = 0; i < reads; i++) {
                uint64_t slot = inOrder ? i % slots : randomSlots[i];
                Value *value = nullptr;
                int64_t length = 0;
                bool outOfData = false, enabled = false;
                // Position and remaining size are passed in bits. Slot 3 starts at byte 12, so the
                // position is 96 and (4194304 - 12) * 8 = 33554336 bits remain.
                Check(StructureElementReadValue(mapper, element, static_cast<int64_t>(slot * 32),
                                                static_cast<int64_t>((kFileSize - slot * 4) * 8), &value, &length,
                                                &outOfData, &enabled),
                      "StructureElementReadValue");
                uint64_t number = 0;
                ValueQueryNumberUnsigned(value, &number);
                sum += number;
                // Each read hands back a Value that is released here, so its creation and
                // destruction are part of the measured time.
                ValueDestroy(value);
            }
            const double seconds = Now() - start;
            // Comparing the sums checks the reads without a test inside the timed loop, and it
            // also makes both loops' results needed.
            if (sum != expected) {
                std::fprintf(stderr, "sums differ: %llu read, %llu expected\n", static_cast<unsigned long long>(sum),
                             static_cast<unsigned long long>(expected));
                return 1;
            }
            std::string pass = std::string(little ? "little" : "big") + (inOrder ? ", file order" : ", random");
            // With the default count, 0.5 s would print as 2097152 reads/s and 476.8 ns/read.
            std::printf("%-40s %12.4f %14.0f %10.1f\n", pass.c_str(), seconds, reads / seconds, seconds * 1e9 / reads);
            std::printf("%-40s %12.4f %14.0f %10.1f\n", ("  decode in memory, " + pass).c_str(), baseSeconds,
                        reads / baseSeconds, baseSeconds * 1e9 / reads);
        }
    }

    // The mapper goes first because it was created on the grammar, the array and the log source.
    StructureMapperDestroy(mapper);
    ByteArrayDestroy(array);
    ByteStorageDestroy(storage);
    GioDestroy(stream);
    LogSrcDestroy(logSrc);
    LogDestroy(log);
    StructureElementDestroy(element);
    StructureDestroy(structure);
    GrammarDestroy(grammar);
    StringDestroy(name);
    unlink(path);
    return 0;
}
