#include "structurereader.h"

#include "element.h"
#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "gio.h"
#include "gioxml.h"
#include "log.h"
#include "mask.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "qoscript.h"
#include "scripts.h"
#include "stringfactory.h"
#include "structure.h"
#include "value.h"
#include "valueforms.h"
#include "xmlutil.h"

#include <libxml/xmlreader.h>
#include <libxml/xmlschemas.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kCategory[] = "SRD";
const int kMessageNumber = 2000;

// Identifiers of the open XML elements, as the element table gives them.
enum ElementId {
    ID_TGRM = 1,
    ID_STRUCTURES = 2,
    ID_STRUCTURE = 3,
    ID_STRUCTREF = 4,
    ID_GRAMMAR = 5,
    ID_GRAMMARREF = 6,
    ID_NUMBER = 8,
    ID_BINARY = 9,
    ID_CUSTOM = 10,
    ID_OFFSET = 11,
    ID_SCRIPTELEMENT = 12,
    ID_SCRIPTS = 13,
    ID_STRING = 14,
    ID_FIXEDVALUE = 15,
    ID_FIXEDVALUES = 16,
    ID_MASK = 17,
    ID_MASK_UNUSED = 18,
    ID_SCRIPT = 19,
    ID_DESCRIPTION = 20,
};

// One identifier or name met in the file and the object made for it.
struct Entry {
    const char *label = ""; // one of the reader's fixed texts, for messages
    uint32_t id = 0;
    uint32_t apartId = 0; // of a reference made apart from the entry of its identifier
    bool defined = false;
    HSTRUCTURE structure = nullptr;      // strong reference
    StructureElement *element = nullptr; // strong reference
};

// Entries by identifier.  Written grammars number their objects 1, 2, 3 ...:
// identifiers below kDenseIds are slots of a vector (grown to the largest
// met), the rest keys of a map.  Walked in ascending order, the slots first.
class IdIndex {
public:
    Entry *find(uint32_t id) const
    {
        if (id < kDenseIds)
            return id < dense_.size() ? dense_[id] : nullptr;
        auto found = sparse_.find(id);
        return found == sparse_.end() ? nullptr : found->second;
    }
    // May throw std::bad_alloc.
    void insert(uint32_t id, Entry *entry)
    {
        if (id < kDenseIds) {
            if (id >= dense_.size())
                dense_.resize(static_cast<size_t>(id) + 1, nullptr);
            dense_[id] = entry;
        } else {
            sparse_[id] = entry;
        }
    }
    template <class Visit> void forEach(Visit visit) const
    {
        for (size_t id = 0; id < dense_.size(); ++id)
            if (dense_[id])
                visit(static_cast<uint32_t>(id), dense_[id]);
        for (const auto &item : sparse_)
            visit(item.first, item.second);
    }
    void clear()
    {
        dense_.clear();
        sparse_.clear();
    }

private:
    static constexpr uint32_t kDenseIds = 1u << 18; // 2 MiB of slots at most
    std::vector<Entry *> dense_;
    std::map<uint32_t, Entry *> sparse_;
};

// An attribute's text, read in place where libxml2 keeps it as one text,
// else a copy freed with the holder.
class XmlText {
public:
    XmlText(xmlTextReaderPtr reader, const char *name) : text_(XmlReaderPeekAttribute(reader, name, &owned_)) {}
    ~XmlText()
    {
        if (owned_)
            xmlFree(owned_);
    }
    XmlText(const XmlText &) = delete;
    XmlText &operator=(const XmlText &) = delete;
    bool present() const { return text_ != nullptr; }
    const char *get() const { return text_; }

private:
    xmlChar *owned_ = nullptr;
    const char *text_;
};

// A core string owned by the holder.
class OwnedString {
public:
    OwnedString() = default;
    ~OwnedString() { reset(); }
    OwnedString(const OwnedString &) = delete;
    OwnedString &operator=(const OwnedString &) = delete;
    HSTRING get() const { return string_; }
    HSTRING *out()
    {
        reset();
        return &string_;
    }
    void reset()
    {
        if (string_)
            StringDestroy(string_);
        string_ = nullptr;
    }
    HSTRING release()
    {
        HSTRING s = string_;
        string_ = nullptr;
        return s;
    }

private:
    HSTRING string_ = nullptr;
};

} // namespace

// An element of a structure whose parent comes later in the file: whether it
// derives from the parent's element of its name is known only once the parent
// is set, after the last node.  Until then it has none of its kind's defaults
// (they would be its own, hiding what it inherits); which of the defaulted
// attributes the file gave is kept.
struct DeferredDefaults {
    StructureElement *element; // held by its entry
    bool type;
    bool display;
    bool follow;
};

struct StructureReader {
    HGRAMMAR grammar = nullptr;
    LogSrc *logSrc = nullptr;
    xmlTextReaderPtr xml = nullptr;
    char version[20] = {0};
    char encoding[20] = {0};
    bool headerRead = false;
    int32_t unnamedCount = 0;
    std::vector<HSTRUCTURE> structures;
    std::vector<int32_t> ids;
    std::vector<std::pair<HSTRUCTURE, HSTRUCTURE>> pendingParents;
    std::vector<DeferredDefaults> deferredDefaults;
    // The offsets relative to an element given by its identifier.
    std::vector<StructureElement *> relativeOffsets;
    StructureElement *element = nullptr;
    StructureElement *structRef = nullptr; // the last structref, for its attached script
    Value *fixedValue = nullptr;
    Mask *mask = nullptr;
    // The text of the open description as far as it is read (UTF-8): its
    // text nodes and the replacement texts of the entity references among
    // them, in order.
    std::string description;
    bool descriptionFound = false;
    HSTRING comment = nullptr;
    Script *script = nullptr;
    StringFactory *factory = nullptr;
    std::deque<Entry> entries; // kept in place as it grows: looked up by address
    IdIndex byId;              // every entry with an identifier, under it (Entry::id)
    std::map<std::string, Entry *> byName;
};

namespace {

typedef RC (*StartAction)(xmlTextReaderPtr reader, StructureReader *context, bool *doNotPush);
typedef RC (*EndAction)(xmlTextReaderPtr reader, StructureReader *context);

LOG_POS Position(StructureReader *context)
{
    LOG_POS position = {};
    if (context->xml) {
        position.line = xmlTextReaderGetParserLineNumber(context->xml);
        position.column = xmlTextReaderGetParserColumnNumber(context->xml);
    }
    return position;
}

void Message(StructureReader *context, LOG_SEVERITY severity, int flags, bool positioned, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

void Message(StructureReader *context, LOG_SEVERITY severity, int flags, bool positioned, const char *format, ...)
{
    if (!context->logSrc)
        return;
    LOG_POS position = {};
    if (positioned)
        position = Position(context);
    va_list args;
    va_start(args, format);
    LogSrcMessageV(context->logSrc, flags, &position, kCategory, kMessageNumber, severity, format, args);
    va_end(args);
}

const char *Utf8(HSTRING string)
{
    const char *text = nullptr;
    if (!string || StringQueryUTF8String(string, &text) != 0 || !text)
        return "";
    return text;
}

void Release(HSTRING *string)
{
    if (*string && StringDestroy(*string) != 0)
        REPORT_DESTROY("HSTRING", "StringDestroy");
    *string = nullptr;
}

bool ParseBoolean(const char *text) { return strcmp(text, "yes") == 0 || strcmp(text, "true") == 0; }

SIGNED_TYPE ParseSigned(const char *text)
{
    return strcmp(text, "TRUE") == 0 || strcmp(text, "true") == 0 || strcmp(text, "YES") == 0 ||
                   strcmp(text, "yes") == 0
               ? SIGNED_TYPE_SIGNED
               : SIGNED_TYPE_UNSIGNED;
}

// "id:" followed by a decimal number; anything else gives 0.
uint32_t ParseIdReference(const char *text)
{
    if (!text || strncmp(text, "id:", 3) != 0)
        return 0;
    return static_cast<uint32_t>(strtol(text + 3, nullptr, 10));
}

// A boolean attribute; absent leaves *value alone and gives false.
bool QueryBoolean(xmlTextReaderPtr reader, const char *name, bool *value)
{
    XmlText text(reader, name);
    if (!text.present())
        return false;
    *value = ParseBoolean(text.get());
    return true;
}

RC QueryString(StructureReader *context, const char *name, OwnedString *value, bool *found)
{
    bool present = false;
    RC rc = XmlReaderQueryAttribute(context->xml, context->factory, name, value->out(), &present);
    if (rc != 0)
        return FAIL(rc);
    if (found)
        *found = present && value->get();
    return 0;
}

// A length attribute: "remaining" LENGTH_REMAINING, "actual" LENGTH_ACTUAL, a
// whole number, else 0 with the text (an expression).
RC QueryLength(StructureReader *context, int64_t *number, OwnedString *text, LENGTH_UNIT *unit, bool *present)
{
    if (number)
        *number = 0;
    if (unit)
        *unit = LENGTH_UNIT_BYTES;
    *present = false;
    XmlText length(context->xml, "length");
    if (!length.present())
        return 0;
    *present = true;
    const char *s = length.get();
    if (strcmp(s, "actual") == 0) {
        if (number)
            *number = LENGTH_ACTUAL;
    } else if (strcmp(s, "remaining") == 0) {
        if (number)
            *number = LENGTH_REMAINING;
    } else {
        if (number) {
            char *end = nullptr;
            errno = 0;
            long long value = strtoll(s, &end, 0);
            *number = (end && end != s && *end == 0 && errno == 0) ? value : 0;
        }
        if (text) {
            RC rc = StringCreateFromUtf8String(text->out(), context->factory, s);
            if (rc != 0)
                return FAIL(rc);
        }
    }
    if (unit) {
        XmlText lengthUnit(context->xml, "lengthunit");
        if (lengthUnit.present() && strcmp(lengthUnit.get(), "bit") == 0)
            *unit = LENGTH_UNIT_BITS;
    }
    return 0;
}

// Six hexadecimal digits; anything else is traced and counts as absent.
bool ScanColor(const char *text, RGBCOLOR *color)
{
    unsigned red = 0, green = 0, blue = 0;
    // sscanf alone takes a sign or a space ("FFEE-D"): a component far out
    // of its range.
    bool digits = true;
    for (int i = 0; i < 6 && digits; i++)
        digits = isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (!digits || sscanf(text, "%02x%02x%02x", &red, &green, &blue) != 3) {
        TRACE_ERROR("Can't convert '%s' to an RGB color", text);
        return false;
    }
    color->red = static_cast<float>(red) / 255.0f;
    color->green = static_cast<float>(green) / 255.0f;
    color->blue = static_cast<float>(blue) / 255.0f;
    return true;
}

bool QueryColor(xmlTextReaderPtr reader, const char *name, RGBCOLOR *color)
{
    XmlText text(reader, name);
    return text.present() && ScanColor(text.get(), color);
}

// How values of an element are read: its value type and number type.
struct ValueForm {
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    bool isFloat = false;
};

ValueForm ElementValueForm(StructureElement *element)
{
    ValueForm form;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (!element || StructureElementQueryType(element, &kind) != 0)
        return form;
    SIGNED_TYPE signedType = SIGNED_TYPE_UNSIGNED;
    if (kind == ELEMENT_NUMBER) {
        StructureElementNumberQuerySigned(element, &signedType);
        // No type yet (its parent comes later): floats stay as read until
        // the element is settled.
        NUMBER_TYPE numberType = static_cast<NUMBER_TYPE>(0);
        StructureElementNumberQueryType(element, &numberType);
        form.isFloat = numberType != NUMBER_INTEGER;
    }
    form.type = StructureElementTypeToValueType(kind, signedType);
    // Script and grammar-reference elements have no value type of their own;
    // their fixed values are read as their start tags read fixedval, so that
    // those the writer gives as fixedvalue children read back.
    if (kind == ELEMENT_SCRIPT)
        form.type = VALUE_STRING;
    else if (kind == ELEMENT_GRAMMAR_REF)
        form.type = VALUE_NUMBER_SIGNED;
    return form;
}

// A value attribute's text as a value of the element's form.
RC ReadValueText(StructureReader *context, const char *text, const ValueForm &form, Value **out)
{
    RC rc = GrammarFileReadValue(text, form.type, context->factory, out);
    if (rc == 0)
        rc = GrammarFileNumberForm(*out, form.isFloat, form.type);
    if (rc != 0) {
        if (*out)
            ValueDestroy(*out);
        *out = nullptr;
        return FAIL(rc);
    }
    return 0;
}

// ---- Entries ----

void ReleaseEntry(Entry *entry)
{
    if (entry->structure && StructureDestroy(entry->structure) != 0)
        REPORT_DESTROY("Structure", "StructureDestroy");
    if (entry->element && StructureElementDestroy(entry->element) != 0)
        REPORT_DESTROY("StructureElement", "StructureElementDestroy");
    entry->structure = nullptr;
    entry->element = nullptr;
}

RC NewEntry(StructureReader *context, Entry **entry)
{
    try {
        context->entries.emplace_back();
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *entry = &context->entries.back();
    return 0;
}

// Finds the entry of an identifier (or, for structures, of a name) or makes
// one.  An identifier that names an object of the other kind gets a fresh
// entry of its own: an entry never stands for an object it does not hold.
RC LookupEntry(StructureReader *context, uint32_t id, const char *name, bool byName, bool isReference,
               bool wantStructure, Entry **out, bool *created)
{
    *out = nullptr;
    *created = false;
    Entry *entry = nullptr;
    if (id != 0)
        entry = context->byId.find(id);
    if (!entry && byName && name) {
        auto found = context->byName.find(name);
        if (found != context->byName.end())
            entry = found->second;
    }
    if (!entry) {
        RC rc = NewEntry(context, &entry);
        if (rc != 0)
            return rc;
        if (id != 0) {
            entry->id = id;
            try {
                context->byId.insert(id, entry);
            } catch (const std::bad_alloc &) {
                return FAIL(RC_OUT_OF_MEMORY);
            }
        }
        entry->defined = !isReference;
        *out = entry;
        *created = true;
        return 0;
    }
    bool otherKind = wantStructure ? (!entry->structure && entry->element) : (!entry->element && entry->structure);
    if (otherKind) {
        Message(context, SEVERITY_ERROR, 0, true,
                "Identifier '%u' names both a structure and a structure element: a separate %s is made", id,
                wantStructure ? "structure" : "structure element");
    }
    if (otherKind || (!isReference && entry->defined)) {
        RC rc = NewEntry(context, &entry);
        if (rc != 0)
            return rc;
        // Found by no look-up: a reference that stays undefined is added to
        // the grammar (EndChecks) under the identifier it was referred to by.
        if (otherKind && isReference)
            entry->apartId = id;
        entry->defined = !isReference;
        *out = entry;
        *created = true;
        return 0;
    }
    if (!isReference)
        entry->defined = true;
    *out = entry;
    return 0;
}

RC IndexByName(StructureReader *context, Entry *entry)
{
    HSTRING name = nullptr;
    RC rc = StructureQueryName(entry->structure, &name);
    if (rc != 0)
        return FAIL(rc);
    if (!name)
        return 0;
    const char *text = Utf8(name);
    auto found = context->byName.find(text);
    if (found != context->byName.end() && found->second == entry)
        return 0;
    if (found != context->byName.end()) {
        Message(context, SEVERITY_ERROR, 0, true, "Base structure with name '%s' defined more than once", text);
        return 0;
    }
    try {
        context->byName[text] = entry;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

// Points everything the reading made so far at `to` instead of the placeholder
// `from`: the start, the elements' references (offsets and structure
// references), building blocks and parents still to be set.
RC Retarget(StructureReader *context, HSTRUCTURE from, HSTRUCTURE to)
{
    HSTRUCTURE start = nullptr;
    RC rc = GrammarQueryStartNode(context->grammar, &start);
    if (rc == 0 && start == from)
        rc = GrammarSetStartNode(context->grammar, to);
    for (auto &link : context->pendingParents)
        if (link.second == from)
            link.second = to;
    for (Entry &entry : context->entries) {
        if (rc != 0)
            break;
        if (entry.structure && entry.structure != from) {
            HSTRUCTURE block = nullptr;
            if (StructureQueryBuildingBlock(entry.structure, &block) == 0 && block == from)
                rc = StructureSetBuildingBlock(entry.structure, to);
        }
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        if (!entry.element || StructureElementQueryType(entry.element, &kind) != 0)
            continue;
        HSTRUCTURE referenced = nullptr;
        if (kind == ELEMENT_OFFSET && StructureElementOffsetQueryReferencedStructure(entry.element, &referenced) == 0 &&
            referenced == from)
            rc = StructureElementOffsetSetReferencedStructure(entry.element, to);
        else if (kind == ELEMENT_STRUCTURE_REF &&
                 StructureElementStructureRefQueryStructure(entry.element, &referenced) == 0 && referenced == from)
            rc = StructureElementStructureRefSetStructure(entry.element, to);
    }
    if (rc != 0)
        return FAIL(rc);
    return 0;
}

// A structure defined with an identifier and a name, both referred to before
// it came ("id:7" and its name): the two references made two placeholders.
// The one found by identifier is the structure; the one made for the name is
// folded into it.  Without an earlier reference by identifier, the structure
// found by name now answers to its identifier too.
RC JoinReferences(StructureReader *context, Entry *entry, uint32_t id, const char *name)
{
    if (name) {
        auto found = context->byName.find(name);
        if (found != context->byName.end() && found->second != entry && !found->second->defined &&
            found->second->structure) {
            Entry *other = found->second;
            RC rc = Retarget(context, other->structure, entry->structure);
            if (rc != 0)
                return rc;
            other->defined = true; // nothing of it is left to add to the grammar
            found->second = entry;
        }
    }
    if (id != 0 && entry->id == 0 && !context->byId.find(id)) {
        entry->id = id;
        try {
            context->byId.insert(id, entry);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    return 0;
}

RC StructureReaderFindOrCreateStructure(StructureReader *context, uint32_t id, HSTRING name, bool byName,
                                        bool isReference, const char *label, HSTRUCTURE *structure)
{
    *structure = nullptr;
    const char *nameText = name ? Utf8(name) : nullptr;
    // "id:" with a number refers by identifier; anything else after "id:" is
    // no identifier and stays a name, so that the structure it makes is found
    // (and added to the grammar) like any other referred to by name.
    if (isReference && id == 0 && nameText && strncmp(nameText, "id:", 3) == 0 && ParseIdReference(nameText) != 0) {
        id = ParseIdReference(nameText);
        name = nullptr;
        nameText = nullptr;
    }
    Entry *entry = nullptr;
    bool created = false;
    RC rc = LookupEntry(context, id, nameText, byName, isReference, true, &entry, &created);
    if (rc != 0)
        return FAIL(rc);
    if (created) {
        entry->label = label;
        rc = StructureCreate(&entry->structure, context->grammar);
        if (rc == 0 && isReference)
            rc = StructureSetIsPlaceholder(entry->structure, true);
        if (rc == 0 && name)
            rc = StructureSetName(entry->structure, name);
        if (rc == 0 && byName && name)
            rc = IndexByName(context, entry);
    } else if (!isReference) {
        rc = StructureSetIsPlaceholder(entry->structure, false);
        if (rc == 0 && byName)
            rc = JoinReferences(context, entry, id, nameText);
        HSTRING own = nullptr;
        if (rc == 0 && name && StructureQueryName(entry->structure, &own) == 0 && !own) {
            rc = StructureSetName(entry->structure, name);
            if (rc == 0 && byName)
                rc = IndexByName(context, entry);
        }
    }
    if (rc != 0)
        return FAIL(rc);
    *structure = entry->structure;
    return 0;
}

RC StructureReaderCreateElement(StructureReader *context, uint32_t id, HSTRING name, STRUCTURE_ELEMENT_TYPE kind,
                                bool isReference, const char *label, StructureElement **element)
{
    *element = nullptr;
    Entry *entry = nullptr;
    bool created = false;
    RC rc = LookupEntry(context, id, nullptr, false, isReference, false, &entry, &created);
    if (rc != 0)
        return FAIL(rc);
    if (created) {
        entry->label = label;
        rc = StructureElementCreate(&entry->element, kind, name, false);
    } else if (!isReference) {
        STRUCTURE_ELEMENT_TYPE current = ELEMENT_NONE;
        rc = StructureElementQueryType(entry->element, &current);
        if (rc == 0 && current != kind)
            rc = StructureElementSetType(entry->element, kind);
        if (rc == 0 && name)
            rc = StructureElementSetName(entry->element, name);
    }
    if (rc != 0)
        return FAIL(rc);
    *element = entry->element;
    return 0;
}

// An offset relative to an element the file never defined (an identifier
// that only another reference named) is relative to nothing: the element is
// in no structure, and a written file could not name it.
RC DropRelativeToMissingElements(StructureReader *context, const std::set<StructureElement *> &missing)
{
    for (StructureElement *offset : context->relativeOffsets) {
        StructureElement *target = nullptr;
        StructureElementOffsetQueryRelativeTo(offset, &target);
        RC rc = target && missing.count(target) ? StructureElementOffsetSetRelativeTo(offset, nullptr) : 0;
        if (rc != 0)
            return FAIL(rc);
    }
    return 0;
}

RC TakeComment(StructureReader *context, HSTRUCTURE structure, StructureElement *element)
{
    if (!context->comment)
        return 0;
    RC rc = structure ? StructureSetComment(structure, context->comment)
                      : StructureElementSetComment(element, context->comment);
    Release(&context->comment);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---- Start and end actions ----

RC RootStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    XmlText version(reader, "version");
    if (version.present())
        snprintf(context->version, sizeof context->version, "%s", version.get());
    return 0;
}

RC GrammarStartImpl(xmlTextReaderPtr reader, StructureReader *context)
{
    HGRAMMAR grammar = context->grammar;
    OwnedString text;
    bool found = false;
    RC rc = QueryString(context, "name", &text, &found);
    if (rc == 0 && found)
        rc = GrammarSetName(grammar, text.get());
    if (rc == 0)
        rc = QueryString(context, "start", &text, &found);
    if (rc == 0 && found) {
        HSTRUCTURE start = nullptr;
        rc = StructureReaderFindOrCreateStructure(context, 0, text.get(), true, true, "Start Structure", &start);
        if (rc == 0)
            rc = GrammarSetStartNode(grammar, start);
    }
    if (rc == 0)
        rc = QueryString(context, "author", &text, &found);
    if (rc == 0 && found)
        rc = GrammarSetAuthor(grammar, text.get());
    if (rc == 0)
        rc = QueryString(context, "email", &text, &found);
    if (rc == 0 && found)
        rc = GrammarSetEmail(grammar, text.get());
    bool complete = false;
    if (rc == 0 && QueryBoolean(reader, "complete", &complete))
        rc = GrammarSetComplete(grammar, complete);
    if (rc == 0)
        rc = QueryString(context, "fileextension", &text, &found);
    if (rc == 0 && found)
        rc = GrammarSetFileExtension(grammar, text.get());
    if (rc == 0)
        rc = QueryString(context, "uti", &text, &found);
    if (rc == 0 && found)
        rc = GrammarSetUTI(grammar, text.get());
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    RC rc = GrammarStartImpl(reader, context);
    context->headerRead = true;
    return rc;
}

RC NothingStart(xmlTextReaderPtr, StructureReader *, bool *) { return 0; }

RC NothingEnd(xmlTextReaderPtr, StructureReader *) { return 0; }

RC SetParentChecked(StructureReader *context, HSTRUCTURE structure, HSTRUCTURE parent, bool fill)
{
    RC rc = StructureSetParent(structure, parent, fill);
    if (rc == RC_INVALID_PARAMETER) {
        HSTRING name = nullptr;
        HSTRING parentName = nullptr;
        StructureQueryName(structure, &name);
        StructureQueryName(parent, &parentName);
        Message(context, SEVERITY_ERROR, 0, false,
                "Structure '%s' cannot extend '%s': its parents would run in a circle", Utf8(name), Utf8(parentName));
        return 0;
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Takes a structure's elements out of it, in order, a reference each.
RC DetachAll(HSTRUCTURE structure, std::vector<StructureElement *> *own)
{
    int32_t count = 0;
    RC rc = StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; rc == 0 && i < count; i++) {
        StructureElement *element = nullptr;
        StructureElement *held = nullptr;
        rc = StructureQueryElementByIndex(structure, i, &element);
        if (rc == 0)
            rc = StructureElementCreateReference(&held, element);
        if (rc == 0) {
            try {
                own->push_back(held);
            } catch (const std::bad_alloc &) {
                StructureElementDestroy(held);
                rc = RC_OUT_OF_MEMORY;
            }
        }
    }
    for (size_t i = 0; rc == 0 && i < own->size(); i++) {
        bool found = false;
        rc = StructureDetachElement(structure, (*own)[i], false, &found);
        if (rc == 0 && found)
            StructureElementDestroy((*own)[i]); // the list's reference
    }
    return rc;
}

RC DeriveInFileOrder(StructureReader *context, HSTRUCTURE structure);

// A nested structure named like a nested structure of its enclosing
// structure's parent derives from that one (its structure element from that
// one's element).  It takes the parent without the parent's elements: its own
// elements, read (or re-added) in the file's order, derive from theirs by
// name as a top-level structure's do, and the others are filled in at its
// end.  Filled in first, an own element named like one of them would come
// after it and be an element of its own.
RC DeriveNestedStructure(StructureReader *context, HSTRUCTURE structure, StructureElement *from)
{
    HSTRUCTURE parent = nullptr;
    HSTRUCTURE set = nullptr;
    StructureElement *own = nullptr;
    RC rc = StructureElementStructureQueryStructure(from, &parent);
    if (rc == 0 && parent)
        rc = SetParentChecked(context, structure, parent, false);
    if (rc == 0)
        rc = StructureQueryParent(structure, &set);
    if (rc == 0 && parent && set == parent)
        rc = StructureQueryStructureElement(structure, &own);
    // The parent is set already: the element's link fills nothing in.
    if (rc == 0 && own)
        rc = StructureElementSetParent(own, from);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// An own nested structure of a structure whose parent came later, once that
// parent is set: derived as the reading derives it with the parent first.
// Derived from the parent's nested structure of its name (a structure that
// names a parent of its own keeps it, as its "extends" was read after), else
// without a parent of its own taking the parent's first nested structure of
// its name as its parent, it has its own elements re-added in the file's
// order.
RC DeriveNestedInFileOrder(StructureReader *context, StructureElement *element, StructureElement *from,
                           HSTRUCTURE enclosingParent)
{
    HSTRUCTURE nested = nullptr;
    HSTRUCTURE current = nullptr;
    RC rc = StructureElementStructureQueryStructure(element, &nested);
    if (rc == 0 && nested)
        rc = StructureQueryParent(nested, &current);
    if (rc != 0 || !nested)
        return rc;
    if (from && !current) {
        rc = DeriveNestedStructure(context, nested, from);
    } else if (from) {
        rc = StructureElementSetParent(element, from);
    } else if (!current) {
        HSTRING name = nullptr;
        rc = StructureQueryName(nested, &name);
        HSTRUCTURE parent = name ? StructureReaderNestedStructureNamed(enclosingParent, name) : nullptr;
        if (rc == 0 && parent && parent != nested)
            rc = SetParentChecked(context, nested, parent, false);
    }
    HSTRUCTURE set = nullptr;
    if (rc == 0 && !current && StructureQueryParent(nested, &set) == 0 && set)
        rc = DeriveInFileOrder(context, nested);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The elements of a structure whose parent came later in the file, as they
// would be had the parent come first: each own element, in the file's order,
// derived from the parent's element of its name and kind when the walk of
// the parent's elements (which fills in those before it) reaches that one,
// and the parent's other elements at the end.  An own element named like a
// parent's element it comes after is another element, and takes a name of
// its own, as it does with the parent first.
RC DeriveInFileOrder(StructureReader *context, HSTRUCTURE structure)
{
    HSTRUCTURE parent = nullptr;
    std::vector<StructureElement *> own; // a reference each
    RC rc = StructureQueryParent(structure, &parent);
    if (rc == 0)
        rc = DetachAll(structure, &own);
    for (size_t i = 0; rc == 0 && i < own.size(); i++) {
        HSTRING name = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureElement *from = nullptr;
        rc = StructureElementQueryName(own[i], &name);
        if (rc == 0)
            rc = StructureElementQueryType(own[i], &kind);
        if (rc == 0 && name)
            rc = StructureFillDerivedElements(structure, name, kind, &from);
        if (rc == 0 && kind == ELEMENT_STRUCTURE)
            rc = DeriveNestedInFileOrder(context, own[i], from, parent);
        else if (rc == 0 && from)
            rc = StructureElementSetParent(own[i], from);
        if (rc == 0)
            rc = StructureAppendElement(structure, own[i], nullptr);
    }
    for (StructureElement *element : own)
        StructureElementDestroy(element);
    if (rc == 0)
        rc = StructureFillDerivedElements(structure, nullptr, ELEMENT_NONE, nullptr);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureAttributes(xmlTextReaderPtr reader, StructureReader *context, HSTRUCTURE structure)
{
    RC rc = 0;
    {
        XmlText text(reader, "signed");
        if (text.present())
            rc = StructureSetDefaultSigned(structure, ParseSigned(text.get()));
    }
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    if (rc == 0)
        StructureReaderQueryEndian(reader, &endian);
    if (rc == 0 && endian != ENDIAN_UNDEFINED)
        rc = StructureSetDefaultEndianness(structure, endian);
    if (rc == 0) {
        XmlText text(reader, "encoding");
        if (text.present()) {
            const char *canonical = nullptr;
            if (StringFactoryQueryStandardName(context->factory, &canonical, text.get()) != 0 || !canonical)
                canonical = text.get();
            rc = StructureSetDefaultEncoding(structure, canonical);
        }
    }
    OwnedString text;
    bool present = false;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    if (rc == 0)
        rc = QueryLength(context, nullptr, &text, &unit, &present);
    if (rc == 0 && present)
        rc = StructureSetLength(structure, 0, text.get(), unit);
    int32_t number = 0;
    if (rc == 0 && (StructureReaderQueryIntAttribute(reader, "lengthoffset", &number, &present), present))
        rc = StructureSetLengthOffset(structure, number);
    if (rc == 0 && (StructureReaderQueryIntAttribute(reader, "alignment", &number, &present), present))
        rc = StructureSetAlignment(structure, number);
    if (rc == 0) {
        XmlText repeat(reader, "repeat");
        if (repeat.present()) {
            StructureElement *element = nullptr;
            rc = StructureReaderCreateElement(context, ParseIdReference(repeat.get()), nullptr, ELEMENT_NUMBER, true,
                                              "Repeat count element", &element);
            if (rc == 0)
                rc = StructureSetRepeatCountElement(structure, element);
        }
    }
    if (rc == 0)
        rc = QueryString(context, "repeatmin", &text, &present);
    if (rc == 0 && present)
        rc = StructureSetRepeatMin(structure, 1, text.get());
    if (rc == 0)
        rc = QueryString(context, "repeatmax", &text, &present);
    if (rc == 0 && present)
        rc = StructureSetRepeatMax(structure, 1, text.get());
    if (rc == 0) {
        XmlText order(reader, "order");
        if (order.present()) {
            if (strcmp(order.get(), "fixed") == 0)
                rc = StructureSetOrder(structure, ORDER_FIXED);
            else if (strcmp(order.get(), "variable") == 0)
                rc = StructureSetOrder(structure, ORDER_VARIABLE);
        }
    }
    bool flag = false;
    if (rc == 0 && QueryBoolean(reader, "disabled", &flag))
        rc = StructureSetDisabled(structure, flag);
    if (rc == 0 && QueryBoolean(reader, "debug", &flag))
        rc = StructureSetDebug(structure, flag);
    if (rc == 0 && QueryBoolean(reader, "floating", &flag))
        rc = StructureSetFloating(structure, flag);
    RGBCOLOR color = {};
    if (rc == 0 && QueryColor(reader, "strokecolor", &color))
        rc = StructureSetStrokeColor(structure, &color);
    if (rc == 0 && QueryColor(reader, "fillcolor", &color))
        rc = StructureSetFillColor(structure, &color);
    if (rc == 0)
        rc = QueryString(context, "valueexpression", &text, &present);
    if (rc == 0 && present)
        rc = StructureSetValueExpression(structure, text.get());
    if (rc == 0)
        rc = QueryString(context, "consists-of", &text, &present);
    if (rc == 0 && present) {
        HSTRUCTURE block = nullptr;
        rc = StructureReaderFindOrCreateStructure(context, 0, text.get(), true, true, "Building Block Structure",
                                                  &block);
        if (rc == 0)
            rc = StructureSetBuildingBlock(structure, block);
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

bool ParentPending(StructureReader *context, HSTRUCTURE structure)
{
    for (const auto &link : context->pendingParents)
        if (link.first == structure)
            return true;
    return false;
}

RC StructureStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    int32_t id = 0;
    StructureReaderQueryIntAttribute(reader, "id", &id, nullptr);
    OwnedString name;
    bool found = false;
    RC rc = QueryString(context, "name", &name, &found);
    if (rc != 0)
        return rc;
    if (!found) {
        context->unnamedCount++;
        char text[32];
        snprintf(text, sizeof text, "Unnamed-%d", static_cast<int>(context->unnamedCount));
        rc = StringCreateFromUtf8String(name.out(), context->factory, text);
        if (rc != 0)
            return FAIL(rc);
    }
    const bool nested = !context->structures.empty();
    HSTRUCTURE structure = nullptr;
    rc = StructureReaderFindOrCreateStructure(context, static_cast<uint32_t>(id), name.get(), !nested, false,
                                              "Structure", &structure);
    if (rc != 0)
        return rc;
    HSTRUCTURE enclosing = nested ? context->structures.back() : nullptr;
    if (nested) {
        StructureElement *parentElement = nullptr;
        rc = StructureFillDerivedElements(enclosing, name.get(), ELEMENT_STRUCTURE, &parentElement);
        if (rc == 0 && parentElement)
            rc = DeriveNestedStructure(context, structure, parentElement);
        if (rc != 0)
            return FAIL(rc);
    }
    rc = StructureAttributes(reader, context, structure);
    if (rc != 0)
        return rc;
    OwnedString extends;
    rc = QueryString(context, "extends", &extends, &found);
    if (rc != 0)
        return rc;
    if (found) {
        HSTRUCTURE parent = nullptr;
        rc = StructureReaderFindOrCreateStructure(context, 0, extends.get(), true, true, "Parent Structure", &parent);
        if (rc != 0)
            return rc;
        bool placeholder = false;
        if (parent == structure) {
            HSTRING own = nullptr;
            StructureQueryName(structure, &own);
            Message(context, SEVERITY_ERROR, 0, true, "Structure defined as its own parent: '%s'", Utf8(own));
        } else if ((StructureQueryIsPlaceholder(parent, &placeholder) == 0 && placeholder) ||
                   ParentPending(context, parent)) {
            // Also a parent whose own parent comes later: it has not all its
            // elements yet.
            try {
                context->pendingParents.emplace_back(structure, parent);
            } catch (const std::bad_alloc &) {
                return FAIL(RC_OUT_OF_MEMORY);
            }
        } else {
            rc = SetParentChecked(context, structure, parent, false);
            if (rc != 0)
                return rc;
        }
    } else if (nested) {
        HSTRUCTURE enclosingParent = nullptr;
        rc = StructureQueryParent(enclosing, &enclosingParent);
        int32_t count = 0;
        if (rc == 0 && enclosingParent)
            rc = StructureQueryElementCount(enclosingParent, &count);
        for (int32_t i = 0; rc == 0 && i < count; ++i) {
            StructureElement *candidate = nullptr;
            HSTRING candidateName = nullptr;
            rc = StructureQueryElementByIndex(enclosingParent, i, &candidate);
            if (rc == 0)
                rc = StructureElementQueryName(candidate, &candidateName);
            if (rc != 0 || !candidateName || StringCompare(candidateName, name.get()) != 0)
                continue;
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            StructureElementQueryType(candidate, &kind);
            if (kind == ELEMENT_STRUCTURE) {
                HSTRUCTURE parent = nullptr;
                rc = StructureElementStructureQueryStructure(candidate, &parent);
                if (rc == 0 && parent && parent != structure)
                    rc = SetParentChecked(context, structure, parent, false);
            } else {
                Message(context, SEVERITY_FATAL, 0, true,
                        "Error setting parent for structure '%s': parent is no structure", Utf8(name.get()));
            }
            break;
        }
        if (rc != 0)
            return FAIL(rc);
    }
    rc = TakeComment(context, structure, nullptr);
    if (rc != 0)
        return rc;
    try {
        context->structures.push_back(structure);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

RC StructureEnd(xmlTextReaderPtr, StructureReader *context)
{
    if (context->structures.empty()) {
        Message(context, SEVERITY_FATAL, 0, true, "Error parsing grammar: structure stack is empty");
        return FAIL(RC_GRAMMAR_STRUCTURE);
    }
    HSTRUCTURE structure = context->structures.back();
    RC rc = StructureFillDerivedElements(structure, nullptr, ELEMENT_NONE, nullptr);
    if (rc != 0)
        return FAIL(rc);
    context->structures.pop_back();
    if (!context->structures.empty()) {
        StructureElement *own = nullptr;
        rc = StructureQueryStructureElement(structure, &own);
        if (rc == 0)
            rc = StructureAppendElement(context->structures.back(), own, nullptr);
    } else {
        bool floating = false;
        HSTRUCTURE parent = nullptr;
        rc = StructureQueryFloating(structure, &floating);
        if (rc == 0 && floating)
            rc = StructureQueryParent(structure, &parent);
        if (rc == 0 && parent)
            rc = StructureAddFloatingStructure(parent, structure);
        if (rc == 0)
            rc = GrammarAddNode(context->grammar, structure);
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Elements stand inside a structure and never inside another element.
RC CheckElementPlace(StructureReader *context, const char *kind)
{
    if (context->structures.empty()) {
        Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: element '%s' outside any structure", kind);
        return FAIL(RC_GRAMMAR_STRUCTURE);
    }
    if (context->element) {
        Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: element '%s' inside another element", kind);
        return FAIL(RC_GRAMMAR_STRUCTURE);
    }
    return 0;
}

// Creates the element of an element start tag and derives it from the
// same-named element of the enclosing structure's parent.
RC CreateCurrentElement(StructureReader *context, HSTRING name, STRUCTURE_ELEMENT_TYPE kind, StructureElement **element)
{
    int32_t id = 0;
    StructureReaderQueryIntAttribute(context->xml, "id", &id, nullptr);
    RC rc = StructureReaderCreateElement(context, static_cast<uint32_t>(id), name, kind, false, "Element", element);
    if (rc != 0)
        return rc;
    return 0;
}

// Whether an element of the innermost open structure may still derive from
// a parent's element once the parents that come later are set: its structure
// takes a parent later, or has none and is nested in one that does (it then
// derives from that one's parent's nested structure of its name).
bool DerivationPending(StructureReader *context)
{
    HSTRUCTURE innermost = context->structures.back();
    if (ParentPending(context, innermost))
        return true;
    HSTRUCTURE parent = nullptr;
    if (StructureQueryParent(innermost, &parent) != 0 || parent)
        return false;
    for (HSTRUCTURE open : context->structures)
        if (ParentPending(context, open))
            return true;
    return false;
}

RC DeriveElement(StructureReader *context, HSTRING name, STRUCTURE_ELEMENT_TYPE kind, StructureElement *element)
{
    StructureElement *parent = nullptr;
    HSTRUCTURE structure = context->structures.back();
    RC rc = StructureFillDerivedElements(structure, name, kind, &parent);
    if (rc == 0 && parent) {
        rc = StructureElementSetParent(element, parent);
    } else if (rc == 0 && DerivationPending(context)) {
        // A type the reader does not know is not set (see the number's
        // reading), so it is no type of the element's own either.
        int32_t type = 0;
        StructureReaderQueryNumberType(context->xml, &type);
        try {
            context->deferredDefaults.push_back({element, type != 0, XmlText(context->xml, "display").present(),
                                                 XmlText(context->xml, "follownullreference").present()});
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
    } else if (rc == 0) {
        rc = StructureElementApplyKindDefaults(element);
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The own number values of an element in the form it has once the grammar
// is complete: read before its parent, its structure or the structure
// enclosing that were known, they were read as their texts say.
RC GiveNumberValuesTheElementsForm(StructureElement *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    if (rc != 0 || kind != ELEMENT_NUMBER)
        return rc;
    const ValueForm form = ElementValueForm(element);
    std::vector<Value *> values;
    try {
        bool derived = true;
        Value *value = nullptr;
        if (StructureElementQueryMinValueDerived(element, &derived) == 0 && !derived &&
            StructureElementQueryMinValue(element, &value) == 0 && value)
            values.push_back(value);
        value = nullptr;
        if (StructureElementQueryMaxValueDerived(element, &derived) == 0 && !derived &&
            StructureElementQueryMaxValue(element, &value) == 0 && value)
            values.push_back(value);
        int32_t count = 0;
        if (StructureElementQueryFixedValuesDerived(element, &derived) == 0 && !derived)
            StructureElementQueryFixedValueCount(element, &count);
        for (int32_t i = 0; i < count; i++)
            if (StructureElementQueryFixedValueByIndex(element, i, &value) == 0 && value)
                values.push_back(value);
        // Masks are the element's own when its parent element has others.
        StructureElement *parent = nullptr;
        Mask *first = nullptr;
        Mask *parentFirst = nullptr;
        count = 0;
        StructureElementQueryParent(element, &parent);
        StructureElementNumberQueryMaskCount(element, &count);
        if (count > 0)
            StructureElementNumberQueryMaskByIndex(element, 0, &first);
        if (count > 0 && parent && StructureElementNumberQueryMaskByIndex(parent, 0, &parentFirst) != 0)
            parentFirst = nullptr;
        for (int32_t i = 0; first != parentFirst && i < count; i++) {
            Mask *mask = nullptr;
            uint32_t named = 0;
            if (StructureElementNumberQueryMaskByIndex(element, i, &mask) == 0)
                MaskQueryFixedValueCount(mask, &named);
            for (uint32_t j = 0; j < named; j++)
                if (MaskQueryFixedValueByIndex(mask, j, &value) == 0 && value)
                    values.push_back(value);
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    for (Value *value : values)
        if ((rc = GrammarFileNumberForm(value, form.isFloat, form.type)) != 0)
            return FAIL(rc);
    return 0;
}

// A deferred element that its structure's parent gave no element to derive
// from gets its kind's defaults now, except where the file said otherwise.
RC SettleDeferredElement(const DeferredDefaults &deferred)
{
    StructureElement *element = deferred.element;
    StructureElement *parent = nullptr;
    if (StructureElementQueryParent(element, &parent) == 0 && parent)
        return 0;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    LENGTH_DATA *own = nullptr;
    bool keepLength = rc == 0 && StructureElementQueryLengthData(element, false, &own) == 0 && own && own->setLocally;
    int64_t number = keepLength ? own->number : 0;
    int32_t unit = keepLength ? own->unit : 0;
    HSTRING text = nullptr;
    if (keepLength && own->text)
        rc = StringCreateReference(&text, own->text);
    NUMBER_TYPE numberType = NUMBER_INTEGER;
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    bool follow = true;
    STRING_LENGTH_TYPE stringType = STRING_LENGTH_FIXED;
    if (rc == 0 && kind == ELEMENT_NUMBER) {
        StructureElementNumberQueryType(element, &numberType);
        StructureElementNumberQueryDisplay(element, &display);
    } else if (rc == 0 && kind == ELEMENT_OFFSET) {
        StructureElementOffsetQueryDisplay(element, &display);
        StructureElementOffsetQueryFollowNullReference(element, &follow);
    } else if (rc == 0 && kind == ELEMENT_STRING) {
        StructureElementStringQueryType(element, &stringType);
    }
    if (rc == 0)
        rc = StructureElementApplyKindDefaults(element);
    if (rc == 0 && kind == ELEMENT_NUMBER && deferred.type)
        rc = StructureElementNumberSetType(element, numberType);
    if (rc == 0 && kind == ELEMENT_NUMBER && deferred.display)
        rc = StructureElementNumberSetDisplay(element, display);
    if (rc == 0 && kind == ELEMENT_OFFSET && deferred.display)
        rc = StructureElementOffsetSetDisplay(element, display);
    if (rc == 0 && kind == ELEMENT_OFFSET && deferred.follow)
        rc = StructureElementOffsetSetFollowNullReference(element, follow);
    if (rc == 0 && kind == ELEMENT_STRING && deferred.type)
        rc = StructureElementStringSetType(element, stringType);
    if (rc == 0 && keepLength)
        rc = StructureElementSetLength(element, number, text, unit);
    if (text)
        StringDestroy(text);
    if (rc != 0)
        return FAIL(rc);
    return 0;
}

RC ReadValueAttribute(StructureReader *context, const char *name, const ValueForm &form, Value **value)
{
    *value = nullptr;
    XmlText text(context->xml, name);
    if (!text.present())
        return 0;
    return ReadValueText(context, text.get(), form, value);
}

RC StructureReaderReadElementAttributes(StructureReader *context, const ValueForm &form, StructureElement *element)
{
    xmlTextReaderPtr reader = context->xml;
    OwnedString text;
    bool present = false;
    RC rc = QueryString(context, "repeatmin", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementSetRepeatMin(element, 1, text.get());
    if (rc == 0)
        rc = QueryString(context, "repeatmax", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementSetRepeatMax(element, 1, text.get());
    Value *value = nullptr;
    if (rc == 0)
        rc = ReadValueAttribute(context, "minval", form, &value);
    if (rc == 0 && value)
        rc = StructureElementSetMinValue(element, value);
    value = nullptr;
    if (rc == 0)
        rc = ReadValueAttribute(context, "maxval", form, &value);
    if (rc == 0 && value)
        rc = StructureElementSetMaxValue(element, value);
    value = nullptr;
    if (rc == 0) {
        XmlText fixed(reader, "fixedval");
        if (fixed.present() && form.type == 0) {
            // Kinds without a value type have no fixed values to compare with.
            HSTRING name = nullptr;
            StructureElementQueryName(element, &name);
            Message(context, SEVERITY_WARNING, 0, true, "Fixed value skipped: element '%s' has no value type",
                    Utf8(name));
        } else if (fixed.present()) {
            rc = ReadValueText(context, fixed.get(), form, &value);
            if (rc == 0)
                rc = StructureElementAddFixedValue(element, value);
            if (value)
                ValueDestroy(value);
        }
    }
    bool flag = false;
    if (rc == 0 && QueryBoolean(reader, "mustmatch", &flag))
        rc = StructureElementSetMustMatch(element, flag);
    if (rc == 0 && QueryBoolean(reader, "disabled", &flag))
        rc = StructureElementSetDisabled(element, flag);
    if (rc == 0 && QueryBoolean(reader, "unused", &flag))
        rc = StructureElementSetUnused(element, flag);
    RGBCOLOR color = {};
    if (rc == 0 && QueryColor(reader, "strokecolor", &color))
        rc = StructureElementSetStrokeColor(element, &color);
    if (rc == 0 && QueryColor(reader, "fillcolor", &color))
        rc = StructureElementSetFillColor(element, &color);
    if (rc == 0)
        rc = TakeComment(context, nullptr, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ElementName(StructureReader *context, const char *kind, OwnedString *name, bool *found)
{
    RC rc = QueryString(context, "name", name, found);
    if (rc != 0)
        return rc;
    if (!*found) {
        if (strcmp(kind, "binary") == 0 || strcmp(kind, "custom") == 0 || strcmp(kind, "structref") == 0) {
            TRACE_ERROR("Missing name attribute for %s element", kind);
            return 0;
        }
        if (strcmp(kind, "number") == 0)
            TRACE_ERROR("Error getting name for number");
        else
            TRACE_ERROR("Error getting name for %s element", kind);
        Message(context, SEVERITY_ERROR, 0, true, "Missing attribute '%s' for element '%s'", "name", kind);
        return FAIL(RC_XML_READ);
    }
    return 0;
}

RC LengthOf(StructureReader *context, OwnedString *text, LENGTH_UNIT *unit, bool *present)
{
    return QueryLength(context, nullptr, text, unit, present);
}

// The result of setting an element's length from the file: a length the
// model refuses (a negative constant) is skipped with an error, as if the
// file had none, and the reading goes on.
RC CheckedLength(StructureReader *context, RC rc, HSTRING text, HSTRING name)
{
    if (rc != RC_OUT_OF_RANGE)
        return rc;
    Message(context, SEVERITY_ERROR, 0, true, "Length '%s' not allowed as size of element '%s': it is skipped",
            Utf8(text), Utf8(name));
    return 0;
}

// The shared start of every element kind: its place, its name, the element
// made (or found) for its identifier and, unless the kind reads attributes
// first, its derivation.  An element skipped for a missing name gives 0 and
// no element.
RC BeginElement(StructureReader *context, const char *kindName, STRUCTURE_ELEMENT_TYPE kind, bool derive,
                OwnedString *name, StructureElement **element)
{
    *element = nullptr;
    RC rc = CheckElementPlace(context, kindName);
    bool found = false;
    if (rc == 0)
        rc = ElementName(context, kindName, name, &found);
    if (rc != 0 || !found)
        return rc;
    StructureElement *made = nullptr;
    rc = CreateCurrentElement(context, name->get(), kind, &made);
    if (rc == 0 && kind == ELEMENT_STRING)
        rc = StructureElementStringSetStringFactory(made, context->factory);
    if (rc == 0 && derive)
        rc = DeriveElement(context, name->get(), kind, made);
    if (rc == 0)
        *element = made;
    return rc;
}

RC BinaryStart(xmlTextReaderPtr, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "binary", ELEMENT_BINARY, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    ValueForm form;
    form.type = VALUE_BINARY;
    rc = StructureReaderReadElementAttributes(context, form, element);
    OwnedString length;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool present = false;
    if (rc == 0)
        rc = LengthOf(context, &length, &unit, &present);
    if (rc == 0 && present)
        rc = CheckedLength(context, StructureElementBinarySetLength(element, 0, length.get(), unit), length.get(),
                           name.get());
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC CustomStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "custom", ELEMENT_CUSTOM, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    {
        XmlText script(reader, "script");
        uint32_t id = script.present() ? ParseIdReference(script.get()) : 0;
        if (id != 0) {
            HSCRIPT found_script = nullptr;
            if (GrammarQueryScriptByID(context->grammar, static_cast<int32_t>(id), &found_script) == 0 && found_script)
                rc = StructureElementCustomSetScript(element, found_script);
        }
    }
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, ValueForm(), element);
    OwnedString length;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool present = false;
    if (rc == 0)
        rc = LengthOf(context, &length, &unit, &present);
    if (rc == 0 && present)
        rc =
            CheckedLength(context, StructureElementSetLength(element, 0, length.get(), unit), length.get(), name.get());
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarRefStart(xmlTextReaderPtr, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "grammarref", ELEMENT_GRAMMAR_REF, false, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    OwnedString text;
    bool present = false;
    rc = QueryString(context, "filename", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementGrammarRefSetFileName(element, text.get());
    if (rc == 0)
        rc = QueryString(context, "uti", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementGrammarRefSetUTI(element, text.get());
    if (rc == 0)
        rc = QueryString(context, "fileextension", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementGrammarRefSetFileExtension(element, text.get());
    if (rc == 0)
        rc = DeriveElement(context, name.get(), ELEMENT_GRAMMAR_REF, element);
    ValueForm form;
    form.type = VALUE_NUMBER_SIGNED;
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, form, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

NUMBER_DISPLAY_TYPE ParseDisplay(const char *text, bool withExponent)
{
    if (strcmp(text, "octal") == 0)
        return NUMBER_DISPLAY_OCTAL;
    if (strcmp(text, "hex") == 0)
        return NUMBER_DISPLAY_HEX;
    if (strcmp(text, "binary") == 0)
        return NUMBER_DISPLAY_BINARY;
    if (withExponent && strcmp(text, "exponent") == 0)
        return NUMBER_DISPLAY_EXPONENT;
    return NUMBER_DISPLAY_DECIMAL;
}

RC NumberStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "number", ELEMENT_NUMBER, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    int32_t value = 0;
    StructureReaderQueryByteAlignment(reader, &value);
    if (value != 0)
        rc = StructureElementNumberSetByteAlignment(element, static_cast<BYTE_ALIGNMENT>(value));
    if (rc == 0) {
        StructureReaderQueryNumberType(reader, &value);
        if (value != 0)
            rc = StructureElementNumberSetType(element, static_cast<NUMBER_TYPE>(value));
    }
    if (rc == 0) {
        XmlText text(reader, "signed");
        if (text.present())
            rc = StructureElementNumberSetSigned(element, ParseSigned(text.get()));
    }
    OwnedString text;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool present = false;
    if (rc == 0)
        rc = LengthOf(context, &text, &unit, &present);
    if (rc == 0 && present)
        rc = CheckedLength(context, StructureElementNumberSetLength(element, 0, text.get(), unit), text.get(),
                           name.get());
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    if (rc == 0)
        StructureReaderQueryEndian(reader, &endian);
    if (rc == 0 && endian != ENDIAN_UNDEFINED)
        rc = StructureElementNumberSetEndianess(element, endian);
    if (rc == 0)
        rc = QueryString(context, "valueexpression", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementNumberSetValueExpression(element, text.get());
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, ElementValueForm(element), element);
    if (rc == 0) {
        XmlText display(reader, "display");
        if (display.present())
            rc = StructureElementNumberSetDisplay(element, ParseDisplay(display.get(), true));
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC OffsetStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "offset", ELEMENT_OFFSET, false, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    OwnedString text;
    bool present = false;
    rc = QueryString(context, "references", &text, &present);
    if (rc == 0) {
        HSTRUCTURE referenced = nullptr;
        rc = StructureReaderFindOrCreateStructure(context, 0, present ? text.get() : name.get(), true, true,
                                                  "Offset Structure Reference", &referenced);
        if (rc == 0)
            rc = StructureElementOffsetSetReferencedStructure(element, referenced);
    }
    if (rc == 0)
        rc = DeriveElement(context, name.get(), ELEMENT_OFFSET, element);
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    if (rc == 0)
        rc = LengthOf(context, &text, &unit, &present);
    if (rc == 0 && present)
        rc = CheckedLength(context, StructureElementOffsetSetLength(element, 0, text.get(), unit), text.get(),
                           name.get());
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    if (rc == 0)
        StructureReaderQueryEndian(reader, &endian);
    if (rc == 0 && endian != ENDIAN_UNDEFINED)
        rc = StructureElementOffsetSetEndianess(element, endian);
    if (rc == 0) {
        XmlText size(reader, "referenced-size");
        if (size.present()) {
            StructureElement *sizeElement = nullptr;
            rc = StructureReaderCreateElement(context, ParseIdReference(size.get()), nullptr, ELEMENT_NUMBER, true,
                                              "Referenced size element", &sizeElement);
            if (rc == 0)
                rc = StructureElementOffsetSetReferencedSizeElement(element, sizeElement);
        }
    }
    if (rc == 0) {
        XmlText relative(reader, "relative-to");
        if (relative.present() && strncmp(relative.get(), "id:", 3) == 0) {
            uint32_t id = ParseIdReference(relative.get());
            Entry *entry = id != 0 ? context->byId.find(id) : nullptr;
            StructureElement *target = nullptr;
            if (!entry) {
                Message(context, SEVERITY_ERROR, 0, true, "No element with unique ID '%d' found", static_cast<int>(id));
            } else if (entry->element) {
                target = entry->element;
            } else if (entry->structure) {
                rc = StructureQueryStructureElement(entry->structure, &target);
            }
            if (rc == 0 && target)
                rc = StructureElementOffsetSetRelativeTo(element, target);
            if (rc == 0 && target) {
                try {
                    context->relativeOffsets.push_back(element);
                } catch (const std::bad_alloc &) {
                    rc = FAIL(RC_OUT_OF_MEMORY);
                }
            }
        }
    }
    if (rc == 0)
        rc = QueryString(context, "additional", &text, &present);
    if (rc == 0 && present) {
        // The additional value's unit has an attribute of its own, so that an
        // offset with both in bits stays well-formed.
        XmlText additionalUnit(reader, "additionalunit");
        LENGTH_UNIT additional =
            additionalUnit.present() && strcmp(additionalUnit.get(), "bit") == 0 ? LENGTH_UNIT_BITS : LENGTH_UNIT_BYTES;
        rc = StructureElementOffsetSetAdditional(element, 0, text.get(), additional);
    }
    if (rc == 0) {
        XmlText display(reader, "display");
        if (display.present())
            rc = StructureElementOffsetSetDisplay(element, ParseDisplay(display.get(), false));
    }
    if (rc == 0)
        rc = QueryString(context, "valueexpression", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementOffsetSetValueExpression(element, text.get());
    bool follow = false;
    if (rc == 0 && QueryBoolean(reader, "follownullreference", &follow))
        rc = StructureElementOffsetSetFollowNullReference(element, follow);
    ValueForm form = ElementValueForm(element);
    form.type = VALUE_NUMBER_SIGNED;
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, form, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ScriptElementStart(xmlTextReaderPtr, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "scriptelement", ELEMENT_SCRIPT, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    ValueForm form;
    form.type = VALUE_STRING;
    rc = StructureReaderReadElementAttributes(context, form, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StringStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "string", ELEMENT_STRING, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    {
        XmlText type(reader, "type");
        if (type.present()) {
            const char *t = type.get();
            int32_t value = strcmp(t, "fixed-length") == 0           ? STRING_LENGTH_FIXED
                            : strcmp(t, "zero-terminated") == 0      ? STRING_LENGTH_ZERO_TERMINATED
                            : strcmp(t, "pascal") == 0               ? STRING_LENGTH_PASCAL
                            : strcmp(t, "delimiter-terminated") == 0 ? STRING_LENGTH_DELIMITER_TERMINATED
                                                                     : 0;
            if (value == 0) {
                // Read as it would be written: a string is fixed-length unless
                // it says otherwise.
                Message(context, SEVERITY_WARNING, 0, true, "Unknown string type '%s' of element '%s': fixed-length", t,
                        Utf8(name.get()));
                value = STRING_LENGTH_FIXED;
            }
            rc = StructureElementStringSetType(element, static_cast<STRING_LENGTH_TYPE>(value));
            if (rc == 0 && (value == STRING_LENGTH_FIXED || value == STRING_LENGTH_PASCAL)) {
                int64_t number = 0;
                OwnedString text;
                bool present = false;
                rc = QueryLength(context, &number, &text, nullptr, &present);
                if (rc == 0 && present)
                    rc = CheckedLength(context, StructureElementStringSetLength(element, number, text.get()),
                                       text.get(), name.get());
            } else if (rc == 0 && value == STRING_LENGTH_DELIMITER_TERMINATED) {
                XmlText delimiter(reader, "delimiter");
                if (delimiter.present()) {
                    std::vector<uint8_t> bytes;
                    rc = GrammarFileReadHexBytes(delimiter.get(), &bytes);
                    if (rc == 0)
                        rc = StructureElementStringSetDelimiter(element, bytes.data(), bytes.size());
                }
            }
        }
    }
    if (rc == 0) {
        XmlText encoding(reader, "encoding");
        if (encoding.present())
            rc = StructureElementStringSetEncoding(element, encoding.get());
    }
    ValueForm form;
    form.type = VALUE_STRING;
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, form, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ElementEnd(xmlTextReaderPtr, StructureReader *context)
{
    if (!context->element) {
        TRACE_ERROR("No element to end");
        return FAIL(RC_INVALID_PARAMETER);
    }
    StructureElement *element = context->element;
    context->element = nullptr;
    if (context->structures.empty())
        return FAIL(RC_GRAMMAR_STRUCTURE);
    RC rc = StructureAppendElement(context->structures.back(), element, nullptr);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructRefStart(xmlTextReaderPtr, StructureReader *context, bool *)
{
    context->structRef = nullptr;
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "structref", ELEMENT_STRUCTURE_REF, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    OwnedString text;
    bool present = false;
    if (rc == 0)
        rc = QueryString(context, "structure", &text, &present);
    if (rc == 0) {
        HSTRUCTURE referenced = nullptr;
        rc = StructureReaderFindOrCreateStructure(context, 0, present ? text.get() : name.get(), true, true,
                                                  "Structure Reference", &referenced);
        if (rc == 0)
            rc = StructureElementStructureRefSetStructure(element, referenced);
    }
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, ValueForm(), element);
    if (rc == 0)
        rc = StructureAppendElement(context->structures.back(), element, nullptr);
    if (rc == 0)
        context->structRef = element;
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC MaskStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    if (!context->element || context->mask) {
        Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: element '%s' outside a number element", "mask");
        return FAIL(RC_GRAMMAR_STRUCTURE);
    }
    RC rc = MaskCreate(&context->mask);
    if (rc != 0)
        return FAIL(rc);
    OwnedString name;
    bool present = false;
    rc = QueryString(context, "name", &name, &present);
    if (rc == 0 && present)
        rc = MaskSetName(context->mask, name.get());
    XmlText value(reader, "value");
    if (rc == 0 && value.present())
        rc = MaskSetValue(context->mask, strtoull(value.get(), nullptr, 0));
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC MaskEnd(xmlTextReaderPtr, StructureReader *context)
{
    Mask *mask = context->mask;
    context->mask = nullptr;
    if (!mask)
        return 0;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = 0;
    if (context->element)
        StructureElementQueryType(context->element, &kind);
    if (kind == ELEMENT_NUMBER) {
        rc = StructureElementNumberAddMask(context->element, mask);
        if (rc != 0)
            REPORT_RC(rc);
    } else {
        HSTRING name = nullptr;
        MaskQueryName(mask, &name);
        Message(context, SEVERITY_ERROR, 0, true, "Mask '%s' outside a number element is skipped", Utf8(name));
    }
    if (MaskDestroy(mask) != 0)
        REPORT_DESTROY("Mask", "MaskDestroy");
    return rc;
}

RC FixedValuesStart(xmlTextReaderPtr, StructureReader *context, bool *)
{
    if (!context->element)
        return 0;
    RC rc = StructureElementSetFixedValuesDerived(context->element, false);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC FixedValueStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    if (context->fixedValue) {
        Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: element '%s' inside another fixed value", "fixedvalue");
        return FAIL(RC_GRAMMAR_STRUCTURE);
    }
    if (!context->element) {
        TRACE_INFO("Fixed value outside an element dropped");
        return 0;
    }
    ValueForm form = ElementValueForm(context->element);
    if (form.type == 0) {
        HSTRING name = nullptr;
        StructureElementQueryName(context->element, &name);
        Message(context, SEVERITY_WARNING, 0, true, "Fixed value skipped: element '%s' has no value type", Utf8(name));
        return 0;
    }
    XmlText value(reader, "value");
    if (!value.present()) {
        Message(context, SEVERITY_ERROR, 0, true, "Missing attribute '%s' for element '%s'", "value", "fixedvalue");
        return 0;
    }
    RC rc = ReadValueText(context, value.get(), form, &context->fixedValue);
    if (rc != 0)
        return rc;
    OwnedString name;
    bool present = false;
    rc = QueryString(context, "name", &name, &present);
    if (rc == 0 && present)
        rc = ValueSetName(context->fixedValue, name.get());
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC FixedValueEnd(xmlTextReaderPtr, StructureReader *context)
{
    Value *value = context->fixedValue;
    context->fixedValue = nullptr;
    if (!value)
        return 0;
    int32_t enclosing = context->ids.empty() ? 0 : context->ids.back();
    RC rc = 0;
    bool taken = false;
    if (enclosing == ID_MASK || (enclosing == ID_FIXEDVALUES && context->mask)) {
        if (context->mask) {
            rc = MaskAddFixedValue(context->mask, value);
            taken = rc == 0;
        }
    } else if (enclosing == ID_NUMBER || enclosing == ID_BINARY || enclosing == ID_OFFSET || enclosing == ID_STRING ||
               enclosing == ID_FIXEDVALUES) {
        if (context->element)
            rc = StructureElementAddFixedValue(context->element, value);
    }
    if (!taken && ValueDestroy(value) != 0)
        REPORT_DESTROY("Value", "ValueDestroy");
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC DescriptionEnd(xmlTextReaderPtr, StructureReader *context)
{
    if (!context->descriptionFound) {
        TRACE_INFO("No description found in element text");
        return 0;
    }
    OwnedString owned;
    context->descriptionFound = false;
    RC rc = StringCreateFromUtf8String(owned.out(), context->factory, context->description.c_str());
    context->description.clear();
    if (rc != 0)
        return FAIL(rc);
    HSTRING text = owned.get();
    int32_t enclosing = context->ids.empty() ? 0 : context->ids.back();
    switch (enclosing) {
    case ID_STRUCTURE:
        if (!context->structures.empty())
            rc = StructureSetDescription(context->structures.back(), text);
        break;
    case ID_GRAMMAR:
        rc = GrammarSetDescription(context->grammar, text);
        break;
    case ID_GRAMMARREF:
    case ID_NUMBER:
    case ID_BINARY:
    case ID_OFFSET:
    case ID_SCRIPTELEMENT:
    case ID_STRING:
        if (context->element)
            rc = StructureElementSetDescription(context->element, text);
        break;
    case ID_FIXEDVALUE:
        if (context->fixedValue)
            rc = ValueSetDescription(context->fixedValue, text);
        break;
    case ID_MASK:
        if (context->mask)
            rc = MaskSetDescription(context->mask, text);
        break;
    default:
        TRACE_INFO("Description string not used");
        break;
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC PlaceScript(StructureReader *context, int32_t enclosing, Script *script)
{
    switch (enclosing) {
    case ID_NUMBER:
    case ID_BINARY:
    case ID_OFFSET:
    case ID_STRING:
        return context->element ? StructureElementSetScript(context->element, script) : 0;
    case ID_STRUCTREF:
        return context->structRef ? StructureElementSetScript(context->structRef, script) : 0;
    case ID_SCRIPTELEMENT:
        return context->element ? StructureElementScriptSetScript(context->element, script) : 0;
    case ID_SCRIPTS:
        return GrammarAddScript(context->grammar, script);
    default:
        return 0;
    }
}

RC ScriptStart(xmlTextReaderPtr reader, StructureReader *context, bool *doNotPush)
{
    Script *script = nullptr;
    RC rc = ScriptCreate(&script);
    if (rc != 0)
        return FAIL(rc);
    rc = ScriptReadFromXmlReader(script, reader, context->encoding, context->logSrc);
    int32_t enclosing = context->ids.empty() ? 0 : context->ids.back();
    if (rc == 0)
        rc = PlaceScript(context, enclosing, script);
    if (ScriptDestroy(script) != 0)
        REPORT_DESTROY("Script", "ScriptDestroy");
    if (rc != 0)
        return FAIL(rc);
    // The script reader consumed the whole element, end tag included.
    *doNotPush = true;
    return 0;
}

RC ScriptEnd(xmlTextReaderPtr, StructureReader *context)
{
    Script *script = context->script;
    context->script = nullptr;
    if (!script)
        return 0;
    int32_t enclosing = context->ids.empty() ? 0 : context->ids.back();
    RC rc = PlaceScript(context, enclosing, script);
    ScriptDestroy(script);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

struct ElementRow {
    const char *name;
    StartAction start;
    EndAction end;
    int32_t id;
};

const ElementRow kRows[] = {
    {"tgrm", RootStart, nullptr, ID_TGRM},
    {"grammar", GrammarStart, NothingEnd, ID_GRAMMAR},
    {"structures", NothingStart, nullptr, ID_STRUCTURES},
    {"structure", StructureStart, StructureEnd, ID_STRUCTURE},
    {"binary", BinaryStart, ElementEnd, ID_BINARY},
    {"custom", CustomStart, ElementEnd, ID_CUSTOM},
    {"grammarref", GrammarRefStart, ElementEnd, ID_GRAMMARREF},
    {"number", NumberStart, ElementEnd, ID_NUMBER},
    {"offset", OffsetStart, ElementEnd, ID_OFFSET},
    {"scriptelement", ScriptElementStart, ElementEnd, ID_SCRIPTELEMENT},
    {"string", StringStart, ElementEnd, ID_STRING},
    {"mask", MaskStart, MaskEnd, ID_MASK},
    {"mask", NothingStart, nullptr, ID_MASK_UNUSED},
    {"structref", StructRefStart, nullptr, ID_STRUCTREF},
    {"fixedvalues", FixedValuesStart, nullptr, ID_FIXEDVALUES},
    {"fixedvalue", FixedValueStart, FixedValueEnd, ID_FIXEDVALUE},
    {"script", ScriptStart, ScriptEnd, ID_SCRIPT},
    {"scripts", nullptr, nullptr, ID_SCRIPTS},
    {"description", nullptr, DescriptionEnd, ID_DESCRIPTION},
};

const ElementRow *FindRow(const char *name)
{
    for (const ElementRow &row : kRows)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

} // namespace

static void StructureReaderXmlErrorCallback(void *data, xmlErrorPtr error)
{
    auto *context = static_cast<StructureReader *>(data);
    if (context)
        XmlReaderLogError(context->logSrc, context->xml, kCategory, error);
}

static void StructureReaderSchemaMessage(bool warning, const char *format, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    if (warning)
        TRACE_WARNING("%s", text);
    else
        TRACE_ERROR("%s", text);
}

static void StructureReaderSchemaError(void *, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    StructureReaderSchemaMessage(false, format, args);
    va_end(args);
}

static void StructureReaderSchemaWarning(void *, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    StructureReaderSchemaMessage(true, format, args);
    va_end(args);
}

static RC StructureReaderProcessNode(xmlTextReaderPtr reader, StructureReader *context)
{
    int type = xmlTextReaderNodeType(reader);
    switch (type) {
    case XML_READER_TYPE_ELEMENT: {
        const char *name = reinterpret_cast<const char *>(xmlTextReaderConstName(reader));
        if (!name)
            return 0;
        const ElementRow *row = FindRow(name);
        if (!row) {
            TRACE_INFO("Element '%s' start not processed", name);
            return 0;
        }
        bool doNotPush = false;
        if (row->start) {
            RC rc = row->start(reader, context, &doNotPush);
            if (rc != 0) {
                REPORT_RC(rc);
                TRACE_INFO("Element '%s' start not processed", name);
                return rc;
            }
        } else {
            TRACE_INFO("Element '%s' start not processed", name);
        }
        if (doNotPush)
            return 0;
        try {
            context->ids.push_back(row->id);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        if (xmlTextReaderIsEmptyElement(reader) == 1) {
            context->ids.pop_back();
            if (row->end) {
                RC rc = row->end(reader, context);
                if (rc != 0)
                    return FAIL(rc);
            }
        }
        return 0;
    }
    case XML_READER_TYPE_TEXT: {
        if (context->ids.empty()) {
            const xmlChar *value = xmlTextReaderConstValue(reader);
            TRACE_ERROR("Error in grammar reading: Unexpected text found!");
            Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                    "Error in grammar reading: Unexpected text found: '%s'",
                    value ? reinterpret_cast<const char *>(value) : "");
            return FAIL(RC_XML_READ);
        }
        if (context->ids.back() != ID_DESCRIPTION)
            return 0;
        // libxml2 hands out UTF-8 whatever the document's encoding.
        const xmlChar *text = xmlTextReaderConstValue(reader);
        try {
            context->description.append(text ? reinterpret_cast<const char *>(text) : "");
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        context->descriptionFound = true;
        return 0;
    }
    case XML_READER_TYPE_ENTITY_REFERENCE: {
        if (context->ids.empty() || context->ids.back() != ID_DESCRIPTION)
            return 0;
        context->descriptionFound = true;
        if (!XmlReaderAppendEntityText(reader, &context->description)) {
            const xmlChar *name = xmlTextReaderConstName(reader);
            Message(context, SEVERITY_WARNING, 0, true,
                    "Entity '%s' not expanded: it is external, undeclared or expands too far",
                    name ? reinterpret_cast<const char *>(name) : "");
        }
        return 0;
    }
    case XML_READER_TYPE_COMMENT: {
        const xmlChar *value = xmlTextReaderConstValue(reader);
        HSTRING string = nullptr;
        RC rc =
            StringCreateFromUtf8String(&string, context->factory, value ? reinterpret_cast<const char *>(value) : "");
        if (rc != 0)
            return FAIL(rc);
        Release(&context->comment);
        context->comment = string;
        return 0;
    }
    case XML_READER_TYPE_DOCUMENT_TYPE: {
        const char *name = reinterpret_cast<const char *>(xmlTextReaderConstName(reader));
        if (!name)
            return FAIL(RC_NO_XML_DOCUMENT_TYPE);
        if (strcmp(name, "tgrm") == 0)
            return 0;
        Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: Wrong document type: '%s'", name);
        return FAIL(RC_WRONG_XML_DOCUMENT_TYPE);
    }
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        return 0;
    case XML_READER_TYPE_END_ELEMENT: {
        const char *name = reinterpret_cast<const char *>(xmlTextReaderConstName(reader));
        if (!name)
            return 0;
        const ElementRow *row = FindRow(name);
        if (!row) {
            TRACE_INFO("Element '%s' end not processed", name);
            return 0;
        }
        if (!context->ids.empty())
            context->ids.pop_back();
        if (!row->end) {
            TRACE_INFO("Element '%s' end not processed", name);
            return 0;
        }
        RC rc = row->end(reader, context);
        if (rc != 0) {
            REPORT_RC(rc);
            TRACE_INFO("Element '%s' end not processed", name);
        }
        return rc;
    }
    default:
        TRACE_INFO("Unprocessed parsing event: '%d'", type);
        return 0;
    }
}

// Whether the structure is the given one or nested in it at any depth.
static bool WithinStructure(HSTRUCTURE structure, HSTRUCTURE outer)
{
    for (int depth = 0; structure && depth < 4096; depth++) {
        if (structure == outer)
            return true;
        if (StructureQueryEnclosingStructure(structure, &structure) != 0)
            return false;
    }
    return false;
}

// Sets one parent link that waited for the end of the file, after every
// waiting link of the parent and of the structures nested in it or in the
// structure itself: the parent then has all its elements, and so have its
// nested structures, when they reach the structures that derive from them.
static RC SetPendingParent(StructureReader *context, size_t at, std::vector<int> &state)
{
    enum { kWaiting, kBusy, kDone };
    state[at] = kBusy;
    const HSTRUCTURE structure = context->pendingParents[at].first;
    const HSTRUCTURE parent = context->pendingParents[at].second;
    for (size_t other = 0; other < context->pendingParents.size(); other++) {
        const HSTRUCTURE waiting = context->pendingParents[other].first;
        // A busy link is a circle of parents: it is settled where it began.
        if (state[other] != kWaiting || !(WithinStructure(waiting, parent) || WithinStructure(waiting, structure)))
            continue;
        RC rc = SetPendingParent(context, other, state);
        if (rc != 0)
            return rc;
    }
    state[at] = kDone;
    RC rc = SetParentChecked(context, structure, parent, false);
    HSTRUCTURE set = nullptr;
    if (rc == 0 && StructureQueryParent(structure, &set) == 0 && set == parent)
        rc = DeriveInFileOrder(context, structure);
    return rc;
}

static RC SetPendingParents(StructureReader *context)
{
    try {
        std::vector<int> state(context->pendingParents.size(), 0);
        for (size_t at = 0; at < context->pendingParents.size(); at++) {
            RC rc = state[at] == 0 ? SetPendingParent(context, at, state) : 0;
            if (rc != 0)
                return rc;
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

// Every number of the structures, at any depth, its values' form.
static RC GiveNumberValuesTheirForm(HSTRUCTURE structure, int depth)
{
    int32_t count = 0;
    RC rc = depth > 4096 ? RC_SUCCESS : StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; rc == 0 && i < count; i++) {
        StructureElement *element = nullptr;
        HSTRUCTURE nested = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        rc = StructureQueryElementByIndex(structure, i, &element);
        if (rc == 0)
            rc = StructureElementQueryType(element, &kind);
        if (rc == 0 && kind == ELEMENT_NUMBER)
            rc = GiveNumberValuesTheElementsForm(element);
        else if (rc == 0 && kind == ELEMENT_STRUCTURE &&
                 StructureElementStructureQueryStructure(element, &nested) == 0 && nested)
            rc = GiveNumberValuesTheirForm(nested, depth + 1);
    }
    return rc;
}

static RC GiveNumberValuesTheirForm(HGRAMMAR grammar)
{
    int32_t count = 0;
    RC rc = GrammarQueryNodeCount(grammar, &count);
    for (int32_t i = 0; rc == 0 && i < count; i++) {
        HSTRUCTURE node = nullptr;
        rc = GrammarQueryNodeByIndex(grammar, i, &node);
        if (rc == 0)
            rc = GiveNumberValuesTheirForm(node, 0);
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

static RC EndChecks(StructureReader *context)
{
    RC result = 0;
    RC rc = 0;
    std::set<StructureElement *> missing; // referred to, never defined
    try {
        for (const Entry &entry : context->entries)
            if (!entry.defined && entry.element)
                missing.insert(entry.element);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    for (auto &item : context->byName) {
        Entry *entry = item.second;
        if (entry->defined || !entry->structure)
            continue;
        Message(context, SEVERITY_ERROR, 0, false, "Grammar inconsistency: Adding referenced structure '%s' to grammar",
                item.first.c_str());
        rc = StructureSetIsPlaceholder(entry->structure, false);
        if (rc == 0)
            rc = GrammarAddNode(context->grammar, entry->structure);
        if (rc != 0) {
            REPORT_RC(rc);
            result = rc;
            break;
        }
        entry->defined = true;
    }
    // The identifiers referred to and never defined, in ascending order, then
    // the references made apart from the entry of their identifier (one that
    // names a structure and an element both).
    std::vector<std::pair<uint32_t, Entry *>> undefined;
    try {
        context->byId.forEach([&undefined](uint32_t id, Entry *entry) {
            if (!entry->defined)
                undefined.emplace_back(id, entry);
        });
        for (Entry &entry : context->entries)
            if (!entry.defined && entry.apartId != 0)
                undefined.emplace_back(entry.apartId, &entry);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    for (auto &item : undefined) {
        Entry *entry = item.second;
        char text[32];
        snprintf(text, sizeof text, "ID: %d", static_cast<int>(item.first));
        HSTRING name = nullptr;
        rc = StringCreateFromUtf8String(&name, context->factory, text);
        if (rc == 0 && entry->structure) {
            rc = StructureSetName(entry->structure, name);
            Message(context, SEVERITY_ERROR, 0, false,
                    "Grammar inconsistency: Adding referenced structure with id '%d' to grammar",
                    static_cast<int>(item.first));
            if (rc == 0)
                rc = StructureSetIsPlaceholder(entry->structure, false);
            if (rc == 0)
                rc = GrammarAddNode(context->grammar, entry->structure);
        } else if (rc == 0 && entry->element) {
            rc = StructureElementSetName(entry->element, name);
            Message(context, SEVERITY_ERROR, 0, false,
                    "Grammar inconsistency: Referenced structure element '%s' with id '%d' doesn't exist", entry->label,
                    static_cast<int>(item.first));
        }
        if (name)
            StringDestroy(name);
        if (rc != 0) {
            REPORT_RC(rc);
            result = rc;
            break;
        }
        entry->defined = true;
    }
    if (result == 0)
        result = DropRelativeToMissingElements(context, missing);
    if (result == 0)
        result = SetPendingParents(context);
    for (const DeferredDefaults &deferred : context->deferredDefaults) {
        if (result != 0)
            break;
        result = SettleDeferredElement(deferred);
    }
    if (result == 0)
        result = GiveNumberValuesTheirForm(context->grammar);
    return result;
}

// The structures the grammar holds: its top-level structures and the
// structures embedded in them.
static void CollectHeld(HSTRUCTURE structure, std::set<HSTRUCTURE> &held)
{
    if (!structure || !held.insert(structure).second)
        return;
    int32_t count = 0;
    if (StructureQueryElementCount(structure, &count) != 0)
        return;
    for (int32_t i = 0; i < count; i++) {
        StructureElement *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        HSTRUCTURE inner = nullptr;
        if (StructureQueryElementByIndex(structure, i, &element) == 0 && element &&
            StructureElementQueryType(element, &kind) == 0 && kind == ELEMENT_STRUCTURE &&
            StructureElementStructureQueryStructure(element, &inner) == 0)
            CollectHeld(inner, held);
    }
}

// After a failed reading, structures still open or only referred to belong
// to no grammar; one that refers to itself (an offset named like its
// structure) would keep itself alive.  Their references are dropped first.
static void DropUnheldReferences(StructureReader *context)
{
    std::set<HSTRUCTURE> held;
    HSTRUCTURE root = nullptr;
    if (GrammarQueryRootNode(context->grammar, &root) == 0)
        CollectHeld(root, held);
    int32_t nodes = 0;
    GrammarQueryNodeCount(context->grammar, &nodes);
    for (int32_t i = 0; i < nodes; i++) {
        HSTRUCTURE node = nullptr;
        if (GrammarQueryNodeByIndex(context->grammar, i, &node) == 0)
            CollectHeld(node, held);
    }
    for (Entry &entry : context->entries)
        if (entry.structure && !held.count(entry.structure) && GrammarDropStructureReferences(entry.structure) != 0)
            REPORT_DESTROY("referenced structure", "GrammarDropStructureReferences");
}

static void Cleanup(StructureReader *context)
{
    for (Entry &entry : context->entries)
        ReleaseEntry(&entry);
    context->entries.clear();
    context->byId.clear();
    context->byName.clear();
    if (context->fixedValue)
        ValueDestroy(context->fixedValue);
    if (context->mask)
        MaskDestroy(context->mask);
    if (context->script)
        ScriptDestroy(context->script);
    context->fixedValue = nullptr;
    context->mask = nullptr;
    context->script = nullptr;
    context->description.clear();
    Release(&context->comment);
}

RC StructureReaderRead(struct _Grammar *grammar, char *version, struct _xmlTextReader *reader, const char *schemaPath,
                       struct _Log *log, bool skipSchema, bool headerOnly)
{
    if (!grammar || !reader) {
        if (reader)
            xmlFreeTextReader(reader);
        return FAIL(RC_INVALID_PARAMETER);
    }
    StructureReader context;
    context.grammar = grammar;
    context.xml = reader;
    RC rc = LogSrcCreate(&context.logSrc);
    if (rc == 0 && log)
        rc = LogAttachSrc(log, context.logSrc);
    if (rc == 0 && log)
        rc = GrammarSetLog(grammar, log);
    if (rc == 0)
        rc = GrammarQueryStringFactory(grammar, &context.factory);
    if (rc != 0) {
        REPORT_RC(rc);
        if (context.logSrc)
            LogSrcDestroy(context.logSrc);
        xmlFreeTextReader(reader);
        return rc;
    }
    if (!log) {
        // Without a caller's log the messages go nowhere.
        LogSrcDestroy(context.logSrc);
        context.logSrc = nullptr;
    }
    xmlTextReaderSetStructuredErrorHandler(reader, StructureReaderXmlErrorCallback, &context);

    xmlSchemaParserCtxtPtr schemaParser = nullptr;
    xmlSchemaPtr schema = nullptr;
    if (!skipSchema && schemaPath) {
        schemaParser = xmlSchemaNewParserCtxt(schemaPath);
        if (schemaParser) {
            xmlSchemaSetParserErrors(schemaParser, StructureReaderSchemaError, StructureReaderSchemaWarning, nullptr);
            xmlSchemaSetParserStructuredErrors(schemaParser, StructureReaderXmlErrorCallback, &context);
            schema = xmlSchemaParse(schemaParser);
            if (schema && xmlTextReaderSetSchema(reader, schema) < 0)
                rc = FAIL(RC_XML_SET_SCHEMA);
        }
    }

    int result = 0;
    if (rc == 0) {
        result = xmlTextReaderRead(reader);
        const xmlChar *encoding = xmlTextReaderConstEncoding(reader);
        snprintf(context.encoding, sizeof context.encoding, "%s",
                 encoding ? reinterpret_cast<const char *>(encoding) : "UTF-8");
        while (result == 1) {
            rc = StructureReaderProcessNode(reader, &context);
            if (rc != 0) {
                REPORT_RC(rc);
                break;
            }
            if (headerOnly && context.headerRead)
                break;
            result = xmlTextReaderRead(reader);
        }
    }
    if (rc == 0 && !headerOnly) {
        if (result < 0) {
            rc = FAIL(RC_XML_READ);
        } else {
            rc = EndChecks(&context);
            if (rc == 0 && version)
                memcpy(version, context.version, sizeof context.version);
        }
    }
    if (rc != 0)
        DropUnheldReferences(&context);
    Cleanup(&context);
    // The reader's callbacks point at this frame: detach them before freeing.
    xmlTextReaderSetStructuredErrorHandler(reader, nullptr, nullptr);
    xmlFreeTextReader(reader);
    if (schema)
        xmlSchemaFree(schema);
    if (schemaParser)
        xmlSchemaFreeParserCtxt(schemaParser);
    if (context.logSrc && LogSrcDestroy(context.logSrc) != 0)
        REPORT_DESTROY("LogSrc", "LogSrcDestroy");
    return rc;
}

RC GrammarReadFromFile(struct _Grammar *grammar, char *version, struct _QorString *path, const char *schemaPath,
                       struct _Log *log, bool headerOnly)
{
    if (!grammar || !path)
        return FAIL(RC_INVALID_PARAMETER);
    const char *file = nullptr;
    RC rc = StringQueryUTF8String(path, &file);
    if (rc != 0 || !file) {
        if (rc == 0)
            rc = FAIL(RC_INVALID_PARAMETER);
        return rc;
    }
    // No network, no external DTD, no entity substitution.
    xmlTextReaderPtr reader = xmlReaderForFile(file, nullptr, XML_PARSE_NONET);
    if (!reader) {
        TRACE_ERROR("testXmlwriterFilename: Error creating the xml reader for URI '%s'", file);
        return FAIL(RC_XML_READ);
    }
    rc = StructureReaderRead(grammar, version, reader, schemaPath, log, false, headerOnly);
    if (rc != 0)
        return FAIL(rc);
    rc = GrammarSetFilePath(grammar, path);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarReadFromStream(struct _Grammar *grammar, char *version, struct _Gio *stream, const char *schemaPath,
                         struct _Log *log)
{
    if (!grammar || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    xmlTextReaderPtr reader =
        xmlReaderForIO(GioXmlReadCallback, GioXmlCloseCallback, stream, ".", nullptr, XML_PARSE_NONET);
    if (!reader) {
        TRACE_ERROR("xmlReaderForIO: Error creating the xml reader");
        return FAIL(RC_XML_READ);
    }
    RC rc = StructureReaderRead(grammar, version, reader, schemaPath, log, false, false);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

namespace {

struct Keyword {
    const char *text;
    int32_t value;
};

// The value of a keyword attribute; absent or unknown: 0.
template <size_t N> int32_t QueryKeyword(xmlTextReaderPtr reader, const char *name, const Keyword (&keywords)[N])
{
    XmlText text(reader, name);
    if (!text.present())
        return 0;
    for (const Keyword &keyword : keywords)
        if (strcmp(text.get(), keyword.text) == 0)
            return keyword.value;
    return 0;
}

} // namespace

RC StructureReaderQueryEndian(struct _xmlTextReader *reader, ENDIAN_TYPE *endian)
{
    static const Keyword keywords[] = {{"big", ENDIAN_BIG}, {"little", ENDIAN_LITTLE}, {"dynamic", ENDIAN_DYNAMIC}};
    if (!endian)
        return FAIL(RC_INVALID_PARAMETER);
    *endian = static_cast<ENDIAN_TYPE>(QueryKeyword(reader, "endian", keywords));
    return 0;
}

RC StructureReaderQueryByteAlignment(struct _xmlTextReader *reader, int32_t *alignment)
{
    static const Keyword keywords[] = {{"no", 1}, {"left", 2}, {"right", 3}};
    if (!alignment)
        return FAIL(RC_INVALID_PARAMETER);
    *alignment = QueryKeyword(reader, "bytealignment", keywords);
    return 0;
}

RC StructureReaderQueryNumberType(struct _xmlTextReader *reader, int32_t *type)
{
    static const Keyword keywords[] = {{"integer", NUMBER_INTEGER}, {"float", NUMBER_FLOAT}};
    if (!type)
        return FAIL(RC_INVALID_PARAMETER);
    *type = QueryKeyword(reader, "type", keywords);
    return 0;
}

RC StructureReaderParseColor(struct _xmlTextReader *reader, const char *name, RGBCOLOR *color, bool *present)
{
    if (!name || !color || !present)
        return FAIL(RC_INVALID_PARAMETER);
    *present = QueryColor(reader, name, color);
    return 0;
}

HSTRUCTURE StructureReaderNestedStructureNamed(HSTRUCTURE structure, HSTRING name)
{
    int32_t count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; ++i) {
        StructureElement *candidate = nullptr;
        HSTRING candidateName = nullptr;
        if (StructureQueryElementByIndex(structure, i, &candidate) != 0 ||
            StructureElementQueryName(candidate, &candidateName) != 0 || !candidateName ||
            StringCompare(candidateName, name) != 0)
            continue;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        HSTRUCTURE found = nullptr;
        if (StructureElementQueryType(candidate, &kind) == 0 && kind == ELEMENT_STRUCTURE)
            StructureElementStructureQueryStructure(candidate, &found);
        return found;
    }
    return nullptr;
}
