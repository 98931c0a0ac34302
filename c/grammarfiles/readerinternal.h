// The grammar reader's parts: the reading context that the element
// actions share, and the operations each part gives the others.  Internal to
// grammar files: the readers' public operations are in structurereader.h.
#ifndef TRELLAN_READERINTERNAL_H
#define TRELLAN_READERINTERNAL_H

#include "structurereader.h"

#include "element.h"
#include "log.h"
#include "mask.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "qoscript.h"
#include "structure.h"
#include "value.h"
#include "xmlutil.h"

#include <libxml/xmlreader.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace readerimpl {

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

// An element of a structure whose parent comes later in the file: whether it
// derives from the parent's element of its name is known only once the parent
// is set, after the last node.  Until then it has none of its kind's defaults
// (they would be its own, hiding what it inherits); what the file gave it is
// its own whichever way it is settled.
struct DeferredDefaults {
    StructureElement *element; // held by its entry
    // An offset without "references": it references the structure of its
    // name in the file (UTF-8) unless it derives from a parent offset, whose
    // target it inherits.
    bool referencesOwnName;
    std::string name;
};

struct StructureReader {
    HGRAMMAR grammar = nullptr;
    LogSrc *logSrc = nullptr;
    xmlTextReaderPtr xml = nullptr;
    char version[20] = {0};
    char encoding[20] = {0};
    bool headerRead = false;
    bool scriptRead = false; // a "script" element was met
    int32_t unnamedCount = 0;
    std::vector<HSTRUCTURE> structures;
    std::vector<int32_t> ids;
    std::vector<std::pair<HSTRUCTURE, HSTRUCTURE>> pendingParents;
    // The names the file gave elements that took another one in their
    // structure (UTF-8): by these they derive once a parent that comes later
    // is set.
    std::map<StructureElement *, std::string> fileNames;
    // The structures the file gives a parent ("extends"), whether or not
    // they could take it: none takes a parent by its name in place of it.
    std::set<HSTRUCTURE> extending;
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

typedef RC (*StartAction)(xmlTextReaderPtr reader, StructureReader *context, bool *doNotPush);
typedef RC (*EndAction)(xmlTextReaderPtr reader, StructureReader *context);

// How values of an element are read: its value type and number type.
struct ValueForm {
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    bool isFloat = false;
};

void Message(StructureReader *context, LOG_SEVERITY severity, int flags, bool positioned, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// Attribute forms (readerattributes.cpp).
LOG_POS Position(StructureReader *context);
const char *Utf8(HSTRING string);
void Release(HSTRING *string);
bool ParseBoolean(const char *text);
SIGNED_TYPE ParseSigned(const char *text);
uint32_t ParseIdReference(const char *text);
bool QueryBoolean(xmlTextReaderPtr reader, const char *name, bool *value);
RC QueryString(StructureReader *context, const char *name, OwnedString *value, bool *found);
RC QueryLength(StructureReader *context, int64_t *number, OwnedString *text, LENGTH_UNIT *unit, bool *present);
bool ScanColor(const char *text, RGBCOLOR *color);
bool QueryColor(xmlTextReaderPtr reader, const char *name, RGBCOLOR *color);
ValueForm ElementValueForm(StructureElement *element);
RC ReadValueText(StructureReader *context, const char *text, const ValueForm &form, Value **out);
RC TakeComment(StructureReader *context, HSTRUCTURE structure, StructureElement *element);
// *present whether the attribute is there; an empty one gives no value.
RC ReadValueAttribute(StructureReader *context, const char *name, const ValueForm &form, Value **value,
                      bool *present);
RC StructureReaderReadElementAttributes(StructureReader *context, const ValueForm &form, StructureElement *element);
RC ElementName(StructureReader *context, const char *kind, OwnedString *name, bool *found);
RC LengthOf(StructureReader *context, OwnedString *text, LENGTH_UNIT *unit, bool *present);
RC CheckedLength(StructureReader *context, RC rc, HSTRING text, HSTRING name);
NUMBER_DISPLAY_TYPE ParseDisplay(const char *text, bool withExponent);

// Identifiers and names (readerreferences.cpp).
void ReleaseEntry(Entry *entry);
RC NewEntry(StructureReader *context, Entry **entry);
RC LookupEntry(StructureReader *context, uint32_t id, const char *name, bool byName, bool isReference,
               bool wantStructure, Entry **out, bool *created);
RC IndexByName(StructureReader *context, Entry *entry);
RC Retarget(StructureReader *context, HSTRUCTURE from, HSTRUCTURE to);
RC JoinReferences(StructureReader *context, Entry *entry, uint32_t id, const char *name);
RC StructureReaderFindOrCreateStructure(StructureReader *context, uint32_t id, HSTRING name, bool byName,
                                        bool isReference, const char *label, HSTRUCTURE *structure);
RC StructureReaderCreateElement(StructureReader *context, uint32_t id, HSTRING name, STRUCTURE_ELEMENT_TYPE kind,
                                bool isReference, const char *label, StructureElement **element);

// After the last node (readerendchecks.cpp).
RC DropRelativeToMissingElements(StructureReader *context, const std::set<StructureElement *> &missing);
RC AddStructuresReferredByName(StructureReader *context);
RC EndChecks(StructureReader *context);
void CollectHeld(HSTRUCTURE structure, std::set<HSTRUCTURE> &held);
void DropUnheldReferences(StructureReader *context);

// The root, grammar and structure elements (readerstructures.cpp).
RC RootStart(xmlTextReaderPtr reader, StructureReader *context, bool *);
RC GrammarStartImpl(xmlTextReaderPtr reader, StructureReader *context);
RC GrammarStart(xmlTextReaderPtr reader, StructureReader *context, bool *);
RC NothingStart(xmlTextReaderPtr, StructureReader *, bool *);
RC NothingEnd(xmlTextReaderPtr, StructureReader *);
RC StructureAttributes(xmlTextReaderPtr reader, StructureReader *context, HSTRUCTURE structure);
bool ParentPending(StructureReader *context, HSTRUCTURE structure);
bool Unsettled(StructureReader *context, HSTRUCTURE structure);
RC StructureStart(xmlTextReaderPtr reader, StructureReader *context, bool *);
RC StructureEnd(xmlTextReaderPtr, StructureReader *context);

// Inheritance resolution (readerinheritance.cpp).
RC SetParentChecked(StructureReader *context, HSTRUCTURE structure, HSTRUCTURE parent, bool fill);
RC DetachAll(HSTRUCTURE structure, std::vector<StructureElement *> *own);
RC DeriveNestedStructure(StructureReader *context, HSTRUCTURE structure, StructureElement *from);
RC DeriveNestedInFileOrder(StructureReader *context, StructureElement *element, StructureElement *from,
                           HSTRUCTURE enclosingParent);
RC DeriveInFileOrder(StructureReader *context, HSTRUCTURE structure);
RC AppendAsRead(StructureReader *context, StructureElement *element);
HSTRING FileName(StructureReader *context, StructureElement *element, OwnedString *holder);
HSTRING FileName(StructureReader *context, HSTRUCTURE nested, OwnedString *holder);
bool DerivationPending(StructureReader *context);
RC DeriveElement(StructureReader *context, HSTRING name, STRUCTURE_ELEMENT_TYPE kind, StructureElement *element);
RC GiveNumberValuesTheElementsForm(StructureElement *element);
RC ReferenceOwnName(StructureReader *context, StructureElement *element, HSTRING name);
RC SettleDeferredElement(StructureReader *context, const DeferredDefaults &deferred);
bool WithinStructure(HSTRUCTURE structure, HSTRUCTURE outer);
bool Affects(HSTRUCTURE waiting, HSTRUCTURE structure);
RC GiveNumberValuesTheirForm(HSTRUCTURE structure, int depth);
RC GiveNumberValuesTheirForm(HGRAMMAR grammar);

// The parent links that waited for the end of the file (readerparents.cpp).
RC SetPendingParents(StructureReader *context);

// The element kinds (readerelements.cpp).
RC CheckElementPlace(StructureReader *context, const char *kind);
RC CreateCurrentElement(StructureReader *context, HSTRING name, STRUCTURE_ELEMENT_TYPE kind,
                        StructureElement **element);
RC BeginElement(StructureReader *context, const char *kindName, STRUCTURE_ELEMENT_TYPE kind, bool derive,
                OwnedString *name, StructureElement **element);
RC BinaryStart(xmlTextReaderPtr, StructureReader *context, bool *);
RC CustomStart(xmlTextReaderPtr reader, StructureReader *context, bool *);
RC GrammarRefStart(xmlTextReaderPtr, StructureReader *context, bool *);
RC NumberStart(xmlTextReaderPtr reader, StructureReader *context, bool *);
RC OffsetStart(xmlTextReaderPtr reader, StructureReader *context, bool *);
RC ScriptElementStart(xmlTextReaderPtr, StructureReader *context, bool *);
RC StringStart(xmlTextReaderPtr reader, StructureReader *context, bool *);
RC ElementEnd(xmlTextReaderPtr, StructureReader *context);
RC StructRefStart(xmlTextReaderPtr, StructureReader *context, bool *);
RC MaskStart(xmlTextReaderPtr reader, StructureReader *context, bool *);
RC MaskEnd(xmlTextReaderPtr, StructureReader *context);
RC FixedValuesStart(xmlTextReaderPtr, StructureReader *context, bool *);
RC FixedValueStart(xmlTextReaderPtr reader, StructureReader *context, bool *);
RC FixedValueEnd(xmlTextReaderPtr, StructureReader *context);
RC DescriptionEnd(xmlTextReaderPtr, StructureReader *context);
RC PlaceScript(StructureReader *context, int32_t enclosing, Script *script);
RC ScriptStart(xmlTextReaderPtr reader, StructureReader *context, bool *doNotPush);
RC ScriptEnd(xmlTextReaderPtr, StructureReader *context);

} // namespace readerimpl

#endif
