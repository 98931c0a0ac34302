// The bytes of an XML document, in whatever encoding it is in, made UTF-8
// before any parser sees them, so that what watches the markup on its way
// to the parser reads what the parser will read.  The encoding is told as
// XML tells it: a byte order mark or the first bytes of "<?xml" in two- or
// four-byte units or in EBCDIC, then the encoding the declaration names.  A
// document in UTF-8 passes unchanged (its byte order mark dropped); any
// other is converted a piece at a time, never whole: an encoding of units
// told by the first bytes, and EBCDIC, with ICU; one a declaration names
// after ASCII-like first bytes as libxml2 converts it, with iconv when iconv
// knows the name (both ways) and else with ICU, so that every document
// libxml2 reads reads here with the same text.  Bytes that are no text in
// the encoding, or an encoding neither knows, stop the decoding with a
// reason.  Line ends come out as XML's end-of-line handling makes them
// before parsing: CR LF and a lone CR as one LF.
#ifndef TRELLAN_XMLDECODE_H
#define TRELLAN_XMLDECODE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <iconv.h>

struct UConverter;

class XmlDecoder {
public:
    XmlDecoder() = default;
    ~XmlDecoder();
    XmlDecoder(const XmlDecoder &) = delete;
    XmlDecoder &operator=(const XmlDecoder &) = delete;

    // Appends to out the UTF-8 of the bytes as far as they make whole
    // characters; false, with error(), when they cannot be decoded.
    bool feed(const char *bytes, size_t size, std::string *out);
    // The document's end: what was held back goes out, or fails as a
    // character cut short.
    bool finish(std::string *out);

    // The encoding as the declaration names it, or as the first bytes tell
    // it ("UTF-8" where nothing tells any); empty until it is known.
    const std::string &encoding() const { return encoding_; }
    const std::string &error() const { return error_; }

private:
    // Tells the encoding from the first bytes once they suffice (or at the
    // end); *decided stays false while more are needed.
    bool decide(bool end, bool *decided);
    bool open(const char *name, bool iconvFirst);
    bool release(std::string *out);
    bool convert(const char *bytes, size_t size, bool flush, std::string *out);
    bool convertIconv(const char *bytes, size_t size, bool flush, std::string *out);
    bool noText(unsigned long long offset);
    // Appends UTF-8 with its line ends made LF.
    void emit(const char *text, size_t size, std::string *out);
    bool fail(std::string why);

    std::string head_; // the first bytes, until they tell the encoding
    size_t mark_ = 0;  // the byte order mark's length
    std::string encoding_;
    std::string error_;
    UConverter *source_ = nullptr;
    UConverter *utf8_ = nullptr;
    iconv_t iconv_ = reinterpret_cast<iconv_t>(-1);
    std::string carry_; // the start of a character the next bytes complete
    char16_t pivot_[1024];
    char16_t *pivotSource_ = nullptr;
    char16_t *pivotTarget_ = nullptr;
    uint64_t converted_ = 0; // bytes taken by the converter so far
    bool started_ = false;
    bool passThrough_ = false;
    bool reset_ = true;
    bool failed_ = false;
    bool afterCr_ = false; // the last byte given out was a CR made LF
};

#endif
