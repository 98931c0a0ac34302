/*
 * Feeds an XML document to libxml2's text reader and refuses it once it passes limits on its
 * attributes, namespaces, declarations or the work it causes. Bytes are read from a source,
 * decoded to UTF-8 and scanned for markup before the parser gets them, and a refusal makes the
 * read callback fail. Nodes come back as the parser gives them, except that references to internal
 * entities holding markup are walked in the tree. The scanner and the walk charge one budget. The
 * first node read stores the wrapper in the document's _private, through which the free functions
 * find it again from a raw reader.
 */
#include "xmlbounded.h"
#include "fileopen.h"

// tree.h first: dict.h does not include what it uses.
#include <libxml/tree.h>

#include <libxml/dict.h>
#include <libxml/entities.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

namespace {

// Stands for "too much". It leaves the two top bits clear, so that adding two capped values cannot
// wrap round.
constexpr uint64_t kUnbounded = ~uint64_t(0) >> 2;
// Names longer than libxml2 reads (50,000 bytes) are kept no longer.
constexpr size_t kNameBytes = 65536;
// libxml2 refuses entity references nested deeper than 40.
constexpr int kEntityDepth = 64;

// Adds but stops at kUnbounded. b is capped before the subtraction, which would otherwise wrap for
// a large b and let the sum through.
uint64_t Add(uint64_t a, uint64_t b) { return a > kUnbounded - std::min(b, kUnbounded) ? kUnbounded : a + b; }

// Multiplies but stops at kUnbounded. The test of a comes first because it is the divisor.
uint64_t Multiply(uint64_t a, uint64_t b) { return a && b > kUnbounded / a ? kUnbounded : a * b; }

// Bytes from 0x80 up count as name bytes, so a multi-byte UTF-8 character is never split. The set
// is wider than XML's own, since telling good names from bad is left to the parser.
bool NameByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '.' || c == '-' || c >= 0x80;
}

bool Blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

// Writes one to four bytes, six bits in each byte after the first. 0xE9 takes the second branch:
// 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9. The range is for the caller to check; the guard passes
// only 1 to 0x10FFFF.
void XmlAppendUtf8(uint32_t code, std::string *text)
{
    if (code < 0x80) {
        text->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        text->push_back(static_cast<char>(0xC0 | (code >> 6)));
        text->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        text->push_back(static_cast<char>(0xE0 | (code >> 12)));
        text->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        text->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        text->push_back(static_cast<char>(0xF0 | (code >> 18)));
        text->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        text->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        text->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The units are added even when they pass the allowance, so the counter stays high for later
// calls. Each counter is compared with the allowance on its own, not as a sum with the others.
bool XmlWorkBudget::spend(uint64_t *count, uint64_t units)
{
    *count = Add(*count, units);
    return *count <= allowance();
}

// Null for no document or one whose _private is unset. The cast relies on _private holding nothing
// but the XmlBoundedReader that read() puts there.
XmlWorkBudget *XmlWorkBudget::of(const _xmlDoc *doc)
{
    auto *bounded = doc ? static_cast<XmlBoundedReader *>(doc->_private) : nullptr;
    return bounded ? &bounded->budget_ : nullptr;
}

// What the document type declares and later tags and references are charged for. The outer guard
// owns it; the guards that scan replacement texts share it through a plain pointer.
struct XmlMarkupGuard::Declarations {
    struct Entity {
        std::string text; // with its character references replaced
        // One entry for each occurrence, repeats included, so that ten references to an entity
        // weigh ten times as much as one.
        std::vector<std::string> refs;
        uint64_t weight = 0;
        int state = 0; // 1 while its weight is summed, 2 once known
    };
    // The defaults declared for an element's attributes: libxml2 adds each
    // to each of its start tags, and compares each with all the tag's
    // attributes before it.
    struct Defaults {
        uint64_t count = 0;
        uint64_t bytes = 0;
        uint64_t refs = 0;
    };
    std::unordered_map<std::string, Entity> entities; // the first declaration of each name
    // By element name. Several declarations for one element add up here.
    std::unordered_map<std::string, Defaults> defaults;
    int tokens = 0;
    size_t bytes = 0;

    // What expanding a reference to the entity walks: its text and those
    // of the references in it, in turn.
    uint64_t weight(const std::string &name, int depth)
    {
        const auto it = entities.find(name);
        if (it == entities.end())
            return 0;
        Entity &entity = it->second;
        if (entity.state == 2)
            return entity.weight;
        // State 1 met again means the entity is reached from inside itself. The answer saturates
        // every sum above it, so a reference to such an entity cannot be paid for.
        if (entity.state == 1 || depth > kEntityDepth)
            return kUnbounded; // a loop, which the parser refuses anyway
        entity.state = 1;
        // If a is "lol", it weighs 16 + 3 = 19. If b is ten times "&a;", its text has 30 bytes and
        // it weighs 16 + 30 + 190 = 236. Ten times "&b;" then weighs 16 + 30 + 2360 = 2406. The
        // sum is kept, so each entity is added up once however often it is used.
        uint64_t sum = Add(16, entity.text.size());
        for (const std::string &ref : entity.refs)
            sum = Add(sum, weight(ref, depth + 1));
        entity.weight = sum;
        entity.state = 2;
        return sum;
    }
};

// declarations_ is taken from own_, so own_ has to be initialised first, which the order of the
// members in the class decides.
XmlMarkupGuard::XmlMarkupGuard(XmlWorkBudget *budget, bool chargeReferences)
    : budget_(budget), own_(new Declarations), declarations_(own_.get()), chargeReferences_(chargeReferences)
{
}

// The guard for an entity's replacement text. It leaves own_ empty, so the shared declarations are
// not freed with it, and it starts as if past the document type and the root's start.
XmlMarkupGuard::XmlMarkupGuard(XmlWorkBudget *budget, Declarations *declarations)
    : budget_(budget), declarations_(declarations), nested_(true), rootSeen_(true), typeEnded_(true)
{
}

// Defined here because deleting Declarations through own_ needs the complete type.
XmlMarkupGuard::~XmlMarkupGuard() = default;

// Gives a phrase for a message, empty for NONE. XmlBoundedReader::refusal() also uses it, with
// WORK, when the walk rather than the guard has refused.
std::string XmlMarkupGuard::describe(Refusal refusal)
{
    switch (refusal) {
    case ATTRIBUTES:
        return "an element with more than " + std::to_string(kMaxAttributes) + " attributes";
    case NAMESPACES:
        return "more than " + std::to_string(kMaxNamespaces) + " namespaces declared around an element";
    case DECLARATIONS:
        return "more than " + std::to_string(kMaxDeclarations) +
               " names and values in the declarations before the root element";
    case PARAMETER_ENTITY:
        return "a parameter entity, which is not read";
    case WORK:
        return "attribute defaults or entity references that make more work than the file's size allows";
    case NONE:
        break;
    }
    return std::string();
}

// The first refusal stays, with the position of the byte being scanned, so a later one cannot hide
// the cause.
void XmlMarkupGuard::refuse(Refusal refusal)
{
    if (refusal_ != NONE)
        return;
    refusal_ = refusal;
    refusedLine_ = line_;
    refusedColumn_ = column_;
}

void XmlMarkupGuard::collect(unsigned char c)
{
    if (token_.size() < kNameBytes)
        token_.push_back(static_cast<char>(c));
}

// A name or value of the declarations and instructions before the root
// element: the parser keeps each, and handles some in time that grows with
// the square of their number.
void XmlMarkupGuard::prologToken(size_t bytes)
{
    // A replacement text was already counted as the value in its declaration.
    if (nested_)
        return;
    declarations_->bytes += bytes;
    if (++declarations_->tokens > kMaxDeclarations || declarations_->bytes > kMaxDeclarationBytes)
        refuse(DECLARATIONS);
}

// Charges a start tag when its '>' is reached. With 10 attributes written and 10 defaults of 50
// bytes and 2 references in all, count is 20 and the units are 200 + 640 + 50 + 32 = 922. A tag
// with neither costs nothing. An attribute that overrides a default is counted both ways.
void XmlMarkupGuard::endStartTag()
{
    // libxml2 compares each attribute, defaults included, with those
    // before it, and makes each default anew from its value.
    uint64_t count = static_cast<uint64_t>(specified_);
    uint64_t values = 0;
    // Looked up with find, since indexing would add an entry for each element name in the
    // document.
    const auto it = declarations_->defaults.find(element_);
    if (it != declarations_->defaults.end()) {
        count = Add(count, it->second.count);
        values = Add(it->second.bytes, Multiply(it->second.refs, 16));
    }
    const uint64_t units = Add(Add(Multiply(count, count) / 2, Multiply(count, 32)), values);
    if (!budget_->spend(&budget_->markup, units))
        refuse(WORK);
    // An empty-element tag has no end tag, so its namespaces go out of scope at once. For other
    // tags an entry is pushed even when it is zero, so that each end tag takes off exactly its
    // own.
    if (!slash_) {
        scopes_.push_back(declared_);
        inScope_ += declared_;
    }
    // From here on the targets of processing instructions are no longer counted as declarations.
    rootSeen_ = true;
}

// Charges one unit and the entity's weight for a reference in the document. A nested guard charges
// nothing, because the weight of the outer reference already includes those inside it. Without
// chargeReferences_ the cost is left to walkOn, which pays for the replacements it enters.
void XmlMarkupGuard::reference()
{
    if (nested_ || !chargeReferences_)
        return;
    // weight() keeps its sums, so it must not be asked before all entities are declared. A name
    // with no declaration, such as amp, weighs 0 and the reference costs one unit.
    const uint64_t weight = typeEnded_ ? declarations_->weight(token_, 0) : 0;
    if (!budget_->spend(&budget_->markup, Add(1, weight)))
        refuse(WORK);
}

// tokens_ is the position in the declaration, counting words and quoted values alike. In <!ENTITY
// a "x"> the value stands at position 1 and is recorded. In <!ENTITY a SYSTEM "u"> the word SYSTEM
// stands there, sets external_, and "u" at position 2 is left out.
void XmlMarkupGuard::endDeclarationToken()
{
    prologToken(token_.size());
    if (kind_ == ENTITY && tokens_ == 0)
        declName_ = token_;
    else if (kind_ == ENTITY && tokens_ == 1)
        external_ = true; // SYSTEM or PUBLIC: never read
    else if (kind_ == ATTLIST && tokens_ == 0)
        declName_ = token_;
    ++tokens_;
}

void XmlMarkupGuard::endLiteral()
{
    if (kind_ == ATTLIST) {
        // A default value, which the parser keeps as a name.
        prologToken(literal_.size());
        Declarations::Defaults &defaults = declarations_->defaults[declName_];
        defaults.count = Add(defaults.count, 1);
        defaults.bytes = Add(defaults.bytes, literal_.size());
        defaults.refs = Add(defaults.refs, literalRefs_.size());
    } else {
        // Counts the value as one token without its bytes; the byte limit takes in names and
        // attribute defaults.
        prologToken(0);
        // A repeated declaration is counted but does not replace the first, which is the one XML
        // makes binding.
        if (kind_ == ENTITY && tokens_ == 1 && !external_ && !declarations_->entities.count(declName_)) {
            Declarations::Entity &entity = declarations_->entities[declName_];
            entity.text.swap(literal_);
            entity.refs.swap(literalRefs_);
        }
    }
    // After a swap these hold whatever the new entry held, which is nothing; in the other cases
    // they drop the value just used.
    literal_.clear();
    literalRefs_.clear();
    ++tokens_;
}

// The declarations are complete: the replacement texts the parser will read
// are watched now, once each, as the parser reads them, with the defaults
// declared for their elements.
void XmlMarkupGuard::endDocumentType()
{
    // A nested guard starts with this set, so a document type inside a replacement text cannot
    // start the loop below again.
    if (typeEnded_)
        return;
    typeEnded_ = true;
    for (auto &named : declarations_->entities) {
        const std::string &text = named.second.text;
        // Without '<' there is no start tag to charge, and the references in such a text are
        // covered by its weight.
        if (text.find('<') == std::string::npos)
            continue;
        // Each text gets a fresh guard, as elements and namespace scopes do not carry over from
        // one entity to another. It spends from the same budget.
        XmlMarkupGuard replacement(budget_, declarations_);
        if (!replacement.feed(text.data(), text.size())) {
            // The reason is taken over, but the position recorded is this guard's own: the end of
            // the document type, not a place in the replacement text.
            refuse(replacement.refusal());
            return;
        }
    }
}

// Takes one byte and keeps all it knows in members, so a tag or name may be split between two
// calls of feed. A byte that ends a token but belongs to what follows is given to step again after
// the state is changed. The new state consumes it, so these calls nest only one deep.
void XmlMarkupGuard::step(unsigned char c)
{
    switch (state_) {
    case TEXT:
        if (c == '<') {
            state_ = OPEN;
        } else if (c == '&') {
            state_ = REF;
            refBack_ = TEXT;
            token_.clear();
        }
        break;
    case REF:
        if (c == ';') {
            reference();
            state_ = refBack_;
        } else if (c == '#' && token_.empty()) {
            // A character reference names no entity, so it is passed over without a charge.
            state_ = CHAR_REF;
        } else if (NameByte(c)) {
            collect(c);
        } else {
            // Not a reference: the parser stops at it.
            state_ = refBack_;
            step(c);
        }
        break;
    case CHAR_REF:
        if (c == ';') {
            state_ = refBack_;
        } else if (!NameByte(c)) {
            state_ = refBack_;
            step(c);
        }
        break;
    case OPEN:
        if (c == '!') {
            state_ = BANG;
        } else if (c == '?') {
            state_ = PI_TARGET;
            back_ = TEXT;
            token_.clear();
        } else if (c == '/') {
            state_ = END_TAG;
        } else {
            state_ = TAG_NAME;
            token_.clear();
            collect(c);
        }
        break;
    case TAG_NAME:
        if (NameByte(c)) {
            collect(c);
            break;
        }
        // Moved out of token_, which the attribute names and references of this same tag will use
        // again before endStartTag needs the element's name.
        element_.swap(token_);
        specified_ = 0;
        declared_ = 0;
        namespaceName_ = false;
        slash_ = false;
        state_ = TAG;
        step(c);
        break;
    case TAG:
        if (Blank(c))
            break;
        if (c == '>') {
            endStartTag();
            state_ = TEXT;
            break;
        }
        // Set anew by each byte that is not blank, so it is true at '>' only when '/' came last.
        // In <a b="v"/> the '/' after the quote sets it, and the '>' then adds no scope.
        slash_ = c == '/';
        if (c == '=') {
            if (++specified_ > kMaxAttributes)
                refuse(ATTRIBUTES);
            // declared_ joins inScope_ only when the tag ends, so the sum of the two is checked
            // while its attributes are still coming in.
            if (namespaceName_ && (++declared_, inScope_ + declared_ > kMaxNamespaces))
                refuse(NAMESPACES);
            namespaceName_ = false;
        } else if (c == '"' || c == '\'') {
            quote_ = c;
            state_ = ATTR_VALUE;
        } else if (NameByte(c)) {
            token_.clear();
            collect(c);
            state_ = ATTR_NAME;
        }
        break;
    case ATTR_NAME:
        if (NameByte(c)) {
            collect(c);
            break;
        }
        // Matches the default namespace and prefixed ones. The result waits for the '=', where the
        // attribute is counted.
        namespaceName_ = token_ == "xmlns" || token_.compare(0, 6, "xmlns:") == 0;
        state_ = TAG;
        step(c);
        break;
    case ATTR_VALUE:
        // Only the quote that opened the value ends it, so a '>' inside does not end the tag.
        if (c == quote_) {
            state_ = TAG;
        } else if (c == '&') {
            state_ = REF;
            refBack_ = ATTR_VALUE;
            token_.clear();
        }
        break;
    case END_TAG:
        if (c == '>') {
            // An end tag with no open element changes nothing here, which keeps the count from
            // going below zero.
            if (!scopes_.empty()) {
                inScope_ -= scopes_.back();
                scopes_.pop_back();
            }
            state_ = TEXT;
        }
        break;
    case PI_TARGET:
        if (NameByte(c)) {
            collect(c);
            break;
        }
        // The XML declaration comes this way too, with the target xml, and counts as one token.
        if (!rootSeen_)
            prologToken(token_.size());
        state_ = PI_BODY;
        run_ = 0;
        // The byte after the target may be the '?' of the end. In <?a?> it sets run_ to 1, so that
        // the '>' closes the instruction.
        step(c);
        break;
    case PI_BODY:
        if (c == '>' && run_ == 1)
            state_ = back_;
        run_ = c == '?' ? 1 : 0;
        break;
    case BANG:
        if (c == '-') {
            state_ = BANG_DASH;
            back_ = TEXT;
        } else if (c == '[') {
            // The word CDATA and the second bracket pass as content, which does no harm as only
            // "]]>" ends the section.
            state_ = CDATA;
            run_ = 0;
        } else {
            state_ = DOCTYPE;
            quote_ = 0;
        }
        break;
    case BANG_DASH:
        state_ = COMMENT;
        // The dashes of "<!--" are not counted, so a '>' straight after them does not end the
        // comment.
        run_ = 0;
        break;
    case COMMENT:
        // Tested before run_ is updated, so it sees the dashes in front of this byte. Three or
        // more dashes also end the comment here.
        if (c == '>' && run_ >= 2)
            state_ = back_;
        run_ = c == '-' ? run_ + 1 : 0;
        break;
    case CDATA:
        if (c == '>' && run_ >= 2)
            state_ = TEXT;
        run_ = c == ']' ? run_ + 1 : 0;
        break;
    case DOCTYPE:
        // A quoted identifier may hold '[' or '>', which must not open the subset or end the
        // document type.
        if (quote_) {
            if (c == quote_)
                quote_ = 0;
        } else if (c == '"' || c == '\'') {
            quote_ = c;
        } else if (c == '[') {
            state_ = SUBSET;
        } else if (c == '>') {
            endDocumentType();
            state_ = TEXT;
        }
        break;
    case SUBSET:
        if (c == '<') {
            state_ = SUB_OPEN;
        } else if (c == '%') {
            state_ = PE_REF;
            token_.clear();
        } else if (c == ']') {
            state_ = DOCTYPE_TAIL;
        }
        break;
    case PE_REF:
        if (NameByte(c)) {
            collect(c);
            break;
        }
        // Counted but not expanded: the guard takes nothing from what the reference stands for.
        prologToken(token_.size());
        state_ = SUBSET;
        if (c != ';')
            step(c);
        break;
    case SUB_OPEN:
        if (c == '!') {
            state_ = SUB_BANG;
        } else if (c == '?') {
            state_ = PI_TARGET;
            back_ = SUBSET;
            token_.clear();
        } else {
            state_ = DECL;
            kind_ = OTHER;
            tokens_ = 0;
        }
        break;
    case SUB_BANG:
        if (c == '-') {
            state_ = BANG_DASH;
            back_ = SUBSET;
        } else {
            state_ = DECL_KEYWORD;
            token_.clear();
            collect(c);
        }
        break;
    case DECL_KEYWORD:
        if (NameByte(c)) {
            collect(c);
            break;
        }
        // ELEMENT, NOTATION and the like become OTHER. Their names and values are still counted,
        // but nothing is recorded from them.
        kind_ = token_ == "ENTITY" ? ENTITY : token_ == "ATTLIST" ? ATTLIST : OTHER;
        tokens_ = 0;
        external_ = false;
        declName_.clear();
        state_ = DECL;
        step(c);
        break;
    case DECL:
        if (Blank(c))
            break;
        if (c == '>') {
            state_ = SUBSET;
        } else if (c == '"' || c == '\'') {
            quote_ = c;
            literal_.clear();
            literalRefs_.clear();
            state_ = LITERAL;
        } else if (c == '%') {
            // In the internal subset only an entity's declaration may say
            // '%' (the parser refuses references inside declarations).
            if (kind_ == ENTITY && tokens_ == 0)
                refuse(PARAMETER_ENTITY);
        } else if (NameByte(c) || c == '#') {
            token_.clear();
            collect(c);
            state_ = DECL_TOKEN;
        }
        break;
    case DECL_TOKEN:
        if (NameByte(c) || c == '#') {
            collect(c);
            break;
        }
        endDeclarationToken();
        state_ = DECL;
        step(c);
        break;
    // Builds the replacement text: character references are replaced, entity references stay as
    // written and are also listed in literalRefs_. A '>' in the value does not end the
    // declaration.
    case LITERAL:
        if (c == quote_) {
            endLiteral();
            state_ = DECL;
        } else if (c == '&') {
            state_ = LIT_AMP;
        } else {
            literal_.push_back(static_cast<char>(c));
        }
        break;
    case LIT_AMP:
        if (c == '#') {
            state_ = LIT_CHAR_REF;
            code_ = 0;
            hex_ = false;
            token_.clear();
        } else if (NameByte(c)) {
            state_ = LIT_REF;
            token_.clear();
            collect(c);
        } else {
            literal_.push_back('&');
            state_ = LITERAL;
            step(c);
        }
        break;
    case LIT_CHAR_REF:
        // Replaced when declared: "&#60;" in a value is markup in its text.
        if (c == 'x' && token_.empty() && !hex_) {
            hex_ = true;
        } else if ((c >= '0' && c <= '9') || (hex_ && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))) {
            // Setting bit 0x20 turns capital letters into small ones: 'C' becomes 'c' and gives
            // 12. "&#x3C;" thus makes 3 * 16 + 12 = 60, which is '<'.
            const uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            // Adding stops once the code is past 0x10FFFF. The largest it can become is
            // 0x10FFFFFF, which fits in 32 bits, so a long row of digits cannot wrap round to a
            // valid code.
            code_ = code_ > 0x10FFFF ? code_ : code_ * (hex_ ? 16 : 10) + digit;
            token_.push_back(static_cast<char>(c));
        } else {
            // Zero and codes past the Unicode range add nothing to the text.
            if (c == ';' && code_ > 0 && code_ <= 0x10FFFF)
                XmlAppendUtf8(code_, &literal_);
            state_ = LITERAL;
            if (c != ';')
                step(c);
        }
        break;
    case LIT_REF:
        if (NameByte(c)) {
            collect(c);
            break;
        }
        literal_ += '&';
        literal_ += token_;
        if (c == ';') {
            literal_ += ';';
            literalRefs_.push_back(token_);
            state_ = LITERAL;
        } else {
            state_ = LITERAL;
            step(c);
        }
        break;
    case DOCTYPE_TAIL:
        if (c == '>') {
            endDocumentType();
            state_ = TEXT;
        }
        break;
    }
}

// Scans a chunk and returns false from the first refusal on, also for later calls. The scan stops
// at the byte that caused it.
bool XmlMarkupGuard::feed(const char *bytes, size_t size)
{
    if (refusal_ != NONE)
        return false;
    // Only the document's own bytes count towards its size. A replacement text is part of them
    // already, in its declaration.
    if (!nested_)
        budget_->bytes += size;
    try {
        const unsigned char *at = reinterpret_cast<const unsigned char *>(bytes);
        for (size_t i = 0; i < size && refusal_ == NONE; ++i) {
            // Raised before the byte is scanned, so a refusal inside step records that byte's own
            // column. Columns count bytes, not characters.
            ++column_;
            step(at[i]);
            if (at[i] == '\n') {
                ++line_;
                column_ = 0;
            }
        }
    } catch (const std::bad_alloc &) {
        // The call comes from libxml2's C code, through which no exception may pass, so a lack of
        // memory becomes a refusal.
        refuse(WORK);
    }
    return refusal_ == NONE;
}

// Where the walk of entities' replacements stands: the references entered
// (innermost last), the node given and whether it is an element's end.
struct XmlBoundedReader::Walk {
    struct Frame {
        xmlNodePtr reference;
        xmlEntityPtr entity;
    };
    std::vector<Frame> frames;
    xmlNodePtr at = nullptr;
    bool end = false;
    // Whether an entity's replacement holds markup, once known.
    std::unordered_map<const void *, bool> markup;
    // Kept here because name() returns a pointer into it; the next call for a prefixed element
    // overwrites it.
    std::string name; // a prefixed element's name, as given out
};

namespace {

// What the walk pays for a node given, beyond its text's bytes.
constexpr uint64_t kNodeUnits = 64;

// The entity a reference names: libxml2 links it as the reference's child.
xmlEntityPtr EntityOf(xmlNodePtr reference)
{
    // Without the link the entity is looked up by name, which may find none. The callers accept
    // null.
    if (reference->children && reference->children->type == XML_ENTITY_DECL)
        return reinterpret_cast<xmlEntityPtr>(reference->children);
    return reference->doc ? xmlGetDocEntity(reference->doc, reference->name) : nullptr;
}

// Elements and references count as 0, as value() gives no text for them; the node itself is paid
// for with kNodeUnits.
uint64_t TextBytes(xmlNodePtr node)
{
    return node->content && node->type != XML_ELEMENT_NODE && node->type != XML_ENTITY_REF_NODE
               ? strlen(reinterpret_cast<const char *>(node->content))
               : 0;
}

} // namespace

// validating only makes the guard charge references. validating_, which changes what read() does
// with them, is set by setSchema.
XmlBoundedReader::XmlBoundedReader(Source source, void *context, Close close, bool validating)
    : source_(source), context_(context), close_(close), guard_(&budget_, validating)
{
}

// The error handler is taken away first, so that freeing the reader cannot call back into an
// object being destroyed. The reference on the dictionary is this object's own and is given back
// separately.
XmlBoundedReader::~XmlBoundedReader()
{
    if (reader_) {
        xmlTextReaderSetStructuredErrorHandler(reader_, nullptr, nullptr);
        xmlFreeTextReader(reader_);
    }
    if (dictionary_)
        xmlDictFree(dictionary_);
}

// A second call returns the same reader and ignores url. The callbacks hold the address of this
// object, so it must stay where it is while the reader lives.
xmlTextReaderPtr XmlBoundedReader::open(const char *url)
{
    if (reader_)
        return reader_;
    // The parser gets UTF-8 whatever the declaration says.
    reader_ = xmlReaderForIO(ReadCallback, CloseCallback, this, url, "UTF-8", XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
    if (reader_)
        xmlTextReaderSetStructuredErrorHandler(reader_, ErrorCallback, this);
    return reader_;
}

void XmlBoundedReader::setErrorHandler(ErrorHandler handler, void *context)
{
    handler_ = handler;
    handlerContext_ = context;
}

void XmlBoundedReader::ErrorCallback(void *context, xmlErrorPtr error)
{
    auto *self = static_cast<XmlBoundedReader *>(context);
    // Noted before the filter below, because refusal() needs it to tell whether the dictionary's
    // limit was the cause.
    if (error && error->code == XML_ERR_NO_MEMORY)
        self->outOfMemory_ = true;
    // What the parser says of a document cut short by a refusal is no news.
    if (self->guard_.refused() || self->decodeFailed_ || self->walkRefused_)
        return;
    if (self->handler_)
        self->handler_(self->handlerContext_, error);
}

// Returns as xmlTextReaderRead does: 1 for a node, 0 at the end, -1 on failure. While a walk is
// under way the parser stands still on the reference; when the walk ends, the same call goes on to
// what follows it.
int XmlBoundedReader::read()
{
    if (!reader_ || walkRefused_)
        return -1;
    if (walking()) {
        Walk &walk = *walk_;
        // Children come after an element's start, not after its end. An element without children
        // is passed at once and gets no end, which isEmptyElement() tells the caller.
        const bool descend = !walk.end && walk.at->type == XML_ELEMENT_NODE && walk.at->children;
        if (descend)
            walk.at = walk.at->children;
        if (!walkOn(descend))
            return -1;
        if (walking())
            return 1;
    }
    for (;;) {
        const int result = xmlTextReaderRead(reader_);
        xmlNodePtr node = xmlTextReaderCurrentNode(reader_);
        if (!limited_) {
            // The root element is read: what the document's names make of
            // the dictionary from now on is bounded (the declarations before
            // it were, by the guard).
            xmlDocPtr doc = node ? node->doc : nullptr;
            if (doc) {
                limited_ = true;
                // Lets of() get from the raw reader to this object. It can be set only now, since
                // there is no document before the first node.
                doc->_private = this;
                if (doc->dict) {
                    dictionary_ = doc->dict;
                    // An own reference keeps the dictionary alive for refusal(), whatever the
                    // reader does with its document.
                    xmlDictReference(dictionary_);
                    const size_t used = xmlDictGetUsage(dictionary_);
                    // If the declarations already used more than kDictionaryBytes, the limit is
                    // put one byte below that use. With 100 allowed and 150 used it is 149, so the
                    // test in refusal() for use above the limit holds.
                    dictionaryLimit_ = std::max(kDictionaryBytes, used > 0 ? used - 1 : 0);
                    xmlDictSetLimit(dictionary_, dictionaryLimit_);
                }
            }
        }
        if (result != 1 || !node || node->type != XML_ENTITY_REF_NODE)
            return result;
        xmlEntityPtr entity = EntityOf(node);
        // Validating, libxml2 gives an internal entity's replacement in place
        // whenever it keeps none with the entity (it keeps it when the first
        // reference was in an attribute).
        if (validating_ && entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY && !entity->children)
            continue;
        // A reference to plain text is given as it is, as a reference node.
        if (!holdsMarkup(entity, 0))
            return result;
        if (!begin(node))
            return -1;
        if (walking())
            return 1;
    }
}

int XmlBoundedReader::setSchema(struct _xmlSchema *schema)
{
    if (!reader_)
        return -1;
    const int result = xmlTextReaderSetSchema(reader_, schema);
    // A null schema turns validation off, so it must not leave this set even though the call
    // succeeds.
    validating_ = result == 0 && schema;
    return result;
}

// Whether references to the entity are walked: an internal entity whose
// replacement, or that of an entity it refers to, holds more than text.
bool XmlBoundedReader::holdsMarkup(xmlEntityPtr entity, int depth)
{
    // The depth bound also ends the recursion for entities that refer to each other in a loop.
    if (!entity || entity->etype != XML_INTERNAL_GENERAL_ENTITY || !entity->children || depth > kEntityDepth)
        return false;
    // Made at the first entity that gets this far. begin() relies on it, as it is called only
    // after a true answer from here.
    if (!walk_)
        walk_.reset(new Walk);
    const auto known = walk_->markup.find(entity);
    if (known != walk_->markup.end())
        return known->second;
    bool holds = false;
    for (xmlNodePtr child = entity->children; child && !holds; child = child->next)
        holds = child->type == XML_ELEMENT_NODE || child->type == XML_CDATA_SECTION_NODE ||
                child->type == XML_COMMENT_NODE || child->type == XML_PI_NODE ||
                (child->type == XML_ENTITY_REF_NODE && holdsMarkup(EntityOf(child), depth + 1));
    // Written through the key, not through the iterator found above, which the entries added by
    // the nested calls may have made invalid. Later references to the entity need no new look at
    // its nodes.
    walk_->markup[entity] = holds;
    return holds;
}

// Starts on the reference itself. The first step of walkOn finds that it holds markup and enters
// it, so the caller gets the first node inside and not the reference.
bool XmlBoundedReader::begin(xmlNodePtr reference)
{
    Walk &walk = *walk_;
    walk.frames.clear();
    walk.at = reference;
    walk.end = false;
    return walkOn(true);
}

// Moves the walk to the next node it gives: onto walk.at (land) or past it.
// A reference to more markup is entered, a replacement whose nodes are all
// given is left for what follows its reference; walk.at is null once the
// outermost is left.  Every step is paid for; false once the budget is
// spent (or entities nest past the bound), the reading refused.
bool XmlBoundedReader::walkOn(bool land)
{
    Walk &walk = *walk_;
    for (;;) {
        // Paid on each turn, also for entering and leaving a replacement, so entities that give
        // out few nodes are not free. An entity "<b>t</b>" costs five turns and one byte of text:
        // 5 * 64 + 1 = 321.
        if (!budget_.spend(&budget_.expansion, kNodeUnits)) {
            refuseWalk();
            return false;
        }
        if (land) {
            xmlNodePtr node = walk.at;
            walk.end = false;
            xmlEntityPtr entity = node->type == XML_ENTITY_REF_NODE ? EntityOf(node) : nullptr;
            if (entity && holdsMarkup(entity, 0)) {
                if (walk.frames.size() >= static_cast<size_t>(kEntityDepth)) {
                    refuseWalk();
                    return false;
                }
                walk.frames.push_back({node, entity});
                // Never null, since holdsMarkup is false for an entity without children.
                walk.at = entity->children;
                continue;
            }
            if (!budget_.spend(&budget_.expansion, TextBytes(node))) {
                refuseWalk();
                return false;
            }
            return true;
        }
        // For "<b>t</b>" the calls give the start of b, then t. As t has no sibling, its parent b
        // is given as an end. After that the parent is the entity itself, so the frame is left and
        // the walk is over.
        if (walk.at->next) {
            walk.at = walk.at->next;
            land = true;
            continue;
        }
        xmlNodePtr parent = walk.at->parent;
        // The outermost nodes of a replacement have the entity's declaration as their parent,
        // which is how the end of the replacement is known.
        if (parent == reinterpret_cast<xmlNodePtr>(walk.frames.back().entity)) {
            walk.at = walk.frames.back().reference;
            walk.frames.pop_back();
            if (walk.frames.empty()) {
                walk.at = nullptr;
                return true;
            }
            // land is still false, so the next turn moves past the reference just left and does
            // not enter it again.
            continue;
        }
        walk.at = parent;
        walk.end = true;
        return true;
    }
}

// The reference the walk was in is where the parser stands.
void XmlBoundedReader::refuseWalk()
{
    walkRefused_ = true;
    walkLine_ = xmlTextReaderGetParserLineNumber(reader_);
    walkColumn_ = xmlTextReaderGetParserColumnNumber(reader_);
}

bool XmlBoundedReader::walking() const { return walk_ && walk_->at && !walk_->frames.empty(); }

// In a walk the node belongs to the entity's declaration and is the same one for each reference to
// it, so a change to it would show in all of them.
xmlNodePtr XmlBoundedReader::node() const
{
    return walking() ? walk_->at : reader_ ? xmlTextReaderCurrentNode(reader_) : nullptr;
}

int XmlBoundedReader::nodeType() const
{
    if (!walking())
        return reader_ ? xmlTextReaderNodeType(reader_) : -1;
    xmlNodePtr node = walk_->at;
    switch (node->type) {
    case XML_ELEMENT_NODE:
        return walk_->end ? XML_READER_TYPE_END_ELEMENT : XML_READER_TYPE_ELEMENT;
    case XML_TEXT_NODE:
        if (!xmlIsBlankNode(node))
            return XML_READER_TYPE_TEXT;
        // Blank text is split as libxml2 does it, by the xml:space setting in force at the node.
        return xmlNodeGetSpacePreserve(node) ? XML_READER_TYPE_SIGNIFICANT_WHITESPACE : XML_READER_TYPE_WHITESPACE;
    case XML_CDATA_SECTION_NODE:
        return XML_READER_TYPE_CDATA;
    case XML_ENTITY_REF_NODE:
        return XML_READER_TYPE_ENTITY_REFERENCE;
    case XML_PI_NODE:
        return XML_READER_TYPE_PROCESSING_INSTRUCTION;
    case XML_COMMENT_NODE:
        return XML_READER_TYPE_COMMENT;
    default:
        return XML_READER_TYPE_NONE;
    }
}

// For a prefixed element in a walk the pointer is good only until name() builds the next such
// name.
const unsigned char *XmlBoundedReader::name() const
{
    if (!walking())
        return reader_ ? xmlTextReaderConstName(reader_) : nullptr;
    xmlNodePtr node = walk_->at;
    switch (node->type) {
    case XML_ELEMENT_NODE:
        if (node->ns && node->ns->prefix) {
            walk_->name = reinterpret_cast<const char *>(node->ns->prefix);
            walk_->name += ':';
            walk_->name += reinterpret_cast<const char *>(node->name);
            return reinterpret_cast<const unsigned char *>(walk_->name.c_str());
        }
        return node->name;
    case XML_TEXT_NODE:
        return reinterpret_cast<const unsigned char *>("#text");
    case XML_CDATA_SECTION_NODE:
        return reinterpret_cast<const unsigned char *>("#cdata-section");
    case XML_COMMENT_NODE:
        return reinterpret_cast<const unsigned char *>("#comment");
    default:
        return node->name;
    }
}

const unsigned char *XmlBoundedReader::localName() const
{
    if (!walking())
        return reader_ ? xmlTextReaderConstLocalName(reader_) : nullptr;
    return walk_->at->type == XML_ELEMENT_NODE ? walk_->at->name : name();
}

const unsigned char *XmlBoundedReader::value() const
{
    if (!walking())
        return reader_ ? xmlTextReaderConstValue(reader_) : nullptr;
    xmlNodePtr node = walk_->at;
    const bool text = node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE ||
                      node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE;
    // Points into the node without a copy. Elements and references have no value.
    return text ? node->content : nullptr;
}

bool XmlBoundedReader::isEmptyElement() const
{
    if (!walking())
        return reader_ && xmlTextReaderIsEmptyElement(reader_) == 1;
    // In a walk <a></a> and <a/> look the same: neither has children, and read() gives no end for
    // either.
    return walk_->at->type == XML_ELEMENT_NODE && !walk_->end && !walk_->at->children;
}

XmlBoundedReader *XmlBoundedReader::of(xmlTextReaderPtr reader)
{
    xmlNodePtr node = reader ? xmlTextReaderCurrentNode(reader) : nullptr;
    // On a namespace declaration the reader's node is an xmlNs, which has
    // the type where a node has it and no document.
    if (!node || node->type == XML_NAMESPACE_DECL)
        return nullptr;
    auto *bounded = node->doc ? static_cast<XmlBoundedReader *>(node->doc->_private) : nullptr;
    // The document leads to the wrapper, but the answer counts only if the wrapper drives this
    // very reader.
    return bounded && bounded->reader_ == reader ? bounded : nullptr;
}

xmlNodePtr XmlReaderNode(xmlTextReaderPtr reader)
{
    XmlBoundedReader *bounded = XmlBoundedReader::of(reader);
    return bounded ? bounded->node() : reader ? xmlTextReaderCurrentNode(reader) : nullptr;
}

int XmlReaderNodeType(xmlTextReaderPtr reader)
{
    XmlBoundedReader *bounded = XmlBoundedReader::of(reader);
    return bounded ? bounded->nodeType() : xmlTextReaderNodeType(reader);
}

const unsigned char *XmlReaderName(xmlTextReaderPtr reader)
{
    XmlBoundedReader *bounded = XmlBoundedReader::of(reader);
    return bounded ? bounded->name() : xmlTextReaderConstName(reader);
}

const unsigned char *XmlReaderLocalName(xmlTextReaderPtr reader)
{
    XmlBoundedReader *bounded = XmlBoundedReader::of(reader);
    return bounded ? bounded->localName() : xmlTextReaderConstLocalName(reader);
}

const unsigned char *XmlReaderValue(xmlTextReaderPtr reader)
{
    XmlBoundedReader *bounded = XmlBoundedReader::of(reader);
    return bounded ? bounded->value() : xmlTextReaderConstValue(reader);
}

bool XmlReaderIsEmptyElement(xmlTextReaderPtr reader)
{
    XmlBoundedReader *bounded = XmlBoundedReader::of(reader);
    return bounded ? bounded->isEmptyElement() : xmlTextReaderIsEmptyElement(reader) == 1;
}

// Before the first node of (reader) finds nothing and libxml2 is called directly, so the first
// read has to be XmlBoundedReader::read, which links the document to the wrapper.
int XmlReaderRead(xmlTextReaderPtr reader)
{
    XmlBoundedReader *bounded = XmlBoundedReader::of(reader);
    return bounded ? bounded->read() : xmlTextReaderRead(reader);
}

// Asked in the order in which the bytes pass: decoder, guard, walk, then the dictionary. Empty
// when none of them stopped the reading, also for a lack of memory with the dictionary within its
// limit.
std::string XmlBoundedReader::refusal() const
{
    if (decodeFailed_)
        return "its bytes cannot be read as text: " + decoder_.error();
    if (guard_.refused())
        return XmlMarkupGuard::describe(guard_.refusal());
    if (walkRefused_)
        return XmlMarkupGuard::describe(XmlMarkupGuard::WORK);
    if (outOfMemory_ && dictionary_ && xmlDictGetUsage(dictionary_) > dictionaryLimit_)
        return "more different names and short texts than the reader keeps";
    return std::string();
}

namespace {
std::atomic<void (*)()> gSourceHook{nullptr};
} // namespace

// One hook for the whole process, called before each read from a source; null removes it. Release
// here and acquire in fill() make what was written before the call visible to the hook.
void XmlBoundedSetSourceHook(void (*hook)()) { gSourceHook.store(hook, std::memory_order_release); }

int XmlBoundedReader::fill(char *buffer, int length)
{
    if (length <= 0)
        return 0;
    try {
        // A chunk may decode to nothing, for example when it ends inside a character. Returning 0
        // then would tell the parser that the document is over, so reading goes on until there is
        // text or the source ends.
        while (taken_ == pending_.size() && !ended_) {
            pending_.clear();
            taken_ = 0;
            char raw[4096];
            if (void (*hook)() = gSourceHook.load(std::memory_order_acquire))
                hook();
            const int got = source_(context_, raw, sizeof raw);
            if (got < 0)
                return -1;
            // A read of 0 bytes ends the source. finish() may still add text or report that the
            // bytes stop in the middle of a character.
            const bool decoded = got > 0 ? decoder_.feed(raw, static_cast<size_t>(got), &pending_)
                                         : (ended_ = true, decoder_.finish(&pending_));
            if (!decoded) {
                decodeFailed_ = true;
                return -1;
            }
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    const size_t count = std::min(static_cast<size_t>(length), pending_.size() - taken_);
    // The guard sees just the bytes about to be handed over, each once, and before the copy, so a
    // chunk it refuses does not reach the parser.
    if (!guard_.feed(pending_.data() + taken_, count))
        return -1;
    memcpy(buffer, pending_.data() + taken_, count);
    taken_ += count;
    return static_cast<int>(count);
}

int XmlBoundedReader::ReadCallback(void *context, char *buffer, int length)
{
    return static_cast<XmlBoundedReader *>(context)->fill(buffer, length);
}

int XmlBoundedReader::CloseCallback(void *context)
{
    auto *self = static_cast<XmlBoundedReader *>(context);
    // Without a close function the source stays with the caller, and 0 reports success.
    return self->close_ ? self->close_(self->context_) : 0;
}

// A negative descriptor means that nothing was opened.
XmlFileSource::~XmlFileSource()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

bool XmlFileSource::open(const char *path)
{
    descriptor = FileOpen::open(path, O_RDONLY | O_CLOEXEC);
    return descriptor >= 0;
}

// Returns the bytes read, 0 at the end of the file and -1 on failure. A read broken off by a
// signal before it got anything is repeated, as it would otherwise look like an error in the file.
int XmlFileSource::Read(void *context, char *buffer, int length)
{
    const int descriptor = static_cast<XmlFileSource *>(context)->descriptor;
    ssize_t got;
    do
        got = ::read(descriptor, buffer, static_cast<size_t>(length));
    while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int>(got);
}
