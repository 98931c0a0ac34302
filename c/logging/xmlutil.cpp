#include "xmlutil.h"

#include "gioxml.h"
#include "log.h"
#include "qorstring.h"

#include <libxml/entities.h>
#include <libxml/xmlreader.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Whether the document's type declaration may default an attribute that the
// element does not carry (libxml2 then looks it up there).
bool MayDefaultAttributes(xmlDocPtr doc)
{
    if (!doc || !doc->intSubset)
        return false;
    return doc->intSubset->attributes || (doc->extSubset && doc->extSubset->attributes);
}

constexpr int kEntityDepth = 16;
constexpr size_t kEntityText = 1 << 20;
constexpr long kEntityReferences = 1 << 16; // empty entities grow no text

struct Expansion {
    xmlDocPtr doc;
    std::string *text;
    long references = 0;
};

void AppendUtf8(unsigned long code, std::string *text)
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

// The replacement text of the named entity of the document, appended.
bool AppendEntity(Expansion *expansion, const xmlChar *name, int depth)
{
    std::string *text = expansion->text;
    xmlEntityPtr entity = expansion->doc && name ? xmlGetDocEntity(expansion->doc, name) : nullptr;
    if (!entity || depth > kEntityDepth || ++expansion->references > kEntityReferences || !entity->content ||
        (entity->etype != XML_INTERNAL_GENERAL_ENTITY && entity->etype != XML_INTERNAL_PREDEFINED_ENTITY))
        return false;
    const char *at = reinterpret_cast<const char *>(entity->content);
    while (*at) {
        // The text up to the next reference at once, and none of it when it
        // would pass the bound: what a reference past it would add is never
        // copied only to be taken back.
        const char *amp = strchr(at, '&');
        const char *end = amp ? strchr(amp, ';') : nullptr;
        const size_t plain = end ? static_cast<size_t>(amp - at) : strlen(at);
        if (text->size() + plain > kEntityText)
            return false;
        text->append(at, plain);
        at += plain;
        if (!end)
            break;
        std::string reference(at + 1, end);
        at = end + 1;
        if (reference.size() > 1 && reference[0] == '#') {
            const bool hex = reference[1] == 'x';
            unsigned long code = strtoul(reference.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
            if (code == 0 || code > 0x10FFFF)
                return false;
            AppendUtf8(code, text);
        } else if (!AppendEntity(expansion, reinterpret_cast<const xmlChar *>(reference.c_str()), depth + 1)) {
            return false;
        }
    }
    return text->size() <= kEntityText;
}

} // namespace

bool XmlReaderAppendEntityText(xmlTextReaderPtr reader, std::string *text)
{
    xmlNodePtr node = reader ? xmlTextReaderCurrentNode(reader) : nullptr;
    if (!node || node->type != XML_ENTITY_REF_NODE || !text)
        return false;
    try {
        const size_t before = text->size();
        Expansion expansion = {node->doc, text};
        if (AppendEntity(&expansion, node->name, 0))
            return true;
        text->resize(before);
    } catch (const std::bad_alloc &) {
    }
    return false;
}

namespace {

// An attribute value of texts and entity references, the references replaced
// as in element text and within the same bounds (libxml2 would join them
// without any, in time that grows with the square of the value).  A reference
// that passes a bound adds nothing and sets *cut.
xmlChar *JoinAttributeValue(xmlNodePtr first, bool *cut)
{
    try {
        std::string value;
        for (xmlNodePtr part = first; part; part = part->next) {
            if ((part->type == XML_TEXT_NODE || part->type == XML_CDATA_SECTION_NODE) && part->content) {
                const size_t size = strlen(reinterpret_cast<const char *>(part->content));
                if (value.size() + size > kEntityText) {
                    *cut = true;
                    continue;
                }
                value.append(reinterpret_cast<const char *>(part->content), size);
            } else if (part->type == XML_ENTITY_REF_NODE) {
                const size_t before = value.size();
                Expansion expansion = {part->doc, &value};
                if (!AppendEntity(&expansion, part->name, 0)) {
                    value.resize(before);
                    *cut = true;
                }
            }
        }
        return xmlStrndup(reinterpret_cast<const xmlChar *>(value.data()), static_cast<int>(value.size()));
    } catch (const std::bad_alloc &) {
        *cut = true;
        return nullptr;
    }
}

} // namespace

const char *XmlReaderPeekAttribute(xmlTextReaderPtr reader, const char *name, unsigned char **owned, bool *cut)
{
    *owned = nullptr;
    bool shortened = false;
    if (!cut)
        cut = &shortened;
    *cut = false;
    // Walked here as xmlGetNoNsProp walks it: the reader on an element (not
    // on one of its attributes), a name without a prefix.  Only an attribute
    // the element does not carry, which a declaration may default, and the
    // other cases are libxml2's.
    xmlNodePtr node = xmlTextReaderCurrentNode(reader);
    if (node && node->type == XML_ELEMENT_NODE && !strchr(name, ':') && strcmp(name, "xmlns") != 0) {
        xmlAttrPtr attribute = node->properties;
        while (attribute && (attribute->ns || !xmlStrEqual(attribute->name, reinterpret_cast<const xmlChar *>(name))))
            attribute = attribute->next;
        if (!attribute && !MayDefaultAttributes(node->doc))
            return nullptr;
        xmlNodePtr text = attribute ? attribute->children : nullptr;
        if (attribute && !text)
            return "";
        if (text && !text->next && (text->type == XML_TEXT_NODE || text->type == XML_CDATA_SECTION_NODE) &&
            text->content)
            return reinterpret_cast<const char *>(text->content);
        if (text) {
            *owned = JoinAttributeValue(text, cut);
            return *owned ? reinterpret_cast<const char *>(*owned) : "";
        }
    }
    *owned = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar *>(name));
    return reinterpret_cast<const char *>(*owned);
}

RC XmlReaderQueryAttribute(xmlTextReaderPtr reader, StringFactory *factory, const char *name, HSTRING *value,
                           bool *found, bool *cut)
{
    if (!reader || !name || !value)
        return FAIL(RC_INVALID_PARAMETER);
    xmlChar *owned = nullptr;
    const char *text = XmlReaderPeekAttribute(reader, name, &owned, cut);
    if (!text) {
        if (found)
            *found = false;
        return 0;
    }
    HSTRING made = nullptr;
    RC rc = StringCreateFromUtf8String(&made, factory, text);
    if (owned)
        xmlFree(owned);
    if (rc)
        return FAIL(rc);
    *value = made;
    if (found)
        *found = true;
    return 0;
}

void XmlReaderLogError(struct _LogSrc *logSrc, xmlTextReaderPtr reader, const char *category,
                       const struct _xmlError *error)
{
    if (!logSrc || !error)
        return;
    LOG_SEVERITY severity = SEVERITY_INFO;
    switch (error->level) {
    case XML_ERR_WARNING:
        severity = SEVERITY_WARNING;
        break;
    case XML_ERR_ERROR:
        severity = SEVERITY_ERROR;
        break;
    case XML_ERR_FATAL:
        severity = SEVERITY_FATAL;
        break;
    default:
        break;
    }
    LOG_POS position = {};
    if (reader) {
        position.line = xmlTextReaderGetParserLineNumber(reader);
        position.column = xmlTextReaderGetParserColumnNumber(reader);
    }
    LogSrcMessage(logSrc, 0, &position, category, 2000, severity, "%s", error->message ? error->message : "");
}

RC StructureReaderQueryIntAttribute(struct _xmlTextReader *reader, const char *name, int32_t *value, bool *present)
{
    if (value)
        *value = 0;
    if (present)
        *present = false;
    if (!reader || !name)
        return 0;
    xmlChar *owned = nullptr;
    const char *s = XmlReaderPeekAttribute(reader, name, &owned);
    if (!s)
        return 0;
    int32_t number;
    if (strcmp(s, "unlimited") == 0) {
        number = -1;
    } else {
        // The format's integers are 32 bits wide: saturate rather than wrap.
        errno = 0;
        long long wide = strtoll(s, nullptr, 0);
        if (wide > INT32_MAX)
            number = INT32_MAX;
        else if (wide < INT32_MIN)
            number = INT32_MIN;
        else
            number = static_cast<int32_t>(wide);
    }
    if (owned)
        xmlFree(owned);
    if (value)
        *value = number;
    if (present)
        *present = true;
    return 0;
}

void XmlMarkupGuard::step(unsigned c)
{
    switch (state_) {
    case TEXT:
        if (c == '<')
            state_ = OPEN;
        break;
    case OPEN:
        state_ = c == '!' ? BANG : c == '?' ? PI : c == '/' ? END_TAG : TAG;
        back_ = TEXT;
        run_ = 0;
        attributes_ = 0;
        quote_ = 0;
        break;
    case BANG:
        // "<![" only begins a CDATA section where markup may stand.
        state_ = c == '-' ? BANG_DASH : c == '[' ? CDATA : DECL;
        depth_ = 0;
        quote_ = 0;
        break;
    case BANG_DASH:
        state_ = c == '-' ? COMMENT : DECL;
        back_ = TEXT;
        break;
    case COMMENT:
        if (c == '>' && run_ >= 2)
            state_ = back_;
        run_ = c == '-' ? run_ + 1 : 0;
        break;
    case CDATA:
        if (c == '>' && run_ >= 2)
            state_ = TEXT;
        run_ = c == ']' ? run_ + 1 : 0;
        break;
    case PI:
        if (c == '>' && run_ == 1)
            state_ = back_;
        run_ = c == '?' ? 1 : 0;
        break;
    case DECL:
        if (quote_) {
            if (c == quote_)
                quote_ = 0;
        } else if (c == '"' || c == '\'') {
            quote_ = c;
        } else if (c == '[') {
            depth_++;
        } else if (c == ']') {
            depth_--;
        } else if (c == '<' && depth_ > 0) {
            state_ = DECL_OPEN;
        } else if (c == '>' && depth_ <= 0) {
            state_ = TEXT;
        }
        break;
    case DECL_OPEN:
        state_ = c == '!' ? DECL_BANG : c == '?' ? PI : DECL;
        back_ = DECL;
        run_ = 0;
        break;
    case DECL_BANG:
        state_ = c == '-' ? DECL_BANG_DASH : DECL;
        break;
    case DECL_BANG_DASH:
        state_ = c == '-' ? COMMENT : DECL;
        back_ = DECL;
        run_ = 0;
        break;
    case TAG:
        if (quote_) {
            if (c == quote_)
                quote_ = 0;
        } else if (c == '"' || c == '\'') {
            quote_ = c;
        } else if (c == '=') {
            refused_ = ++attributes_ > kMaxAttributes;
        } else if (c == '>') {
            state_ = TEXT;
        }
        break;
    case END_TAG:
        if (c == '>')
            state_ = TEXT;
        break;
    }
}

bool XmlMarkupGuard::feed(const char *bytes, size_t size)
{
    const unsigned char *at = reinterpret_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < size && !refused_; i++) {
        const unsigned char b = at[i];
        if (width_ < 0) {
            first_[firstCount_++] = b;
            if (firstCount_ < 2)
                continue;
            const bool little = (first_[0] == 0xFF && first_[1] == 0xFE) || (first_[0] == '<' && first_[1] == 0);
            const bool big = (first_[0] == 0xFE && first_[1] == 0xFF) || (first_[0] == 0 && first_[1] == '<');
            width_ = little ? 1 : big ? 2 : 0;
            if (width_ == 0) {
                step(first_[0]);
                step(first_[1]);
            } else {
                const unsigned unit = width_ == 1 ? first_[0] | first_[1] << 8 : first_[0] << 8 | first_[1];
                step(unit);
            }
            continue;
        }
        if (width_ == 0) {
            step(b);
        } else if (pending_ < 0) {
            pending_ = b;
        } else {
            const unsigned unit = width_ == 1 ? static_cast<unsigned>(pending_) | b << 8 : pending_ << 8 | b;
            pending_ = -1;
            step(unit);
        }
    }
    return !refused_;
}

int XmlGuardedGioRead(void *context, char *buffer, int length)
{
    auto *guarded = static_cast<XmlGuardedGio *>(context);
    const int got = GioXmlReadCallback(guarded->stream, buffer, length);
    return got > 0 && !guarded->guard.feed(buffer, static_cast<size_t>(got)) ? -1 : got;
}

int XmlGuardedGioClose(void *context) { return GioXmlCloseCallback(static_cast<XmlGuardedGio *>(context)->stream); }
