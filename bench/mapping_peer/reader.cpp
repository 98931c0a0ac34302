// The compiled peer of bench/mapping_vs_peer.sh: a plain C++ reader of its
// inputs, written by hand the way a generated C++ parser works.  The whole
// input is read into memory first (not timed); the parse reads it through a
// standard input stream, one field at a time, into one object per structure
// instance, held by its parent in a vector, with every field kept.
// Build: g++ -O2 -std=c++17 reader.cpp -o reader
// Usage: reader records|chunks|elf data.bin
// Prints: parsed: N structures in T s, peak memory K KiB
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// Reads the bytes held in memory as a stream, without copying them.
class MemoryBuffer : public std::streambuf {
public:
    MemoryBuffer(char *begin, size_t size) { setg(begin, begin, begin + size); }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        char *at = dir == std::ios_base::beg ? eback() + off : dir == std::ios_base::cur ? gptr() + off : egptr() + off;
        if (at < eback() || at > egptr())
            return pos_type(off_type(-1));
        setg(eback(), at, egptr());
        return pos_type(at - eback());
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, mode);
    }
};

// The reading side of a parser's runtime: numbers in either byte order,
// byte strings, the position and the end.
class Stream {
public:
    explicit Stream(std::istream &in) : in_(in)
    {
        in_.seekg(0, std::ios_base::end);
        size_ = static_cast<uint64_t>(in_.tellg());
        in_.seekg(0, std::ios_base::beg);
    }
    uint8_t u1() { return static_cast<uint8_t>(Take<1>()[0]); }
    uint16_t u2le() { return static_cast<uint16_t>(Little(Take<2>().data(), 2)); }
    uint32_t u4le() { return static_cast<uint32_t>(Little(Take<4>().data(), 4)); }
    uint64_t u8le() { return Little(Take<8>().data(), 8); }
    uint32_t u4be()
    {
        auto b = Take<4>();
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | static_cast<uint8_t>(b[i]);
        return v;
    }
    std::string bytes(uint64_t n)
    {
        if (n > size_ - pos())
            throw std::runtime_error("end of stream");
        std::string out(n, '\0');
        in_.read(&out[0], static_cast<std::streamsize>(n));
        return out;
    }
    // Up to (not including) the terminator, which is consumed.
    std::string bytesTerm(char terminator)
    {
        std::string out;
        std::getline(in_, out, terminator);
        if (in_.eof())
            throw std::runtime_error("end of stream");
        return out;
    }
    bool eof() { return in_.peek() == std::char_traits<char>::eof(); }
    uint64_t pos() { return static_cast<uint64_t>(in_.tellg()); }
    void seek(uint64_t at)
    {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(at));
    }
    uint64_t size() const { return size_; }

private:
    template <size_t N> std::array<char, N> Take()
    {
        std::array<char, N> b;
        in_.read(b.data(), N);
        if (in_.gcount() != static_cast<std::streamsize>(N))
            throw std::runtime_error("end of stream");
        return b;
    }
    static uint64_t Little(const char *b, int n)
    {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--)
            v = v << 8 | static_cast<uint8_t>(b[i]);
        return v;
    }
    std::istream &in_;
    uint64_t size_ = 0;
};

// What every parsed object knows, as a generated parser's objects do.
template <typename Parent, typename Root> struct Node {
    Node(Stream *io, Parent *parent, Root *root) : io_(io), parent_(parent), root_(root) {}
    virtual ~Node() = default;
    Stream *io_;
    Parent *parent_;
    Root *root_;
};

// ---- records: 16-byte records of four little-endian 32-bit numbers

struct Records;
struct Record : Node<Records, Records> {
    Record(Stream *io, Records *parent, Records *root) : Node(io, parent, root)
    {
        a = io->u4le();
        b = io->u4le();
        c = io->u4le();
        d = io->u4le();
    }
    uint32_t a, b, c, d;
};

struct Records : Node<void, Records> {
    explicit Records(Stream *io) : Node(io, nullptr, this)
    {
        while (!io->eof())
            records.emplace_back(new Record(io, this, this));
    }
    std::vector<std::unique_ptr<Record>> records;
    size_t count() const { return 1 + records.size(); }
};

// ---- chunks: a signature and PNG-like chunks (big-endian length, type, data, check value)

struct Chunks;
struct Chunk : Node<Chunks, Chunks> {
    Chunk(Stream *io, Chunks *parent, Chunks *root) : Node(io, parent, root)
    {
        length = io->u4be();
        type = io->bytes(4);
        data = io->bytes(length);
        crc = io->u4be();
    }
    uint32_t length;
    std::string type, data;
    uint32_t crc;
};

struct Chunks : Node<void, Chunks> {
    explicit Chunks(Stream *io) : Node(io, nullptr, this)
    {
        signature = io->bytes(8);
        while (!io->eof())
            chunks.emplace_back(new Chunk(io, this, this));
    }
    std::string signature;
    std::vector<std::unique_ptr<Chunk>> chunks;
    size_t count() const { return 1 + chunks.size(); }
};

// ---- elf: a 64-bit little-endian ELF file; its section headers, found by
// the header's offset, lead to the symbol table and the string tables

struct Elf;
struct Symbol : Node<Elf, Elf> {
    Symbol(Stream *io, Elf *parent, Elf *root) : Node(io, parent, root)
    {
        name = io->u4le();
        info = io->u1();
        other = io->u1();
        shndx = io->u2le();
        value = io->u8le();
        size = io->u8le();
    }
    uint32_t name;
    uint8_t info, other;
    uint16_t shndx;
    uint64_t value, size;
};

struct Section : Node<Elf, Elf> {
    Section(Stream *io, Elf *parent, Elf *root) : Node(io, parent, root)
    {
        name = io->u4le();
        type = io->u4le();
        flags = io->u8le();
        addr = io->u8le();
        offset = io->u8le();
        size = io->u8le();
        link = io->u4le();
        info = io->u4le();
        align = io->u8le();
        entsize = io->u8le();
        // what the section holds, read where the offset points
        uint64_t back = io->pos();
        if (type == 2 && size <= io->size() && offset <= io->size() - size) {
            io->seek(offset);
            for (uint64_t n = 0; n < size / 24; n++)
                symbols.emplace_back(new Symbol(io, parent, root));
        } else if (type == 3 && size <= io->size() && offset <= io->size() - size) {
            io->seek(offset);
            while (io->pos() < offset + size)
                strings.push_back(io->bytesTerm('\0'));
        }
        io->seek(back);
    }
    uint32_t name, type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t align, entsize;
    std::vector<std::unique_ptr<Symbol>> symbols;
    std::vector<std::string> strings;
};

struct Elf : Node<void, Elf> {
    explicit Elf(Stream *io) : Node(io, nullptr, this)
    {
        magic = io->bytes(4);
        if (magic != "\x7f"
                     "ELF")
            throw std::runtime_error("not an ELF file");
        elfClass = io->u1();
        data = io->u1();
        identVersion = io->u1();
        osabi = io->u1();
        padding = io->bytes(8);
        type = io->u2le();
        machine = io->u2le();
        version = io->u4le();
        entry = io->u8le();
        phoff = io->u8le();
        shoff = io->u8le();
        flags = io->u4le();
        ehsize = io->u2le();
        phentsize = io->u2le();
        phnum = io->u2le();
        shentsize = io->u2le();
        shnum = io->u2le();
        shstrndx = io->u2le();
        io->seek(shoff);
        for (uint16_t i = 0; i < shnum; i++)
            sections.emplace_back(new Section(io, this, this));
    }
    std::string magic, padding;
    uint8_t elfClass, data, identVersion, osabi;
    uint16_t type, machine;
    uint32_t version;
    uint64_t entry, phoff, shoff;
    uint32_t flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
    std::vector<std::unique_ptr<Section>> sections;
    size_t count() const
    {
        size_t n = 1 + sections.size();
        for (const auto &s : sections)
            n += s->symbols.size() + s->strings.size();
        return n;
    }
};

// Parses the whole input and counts its structures; only the parse is timed
// (the objects are let go of after the clock stops).
template <typename Top> size_t Parse(Stream *io, double *seconds)
{
    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Top> top(new Top(io));
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return top->count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: reader records|chunks|elf data.bin\n");
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary | std::ios::ate);
    std::vector<char> bytes(file ? static_cast<size_t>(file.tellg()) : 0);
    file.seekg(0);
    if (!file || !file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        std::fprintf(stderr, "%s cannot be read\n", argv[2]);
        return 1;
    }
    MemoryBuffer buffer(bytes.data(), bytes.size());
    std::istream in(&buffer);
    Stream io(in);
    std::string kind = argv[1];
    size_t count = 0;
    double seconds = 0;
    try {
        if (kind == "records")
            count = Parse<Records>(&io, &seconds);
        else if (kind == "chunks")
            count = Parse<Chunks>(&io, &seconds);
        else if (kind == "elf")
            count = Parse<Elf>(&io, &seconds);
        else
            return std::fprintf(stderr, "unknown input kind %s\n", argv[1]), 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", argv[2], e.what());
        return 1;
    }
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("parsed: %zu structures in %.3f s, peak memory %ld KiB\n", count, seconds, usage.ru_maxrss);
    return 0;
}
