// Shared pieces of the analysis tests: byte arrays over memory, over a file
// and over a file whose reads are counted; the fifteen values of a block of
// bytes computed directly; the standard tools' values of a file.
#ifndef TRELLAN_TEST_ANALYSIS_ANALYSISTEST_H
#define TRELLAN_TEST_ANALYSIS_ANALYSISTEST_H

#include "HashValuePanel/HashValue.h"
#include "testsupport.h"

#include "bytearray.h"
#include "gio.h"
#include "qorstring.h"

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace analysistest {

using Bytes = std::vector<uint8_t>;
using Values = std::map<std::string, std::string>;

struct ArrayRelease {
    void operator()(ByteArray *array) const { ByteArrayDestroy(array); }
};
using ArrayPtr = std::unique_ptr<ByteArray, ArrayRelease>;

inline Bytes Pattern(size_t n, uint32_t seed = 1)
{
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto &b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

inline ArrayPtr MemoryArray(const Bytes &bytes)
{
    ByteArray *array = nullptr;
    ByteArrayCreate(&array);
    if (!bytes.empty())
        ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size());
    return ArrayPtr(array);
}

// A stream over a file whose reads are counted: the proof that a pass reads
// its range once.
struct CountingFile {
    int fd = -1;
    std::atomic<uint64_t> bytesRead{0};
};

inline const GioOps *CountingOps()
{
    static const GioOps ops = {
        [](void **data) -> RC {
            *data = new CountingFile;
            return 0;
        },
        [](void *data) -> RC {
            auto *f = static_cast<CountingFile *>(data);
            if (f->fd >= 0)
                close(f->fd);
            delete f;
            return 0;
        },
        [](void *data, uint32_t, HSTRING path) -> RC {
            auto *f = static_cast<CountingFile *>(data);
            f->fd = open(StringGetUTF8String(path), O_RDONLY);
            return f->fd < 0 ? RC_FILE_OPEN : 0;
        },
        nullptr,
        [](void *data) -> RC {
            auto *f = static_cast<CountingFile *>(data);
            close(f->fd);
            f->fd = -1;
            return 0;
        },
        [](void *data, void *buffer, uint64_t size, uint64_t *got) -> RC {
            auto *f = static_cast<CountingFile *>(data);
            uint64_t done = 0;
            while (done < size) {
                const ssize_t n = read(f->fd, static_cast<uint8_t *>(buffer) + done, size - done);
                if (n <= 0)
                    break;
                done += static_cast<uint64_t>(n);
            }
            f->bytesRead += done;
            *got = done;
            return 0;
        },
        [](void *, const void *, uint64_t) -> RC { return RC_NOT_IMPLEMENTED; },
        nullptr,
        [](void *data, FILEPOS position, int origin) -> RC {
            auto *f = static_cast<CountingFile *>(data);
            const int whence = origin == GIO_SEEK_SET ? SEEK_SET : origin == GIO_SEEK_CUR ? SEEK_CUR : SEEK_END;
            return lseek(f->fd, position, whence) < 0 ? RC_FILE_READ : 0;
        },
        [](void *data, FILEPOS *position) -> RC {
            auto *f = static_cast<CountingFile *>(data);
            *position = lseek(f->fd, 0, SEEK_CUR);
            return *position < 0 ? RC_FILE_READ : 0;
        },
    };
    return &ops;
}

// An array of one piece over the file; counter (optional) gets the stream's
// read count.  counted: through the counting stream, else the core's file stream.
inline ArrayPtr FileArray(const std::string &path, bool counted = false, CountingFile **counter = nullptr)
{
    Gio *stream = nullptr;
    if (counted)
        GioCreate(&stream, CountingOps());
    else
        GioCreateFile(&stream);
    if (GioOpenFile(stream, GIO_MODE_READ, path.c_str()) != 0) {
        GioDestroy(stream);
        return nullptr;
    }
    if (counter) {
        void *data = nullptr;
        GioQueryBackendData(stream, &data);
        *counter = static_cast<CountingFile *>(data);
    }
    ByteStorage *storage = nullptr;
    ByteStorageCreateFromFile(&storage, stream);
    GioDestroy(stream);
    ByteArray *array = nullptr;
    ByteArrayCreate(&array);
    ByteArrayAppend(array, storage);
    ByteStorageDestroy(storage);
    return ArrayPtr(array);
}

// The fifteen values of bytes fed in pieces of at most chunk bytes (0: one update).
inline Values DirectValues(const uint8_t *bytes, size_t n, size_t chunk = 0)
{
    Values values;
    for (auto &value : createHashValues()) {
        value->init();
        if (chunk == 0) {
            value->update(bytes, n);
        } else {
            for (size_t done = 0; done < n; done += chunk)
                value->update(bytes + done, std::min(chunk, n - done));
        }
        value->finish();
        values[value->name()] = value->value();
    }
    return values;
}

inline Values DirectValues(const Bytes &bytes, size_t chunk = 0)
{
    return DirectValues(bytes.data(), bytes.size(), chunk);
}

inline std::vector<std::string> Words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// rhash's values for the file, in one run, under our names.
inline Values RhashValues(const std::string &path)
{
    static const char *const names[] = {"CRC32",     "MD4",    "MD5",    "SHA1",   "Tiger", "Whirlpool",
                                        "RIPEMD160", "SHA224", "SHA256", "SHA384", "SHA512"};
    const std::string out = testsupport::RunCommand(
        "rhash --printf '%{crc32} %{md4} %{md5} %{sha1} %{tiger} %{whirlpool} %{ripemd160} %{sha-224} "
        "%{sha-256} %{sha-384} %{sha-512}\\n' " +
        testsupport::ShellQuote(path));
    const auto words = Words(out);
    Values values;
    for (size_t i = 0; i < words.size() && i < sizeof names / sizeof names[0]; ++i)
        values[names[i]] = words[i];
    return values;
}

} // namespace analysistest

#endif
