// Reading an XML document with libxml2's pull reader in work bounded by the
// document's size, whatever its encoding, entities or declarations.  Every
// file the core reads as XML (grammars, the formats catalogue, script files)
// is read through XmlBoundedReader.
//
// libxml2 2.9 does work that grows faster than the bytes it reads: with the
// square of an element's attributes, of the attribute defaults declared for
// an element (for each of its start tags), of the namespaces in scope, of
// the values of an enumeration, of the declarations before the root element,
// and of the different names and short texts it keeps (its dictionary stops
// growing its table).  So the document is made UTF-8 first (XmlDecoder), and
// its markup is watched on the way to the parser (XmlMarkupGuard) and refused
// before the parser takes what would pass a bound; the dictionary is held to
// a fixed size once the root element is read; and what the reader's callers
// do with entity references is counted against the same document's budget
// (XmlWorkBudget, lent to the document, see XmlReaderAppendEntityText).
//
// libxml2 is never asked to substitute entities (it would load external
// ones).  A reference to an internal entity whose replacement text holds
// markup is walked by the bounded reader instead: its elements, texts,
// sections and comments are the nodes read() stands on, one by one, each
// paid for from the same budget, as if they stood in the document; the
// functions below give what the reading stands on, walked or not.  A
// reference to an entity of text alone stays a reference, which callers
// expand within their bounds (XmlReaderAppendEntityText).
#ifndef TRELLAN_XMLBOUNDED_H
#define TRELLAN_XMLBOUNDED_H

#include "xmldecode.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct _xmlTextReader;
typedef struct _xmlTextReader *xmlTextReaderPtr;
struct _xmlDict;
struct _xmlError;
struct _xmlDoc;
struct _xmlNode;
struct _xmlEntity;
struct _xmlSchema;

// Appends the UTF-8 of a character (below 0x110000).
void XmlAppendUtf8(uint32_t code, std::string *text);

// The work a document may make its reader do beyond reading its bytes: a
// floor, and so much for each byte handed to the parser so far.  Counted
// over the whole document, never reset.
struct XmlWorkBudget {
    static constexpr uint64_t kFloor = uint64_t(1) << 22;
    static constexpr uint64_t kPerByte = 64;
    uint64_t bytes = 0;     // handed to the parser
    uint64_t markup = 0;    // what its markup makes the parser do (XmlMarkupGuard)
    uint64_t expansion = 0; // entity references its callers expanded
    uint64_t allowance() const { return kFloor + kPerByte * bytes; }
    // Adds the units to the count (saturating); false once it passes the allowance.
    bool spend(uint64_t *count, uint64_t units);

    // The budget lent to the document, or null (a document read otherwise).
    static XmlWorkBudget *of(const struct _xmlDoc *doc);
};

// Watches a document's UTF-8 on its way to the parser and refuses, before
// the parser sees it, what would make it work past the bounds: more than
// kMaxAttributes attributes in a start tag, more than kMaxNamespaces
// namespaces declared on an element and those around it, more than
// kMaxDeclarations names and values in the declarations and instructions
// before the root element, a parameter entity (whose text could make any
// number of declarations), and start tags whose attributes, declared
// defaults among them, would take more work than the budget allows.  The
// replacement texts of entities are watched the same way when the document
// type declaration ends (the parser reads them at their first reference).
// When references are charged (a reader that validates walks an entity's
// whole expansion at each of them), each costs its entity's expansion.
class XmlMarkupGuard {
public:
    static constexpr int kMaxAttributes = 256;
    static constexpr int kMaxNamespaces = 256;
    static constexpr int kMaxDeclarations = 4096;
    static constexpr size_t kMaxDeclarationBytes = 65536;

    enum Refusal { NONE, ATTRIBUTES, NAMESPACES, DECLARATIONS, PARAMETER_ENTITY, WORK };

    XmlMarkupGuard(XmlWorkBudget *budget, bool chargeReferences);
    ~XmlMarkupGuard();
    XmlMarkupGuard(const XmlMarkupGuard &) = delete;
    XmlMarkupGuard &operator=(const XmlMarkupGuard &) = delete;

    // Whether the bytes may go to the parser; once refused, none may.
    bool feed(const char *bytes, size_t size);
    Refusal refusal() const { return refusal_; }
    bool refused() const { return refusal_ != NONE; }
    // Where the refused byte is (counted in the UTF-8 given): line and
    // column from 1; 0 before any refusal.
    int line() const { return refusedLine_; }
    int column() const { return refusedColumn_; }
    // What a refusal means, for a message ("an element with more than 256 attributes").
    static std::string describe(Refusal refusal);

    struct Declarations; // what the document type declaration said

private:
    enum State : uint8_t {
        TEXT,
        REF,
        CHAR_REF,
        OPEN,
        TAG_NAME,
        TAG,
        ATTR_NAME,
        ATTR_VALUE,
        END_TAG,
        PI_TARGET,
        PI_BODY,
        BANG,
        BANG_DASH,
        COMMENT,
        CDATA,
        DOCTYPE,
        SUBSET,
        PE_REF,
        SUB_OPEN,
        SUB_BANG,
        DECL_KEYWORD,
        DECL,
        DECL_TOKEN,
        LITERAL,
        LIT_AMP,
        LIT_CHAR_REF,
        LIT_REF,
        DOCTYPE_TAIL
    };
    enum Kind : uint8_t { OTHER, ENTITY, ATTLIST };

    // A guard of an entity's replacement text.
    XmlMarkupGuard(XmlWorkBudget *budget, Declarations *declarations);

    void step(unsigned char c);
    void refuse(Refusal refusal);
    void collect(unsigned char c);
    void prologToken(size_t bytes);
    void endStartTag();
    void endDeclarationToken();
    void endLiteral();
    void endDocumentType();
    void reference();

    XmlWorkBudget *budget_;
    std::unique_ptr<Declarations> own_;
    Declarations *declarations_;
    bool nested_ = false;
    bool chargeReferences_ = false;
    bool rootSeen_ = false;
    bool typeEnded_ = false;
    Refusal refusal_ = NONE;
    int line_ = 1;
    int column_ = 0;
    int refusedLine_ = 0;
    int refusedColumn_ = 0;

    State state_ = TEXT;
    State back_ = TEXT;    // where a comment or instruction returns to
    State refBack_ = TEXT; // where a reference returns to
    unsigned char quote_ = 0;
    unsigned run_ = 0;
    std::string token_;
    bool tokenCut_ = false;

    // The start tag being read.
    std::string element_;
    int specified_ = 0;
    int declared_ = 0; // namespaces
    bool namespaceName_ = false;
    bool slash_ = false;
    // Namespaces declared on each open element, and all of them.
    std::vector<int> scopes_;
    int inScope_ = 0;

    // The markup declaration being read.
    Kind kind_ = OTHER;
    int tokens_ = 0;
    std::string declName_;
    bool external_ = false;
    std::string literal_;
    std::vector<std::string> literalRefs_;
    uint32_t code_ = 0;
    bool hex_ = false;
};

// Tests: called before each read of a bounded reader's source, on the
// thread that reads the document.  Null unsets it.
void XmlBoundedSetSourceHook(void (*hook)());

// The pull reader over a document read through source(context, buffer,
// length) (bytes read, 0 at the end, -1 on a failure), within the bounds
// above.  Use read() in place of xmlTextReaderRead.
class XmlBoundedReader {
public:
    using Source = int (*)(void *context, char *buffer, int length);
    using Close = int (*)(void *context);
    using ErrorHandler = void (*)(void *context, struct _xmlError *error);

    // validating: the reader will validate against a schema (it then walks
    // each entity reference's whole expansion).
    XmlBoundedReader(Source source, void *context, Close close = nullptr, bool validating = false);
    ~XmlBoundedReader(); // frees the pull reader
    XmlBoundedReader(const XmlBoundedReader &) = delete;
    XmlBoundedReader &operator=(const XmlBoundedReader &) = delete;

    // The pull reader (no network, no external DTD, no entity
    // substitution); null when it could not be made.
    xmlTextReaderPtr open(const char *url);
    xmlTextReaderPtr reader() const { return reader_; }
    // Parser errors and warnings go to the handler.
    void setErrorHandler(ErrorHandler handler, void *context);

    // xmlTextReaderRead, which once the root element is read lends the
    // document its budget and holds the parser's dictionary to its bound,
    // and walks the replacement texts of references that hold markup.
    int read();

    // Validates the reading against the schema (null: no longer); as
    // xmlTextReaderSetSchema.  libxml2 then mostly gives an internal
    // entity's replacement in place, ahead of the reference, which read()
    // then passes over.
    int setSchema(struct _xmlSchema *schema);

    // The node read() stands on, as libxml2's reader functions tell it.
    struct _xmlNode *node() const;
    int nodeType() const;
    const unsigned char *name() const;
    const unsigned char *localName() const;
    const unsigned char *value() const;
    bool isEmptyElement() const;
    // Whether the node is one of an entity's replacement walked.
    bool walking() const;

    // The bounded reader a reader was read through (the document's), or null.
    static XmlBoundedReader *of(xmlTextReaderPtr reader);

    // The document's encoding as its declaration or first bytes tell it.
    const std::string &encoding() const { return decoder_.encoding(); }
    // Why the reading was refused before the document's end, for a
    // message; empty when it was not.  Where, when known (line and column
    // from 1, else 0).  The parser's errors that follow a refusal (it
    // stopped the document short) are not passed on.
    std::string refusal() const;
    int refusalLine() const { return walkRefused_ ? walkLine_ : guard_.line(); }
    int refusalColumn() const { return walkRefused_ ? walkColumn_ : guard_.column(); }

    // The dictionary's bound, in bytes of its string pools: about 16,000
    // short names or texts.
    static constexpr size_t kDictionaryBytes = 64000;

private:
    struct Walk;
    friend struct XmlWorkBudget;

    bool begin(struct _xmlNode *reference);
    bool walkOn(bool land);
    bool holdsMarkup(struct _xmlEntity *entity, int depth);
    void refuseWalk();

    static int ReadCallback(void *context, char *buffer, int length);
    static int CloseCallback(void *context);
    static void ErrorCallback(void *context, struct _xmlError *error);
    int fill(char *buffer, int length);

    Source source_;
    void *context_;
    Close close_;
    XmlDecoder decoder_;
    XmlWorkBudget budget_;
    XmlMarkupGuard guard_;
    std::string pending_; // decoded, not yet handed to the parser
    size_t taken_ = 0;
    bool ended_ = false;
    bool decodeFailed_ = false;
    xmlTextReaderPtr reader_ = nullptr;
    struct _xmlDict *dictionary_ = nullptr;
    size_t dictionaryLimit_ = 0;
    bool limited_ = false;
    bool outOfMemory_ = false;
    ErrorHandler handler_ = nullptr;
    void *handlerContext_ = nullptr;
    bool validating_ = false; // with a schema set
    bool walkRefused_ = false;
    int walkLine_ = 0;
    int walkColumn_ = 0;
    std::unique_ptr<Walk> walk_;
};

// What the reading stands on, through the reader's bounded reader when it
// has one (see XmlBoundedReader: a walked replacement's node), else as
// libxml2's reader functions of the same names give it.
struct _xmlNode *XmlReaderNode(xmlTextReaderPtr reader);
int XmlReaderNodeType(xmlTextReaderPtr reader);
const unsigned char *XmlReaderName(xmlTextReaderPtr reader);
const unsigned char *XmlReaderLocalName(xmlTextReaderPtr reader);
const unsigned char *XmlReaderValue(xmlTextReaderPtr reader);
bool XmlReaderIsEmptyElement(xmlTextReaderPtr reader);
// The next node: the bounded reader's read(), else xmlTextReaderRead.
int XmlReaderRead(xmlTextReaderPtr reader);

// A file read from its start through one descriptor, as the source of a
// bounded reader (XmlFileSource::Read with the source as context).
struct XmlFileSource {
    int descriptor = -1;
    XmlFileSource() = default;
    ~XmlFileSource();
    XmlFileSource(const XmlFileSource &) = delete;
    XmlFileSource &operator=(const XmlFileSource &) = delete;
    bool open(const char *path);
    static int Read(void *context, char *buffer, int length);
};

#endif
