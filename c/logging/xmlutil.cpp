#include "xmlutil.h"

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
        if (text->size() > kEntityText)
            return false;
        const char *end = *at == '&' ? strchr(at, ';') : nullptr;
        if (!end) {
            text->push_back(*at++);
            continue;
        }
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

const char *XmlReaderPeekAttribute(xmlTextReaderPtr reader, const char *name, unsigned char **owned)
{
    *owned = nullptr;
    // The plain case, walked here as xmlGetNoNsProp walks it: the reader on an
    // element (not on one of its attributes), a name without a prefix, no
    // defaults declared.  Everything else is libxml2's.
    xmlNodePtr node = xmlTextReaderCurrentNode(reader);
    if (node && node->type == XML_ELEMENT_NODE && !strchr(name, ':') && strcmp(name, "xmlns") != 0 &&
        !MayDefaultAttributes(node->doc)) {
        xmlAttrPtr attribute = node->properties;
        while (attribute && (attribute->ns || !xmlStrEqual(attribute->name, reinterpret_cast<const xmlChar *>(name))))
            attribute = attribute->next;
        if (!attribute)
            return nullptr;
        xmlNodePtr text = attribute->children;
        if (!text)
            return "";
        if (!text->next && (text->type == XML_TEXT_NODE || text->type == XML_CDATA_SECTION_NODE) && text->content)
            return reinterpret_cast<const char *>(text->content);
    }
    *owned = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar *>(name));
    return reinterpret_cast<const char *>(*owned);
}

RC XmlReaderQueryAttribute(xmlTextReaderPtr reader, StringFactory *factory, const char *name, HSTRING *value,
                           bool *found)
{
    if (!reader || !name || !value)
        return FAIL(RC_INVALID_PARAMETER);
    xmlChar *owned = nullptr;
    const char *text = XmlReaderPeekAttribute(reader, name, &owned);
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
