#include "xmlutil.h"

#include "log.h"
#include "qorstring.h"
#include "xmlbounded.h"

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
// What a reference costs beyond the bytes of its text: looking it up.
constexpr uint64_t kReferenceUnits = 64;

// Expanding entity references of one document: every reference and every
// byte of text looked at counts against the document's budget, so that
// references to empty entities, which grow no text, are bounded as well.
struct Expansion {
    xmlDocPtr doc;
    std::string *text;
    XmlWorkBudget *budget;
    bool spend(uint64_t units) { return budget->spend(&budget->expansion, units); }
};

// The document's budget, or one of the floor's for a document read otherwise.
XmlWorkBudget *BudgetOf(xmlDocPtr doc, XmlWorkBudget *local)
{
    XmlWorkBudget *lent = XmlWorkBudget::of(doc);
    return lent ? lent : local;
}

// The replacement text of the named entity of the document, appended.
bool AppendEntity(Expansion *expansion, const xmlChar *name, int depth)
{
    std::string *text = expansion->text;
    xmlEntityPtr entity = expansion->doc && name ? xmlGetDocEntity(expansion->doc, name) : nullptr;
    if (!entity || depth > kEntityDepth || !expansion->spend(kReferenceUnits) || !entity->content ||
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
        if (!expansion->spend(plain) || text->size() + plain > kEntityText)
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
            XmlAppendUtf8(static_cast<uint32_t>(code), text);
        } else if (!AppendEntity(expansion, reinterpret_cast<const xmlChar *>(reference.c_str()), depth + 1)) {
            return false;
        }
    }
    return text->size() <= kEntityText;
}

} // namespace

bool XmlReaderAppendEntityText(xmlTextReaderPtr reader, std::string *text)
{
    xmlNodePtr node = reader ? XmlReaderNode(reader) : nullptr;
    if (!node || node->type != XML_ENTITY_REF_NODE || !text)
        return false;
    try {
        const size_t before = text->size();
        XmlWorkBudget local;
        Expansion expansion = {node->doc, text, BudgetOf(node->doc, &local)};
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
        XmlWorkBudget local;
        XmlWorkBudget *budget = BudgetOf(first->doc, &local);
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
                Expansion expansion = {part->doc, &value, budget};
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
    xmlNodePtr node = XmlReaderNode(reader);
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
    // A walked entity's element is no node of the reader's.
    const XmlBoundedReader *bounded = XmlBoundedReader::of(reader);
    if (bounded && bounded->walking())
        *owned = node && node->type == XML_ELEMENT_NODE && !strchr(name, ':')
                     ? xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(name))
                     : nullptr;
    else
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
