/*
 * Reads a catalogue of file formats from XML into a list of records, and holds the functions that
 * create, fill, query and destroy these records. The reader takes one node at a time and finds the
 * handlers for an element's start and end in a table; the handlers share one context with the open
 * format and at most one pending entry of each kind. An entry is made at its start tag and given
 * to the format at its end tag, and the format goes to the list in the same way. Each hand-over
 * clears the pointer in the context, so whatever is left there after the last node is unfinished
 * and gets freed. The list owns its formats, a format its entries and an entry its texts, so
 * destroying the list frees them all.
 */
#include "formatsreader.h"

#include "gio.h"
#include "gioxml.h"
#include "log.h"
#include "mem.h"
#include "qorstring.h"
#include "strtok.h"
#include "xmlbounded.h"
#include "xmlutil.h"

#include <libxml/xmlreader.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

const char kCategory[] = "FRM";
const int kMessageNumber = 2000;

// The ids go on the stack of open elements. Only ID_DESCRIPTION is ever compared with, to decide
// whether text is wanted.
enum ElementId {
    ID_FORMATS = 1,
    ID_FORMAT = 2,
    ID_NAME = 3,
    ID_TYPE = 4,
    ID_SPECIFICATION = 5,
    ID_GRAMMAR = 6,
    ID_DESCRIPTION = 7,
};

// The state shared by the handlers during one read. A format or entry pointer that is not null is
// owned by the context: a handler clears it only after the list or the format has accepted the
// object, and FreeUnfinished frees the rest. The list and the log source are released or handed on
// by FormatsReaderRead.
struct ReaderContext {
    xmlTextReaderPtr reader = nullptr;
    LogSrc *logSrc = nullptr;
    FormatsList *list = nullptr;
    Format *format = nullptr;
    FormatName *name = nullptr;
    FormatType *type = nullptr;
    FormatGrammar *grammar = nullptr;
    FormatSpecification *specification = nullptr;
    FormatDescription *description = nullptr;
    // The pieces of a description's text, joined as they come (none: no text).
    std::string descriptionText;
    // Tells a description without any text, whose field stays null, from one whose text came out
    // empty.
    bool descriptionFound = false;
    // The open elements, innermost last, but only those in kRows. An unknown element leaves no
    // mark, so text in an unknown element inside a description is taken as the description's.
    std::vector<int32_t> ids;
};

typedef RC (*Handler)(xmlTextReaderPtr reader, ReaderContext *context);

// How one element is handled. A null handler means that nothing is to be done for that tag.
struct ElementRow {
    const char *name;
    Handler start;
    Handler end;
    int32_t id;
};

// Accepts a field that is already null. The field is cleared even when the destroy fails, so a
// second call cannot release the string again.
RC ReleaseText(HSTRING *text)
{
    if (!*text)
        return 0;
    RC rc = StringDestroy(*text);
    if (rc != 0)
        REPORT_DESTROY("HSTRING", "StringDestroy");
    *text = nullptr;
    return rc;
}

RC QueryEntryCount(const GROW_ARRAY *entries, int32_t *count)
{
    if (!count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(entries->count);
    return 0;
}

// The entry stays owned by the array; the caller only borrows the pointer. With 3 entries the
// indexes 0 to 2 are valid, while -1 and 3 give RC_OUT_OF_RANGE. The negative test comes first,
// because the cast would turn -1 into a large number.
RC QueryEntryByIndex(const GROW_ARRAY *entries, int32_t index, void **entry)
{
    if (!entry)
        return FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || static_cast<uint32_t>(index) >= entries->count)
        return FAIL(RC_OUT_OF_RANGE);
    *entry = GROW_ARRAY_ITEM(entries, void *, index);
    return 0;
}

// The array stores the pointer itself, hence the address of the parameter. On success the array
// owns the entry; on failure it still belongs to the caller.
RC AppendEntry(GROW_ARRAY *entries, void *entry)
{
    RC rc = GrowArrayAppend(entries, &entry, 1);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Replaces a text field with a new reference to the given string.
RC SetText(HSTRING *field, HSTRING text)
{
    // The new reference is made before the old text is released. That way a failure leaves the
    // field as it was, and setting a field to the string it already holds works. A null text just
    // clears the field.
    HSTRING reference = nullptr;
    if (text) {
        RC rc = StringCreateReference(&reference, text);
        if (rc != 0)
            return FAIL(rc);
    }
    ReleaseText(field);
    *field = reference;
    return 0;
}

// A missing attribute leaves the field untouched and is no error. A found one replaces the field's
// text, and the field takes over the string without another reference.
RC QueryAttribute(xmlTextReaderPtr reader, const char *name, HSTRING *field)
{
    HSTRING text = nullptr;
    bool found = false;
    RC rc = XmlReaderQueryAttribute(reader, nullptr, name, &text, &found);
    if (rc != 0)
        return FAIL(rc);
    if (found && text) {
        ReleaseText(field);
        *field = text;
    }
    return 0;
}

RC NeedFormat(ReaderContext *context)
{
    // Entries outside every format have nowhere to go: refuse the document
    // instead of dropping them silently.
    if (!context->format)
        return FAIL(RC_INVALID_FORMAT);
    return 0;
}

RC FormatStart(xmlTextReaderPtr, ReaderContext *context)
{
    if (context->format) {
        // A format that never ended is kept rather than lost.
        RC rc = FormatsListAddFormat(context->list, context->format);
        if (rc != 0)
            return FAIL(rc);
        // The list owns the format now. The pointer is cleared before the next create, so a
        // failure there cannot leave a listed format to be freed a second time.
        context->format = nullptr;
    }
    RC rc = FormatCreate(&context->format);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Finding no open format is normal for formats inside each other: the start of the inner one has
// already put the outer one on the list, so the outer end tag has nothing left to add.
RC FormatEnd(xmlTextReaderPtr, ReaderContext *context)
{
    if (!context->format)
        return 0;
    RC rc = FormatsListAddFormat(context->list, context->format);
    if (rc != 0)
        return FAIL(rc);
    context->format = nullptr;
    return 0;
}

// Each step runs only if the ones before it worked, so the record is not touched without a format
// or after a failed create. A name still pending is used again rather than replaced, which keeps
// it from being lost.
RC NameStart(xmlTextReaderPtr reader, ReaderContext *context)
{
    RC rc = NeedFormat(context);
    if (rc == 0 && !context->name)
        rc = FormatNameCreate(&context->name);
    if (rc == 0)
        rc = QueryAttribute(reader, "long", &context->name->longName);
    if (rc == 0)
        rc = QueryAttribute(reader, "short", &context->name->shortName);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// If the format does not accept the name, the pointer stays in the context and FreeUnfinished
// frees the name. The end handlers of the other entries follow the same rule.
RC NameEnd(xmlTextReaderPtr, ReaderContext *context)
{
    if (!context->name || !context->format)
        return 0;
    RC rc = FormatAddName(context->format, context->name);
    if (rc != 0)
        return FAIL(rc);
    context->name = nullptr;
    return 0;
}

RC TypeStart(xmlTextReaderPtr reader, ReaderContext *context)
{
    RC rc = NeedFormat(context);
    if (rc == 0 && !context->type)
        rc = FormatTypeCreate(&context->type);
    if (rc == 0)
        rc = QueryAttribute(reader, "uti", &context->type->uti);
    if (rc == 0)
        rc = QueryAttribute(reader, "mimetype", &context->type->mimetype);
    // The attribute holds a whole list in one string, so it goes into a local first and is then
    // split into the type's array. The local is released on success and on failure alike.
    HSTRING extensions = nullptr;
    if (rc == 0)
        rc = QueryAttribute(reader, "extension", &extensions);
    if (rc == 0 && extensions)
        rc = FormatTypeAddExtensions(context->type, extensions);
    ReleaseText(&extensions);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC TypeEnd(xmlTextReaderPtr, ReaderContext *context)
{
    if (!context->type || !context->format)
        return 0;
    RC rc = FormatAddType(context->format, context->type);
    if (rc != 0)
        return FAIL(rc);
    context->type = nullptr;
    return 0;
}

// No attributes are read for a specification: the record keeps the empty fields it was created
// with.
RC SpecificationStart(xmlTextReaderPtr, ReaderContext *context)
{
    RC rc = NeedFormat(context);
    if (rc == 0 && !context->specification)
        rc = FormatSpecificationCreate(&context->specification);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC SpecificationEnd(xmlTextReaderPtr, ReaderContext *context)
{
    if (!context->specification || !context->format)
        return 0;
    RC rc = FormatAddSpecification(context->format, context->specification);
    if (rc != 0)
        return FAIL(rc);
    context->specification = nullptr;
    return 0;
}

// Works as NameStart does, with the two attributes of a grammar. Either may be missing, and its
// field then stays null.
RC GrammarStart(xmlTextReaderPtr reader, ReaderContext *context)
{
    RC rc = NeedFormat(context);
    if (rc == 0 && !context->grammar)
        rc = FormatGrammarCreate(&context->grammar);
    if (rc == 0)
        rc = QueryAttribute(reader, "url", &context->grammar->url);
    if (rc == 0)
        rc = QueryAttribute(reader, "applink", &context->grammar->applink);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarEnd(xmlTextReaderPtr, ReaderContext *context)
{
    if (!context->grammar || !context->format)
        return 0;
    RC rc = FormatAddGrammar(context->format, context->grammar);
    if (rc != 0)
        return FAIL(rc);
    context->grammar = nullptr;
    return 0;
}

// Only prepares the record and an empty buffer. The text arrives later as nodes of its own, which
// FormatsReaderProcessNode collects until the end tag.
RC DescriptionStart(xmlTextReaderPtr, ReaderContext *context)
{
    RC rc = NeedFormat(context);
    if (rc == 0 && !context->description)
        rc = FormatDescriptionCreate(&context->description);
    if (rc != 0)
        REPORT_RC(rc);
    context->descriptionText.clear();
    context->descriptionFound = false;
    return rc;
}

// Turns the collected pieces into one string, puts it into the record and hands the record to the
// format. The buffer is emptied on each path, so no text can run over into the next description.
RC DescriptionEnd(xmlTextReaderPtr, ReaderContext *context)
{
    if (!context->description || !context->format) {
        context->descriptionText.clear();
        return 0;
    }
    HSTRING text = nullptr;
    // Without any piece no string is made, and the field stays null.
    RC rc =
        context->descriptionFound ? StringCreateFromUtf8String(&text, nullptr, context->descriptionText.c_str()) : 0;
    context->descriptionText.clear();
    context->descriptionFound = false;
    if (rc != 0)
        return FAIL(rc);
    ReleaseText(&context->description->text);
    // The record owns the text from here on. If adding it to the format fails, both are freed
    // together with the pending description.
    context->description->text = text;
    rc = FormatAddDescription(context->format, context->description);
    if (rc != 0)
        return FAIL(rc);
    context->description = nullptr;
    return 0;
}

// One row for each known element. The root row has no handlers but still matters: its id goes on
// the stack, so stray text directly in the root is ignored, while text with no known element open
// is refused.
const ElementRow kRows[] = {
    {"formats", nullptr, nullptr, ID_FORMATS},
    {"format", FormatStart, FormatEnd, ID_FORMAT},
    {"name", NameStart, NameEnd, ID_NAME},
    {"type", TypeStart, TypeEnd, ID_TYPE},
    {"specification", SpecificationStart, SpecificationEnd, ID_SPECIFICATION},
    {"grammar", GrammarStart, GrammarEnd, ID_GRAMMAR},
    {"description", DescriptionStart, DescriptionEnd, ID_DESCRIPTION},
};

// The names are compared exactly, with upper and lower case distinct. Null means an unknown
// element, which the caller passes over without an error.
const ElementRow *FindRow(const char *name)
{
    for (const ElementRow &row : kRows)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

LOG_POS ReaderPosition(xmlTextReaderPtr reader)
{
    LOG_POS position = {};
    position.line = xmlTextReaderGetParserLineNumber(reader);
    position.column = xmlTextReaderGetParserColumnNumber(reader);
    return position;
}

// Frees what the end handlers did not hand over. Pending entries are not in the format's arrays
// yet, so they are freed one by one beside the format and nothing is freed twice. The list is left
// alone. Clearing the pointers makes a second call do nothing.
void FreeUnfinished(ReaderContext *context)
{
    if (context->name)
        FormatNameDestroyCallback(context->name);
    if (context->type)
        FormatTypeDestroyCallback(context->type);
    if (context->grammar)
        FormatGrammarDestroyCallback(context->grammar);
    if (context->specification)
        FormatSpecificationDestroyCallback(context->specification);
    if (context->description)
        FormatDescriptionDestroyCallback(context->description);
    if (context->format)
        FormatDestroy(context->format);
    context->descriptionText.clear();
    context->name = nullptr;
    context->type = nullptr;
    context->grammar = nullptr;
    context->specification = nullptr;
    context->description = nullptr;
    context->format = nullptr;
}

} // namespace

static void FormatsReaderXmlErrorCallback(void *data, xmlErrorPtr error);
static RC FormatsReaderProcessNode(xmlTextReaderPtr reader, ReaderContext *context);

// Only logs the parser's message. The failure itself reaches FormatsReaderRead through the result
// of the read.
static void FormatsReaderXmlErrorCallback(void *data, xmlErrorPtr error)
{
    auto *context = static_cast<ReaderContext *>(data);
    if (context)
        XmlReaderLogError(context->logSrc, context->reader, kCategory, error);
}

// Handles the node the reader stands on. Any code other than 0 ends the whole read, so unknown
// elements and nodes of no interest return 0. Known elements are pushed at their start and popped
// at their end, which tells the text cases where they are.
static RC FormatsReaderProcessNode(xmlTextReaderPtr reader, ReaderContext *context)
{
    int type = XmlReaderNodeType(reader);
    switch (type) {
    case XML_READER_TYPE_ELEMENT: {
        const char *name = reinterpret_cast<const char *>(XmlReaderName(reader));
        if (!name)
            return 0;
        const ElementRow *row = FindRow(name);
        if (!row) {
            TRACE_INFO("Element '%s' start not processed", name);
            return 0;
        }
        // The handler runs before the id is pushed, so a failed start leaves no entry on the
        // stack.
        if (row->start) {
            RC rc = row->start(reader, context);
            if (rc != 0) {
                REPORT_RC(rc);
                TRACE_INFO("Element '%s' start not processed", name);
                return rc;
            }
        }
        try {
            context->ids.push_back(row->id);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        // The reader reports no end node for an element such as <name long="x"/>, so its end is
        // handled here. Without this the id would stay on the stack and the entry would not reach
        // its format.
        if (XmlReaderIsEmptyElement(reader)) {
            context->ids.pop_back();
            if (row->end) {
                RC rc = row->end(reader, context);
                if (rc != 0)
                    return FAIL(rc);
            }
        }
        if (!row->start)
            TRACE_INFO("Element '%s' start not processed", name);
        return 0;
    }
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA: {
        // Text that comes while no known element is open means that this is not a formats
        // catalogue, and the read is given up.
        if (context->ids.empty()) {
            LOG_POS position = ReaderPosition(reader);
            LogSrcMessage(context->logSrc, 0, &position, kCategory, kMessageNumber, SEVERITY_ERROR,
                          "Invalid format of formats.xml file");
            TRACE_ERROR("Invalid format of formats.xml file");
            return FAIL(RC_INVALID_FORMAT);
        }
        // Text in any other element is dropped without a message.
        if (context->ids.back() != ID_DESCRIPTION)
            return 0;
        // Text and CDATA sections of one description, joined (in UTF-8,
        // whatever the document's encoding).
        const xmlChar *text = XmlReaderValue(reader);
        try {
            context->descriptionText.append(text ? reinterpret_cast<const char *>(text) : "");
            context->descriptionFound = true;
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        return 0;
    }
    case XML_READER_TYPE_ENTITY_REFERENCE: {
        if (context->ids.empty() || context->ids.back() != ID_DESCRIPTION)
            return 0;
        // Entities are not substituted by the reader, so they arrive as nodes and their text is
        // added here. The flag is set before the attempt: a description made only of an entity
        // that cannot be expanded gets a string instead of a null field. A failed expansion is
        // just a warning, and the read goes on.
        context->descriptionFound = true;
        if (!XmlReaderAppendEntityText(reader, &context->descriptionText)) {
            const xmlChar *name = XmlReaderName(reader);
            LOG_POS position = ReaderPosition(reader);
            LogSrcMessage(context->logSrc, 0, &position, kCategory, kMessageNumber, SEVERITY_WARNING,
                          "Entity '%s' not expanded: it is external, undeclared or expands too far",
                          name ? reinterpret_cast<const char *>(name) : "");
        }
        return 0;
    }
    // Significant whitespace adds nothing either, even inside a description.
    case XML_READER_TYPE_PROCESSING_INSTRUCTION:
    case XML_READER_TYPE_COMMENT:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        return 0;
    case XML_READER_TYPE_END_ELEMENT: {
        const char *name = reinterpret_cast<const char *>(XmlReaderName(reader));
        if (!name)
            return 0;
        const ElementRow *row = FindRow(name);
        // Only known elements were pushed, so only they are popped. Popping for an unknown one
        // inside a description would take the description's id, and the text after it would be
        // lost.
        if (row && !context->ids.empty())
            context->ids.pop_back();
        if (!row || !row->end) {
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

// Reads the whole catalogue through an already opened reader. Once the loop has begun, RC_XML_READ
// means that the list is destroyed and *list stays null. With any other code, also that of a
// failed handler, the caller gets the list with the formats read so far and has to destroy it.
// Failures before the loop give no list.
RC FormatsReaderRead(FormatsList **list, XmlBoundedReader *bounded, struct _Log *log)
{
    xmlTextReaderPtr reader = bounded ? bounded->reader() : nullptr;
    if (!list || !reader)
        return FAIL(RC_INVALID_PARAMETER);
    *list = nullptr;
    ReaderContext context;
    context.reader = reader;
    RC rc = FormatsListCreate(&context.list);
    if (rc != 0)
        return FAIL(rc);
    rc = LogSrcCreate(&context.logSrc);
    if (rc == 0 && log)
        rc = LogAttachSrc(log, context.logSrc);
    // The cleanup at the end is not reached from here, so what exists is undone at once. The log
    // source may be missing, if its creation was what failed, or present, if it could not be
    // attached.
    if (rc != 0) {
        REPORT_RC(rc);
        if (context.logSrc)
            LogSrcDestroy(context.logSrc);
        FormatsListDestroy(context.list);
        return rc;
    }
    // Set before the first read, so that errors at the very start of the document are logged too.
    bounded->setErrorHandler(FormatsReaderXmlErrorCallback, &context);
    int result = bounded->read();
    // A result of 1 means that a node is ready, 0 is the end of the document and a negative value
    // an error.
    while (result == 1) {
        rc = FormatsReaderProcessNode(reader, &context);
        if (rc != 0) {
            REPORT_RC(rc);
            break;
        }
        result = bounded->read();
    }
    // A refusal comes from the bounded reader itself and outranks a handler's code. It is logged
    // with its own position, and the result becomes RC_XML_READ, which discards the list.
    const std::string refusal = bounded->refusal();
    if (!refusal.empty()) {
        LOG_POS position = {};
        position.line = bounded->refusalLine();
        position.column = bounded->refusalColumn();
        LogSrcMessage(context.logSrc, 0, &position, kCategory, kMessageNumber, SEVERITY_ERROR,
                      "The formats catalogue cannot be read: %s", refusal.c_str());
        rc = FAIL(RC_XML_READ);
    } else if (rc == 0 && result < 0) {
        rc = FAIL(RC_XML_READ);
    }
    // The handler's context lives on this stack frame only.
    bounded->setErrorHandler(nullptr, nullptr);
    FreeUnfinished(&context);
    if (rc == RC_XML_READ) {
        FormatsListDestroy(context.list);
    } else {
        *list = context.list;
    }
    // A failure here is only reported; the result of the read stands.
    if (LogSrcDestroy(context.logSrc) != 0)
        REPORT_DESTROY("LogSrc", "LogSrcDestroy");
    return rc;
}

// Builds the reader on this stack frame, so it lasts only for the call. The output is cleared
// before the opening, and a stream that cannot be opened gives RC_XML_READ and no list.
RC FormatsListReadFromGio(FormatsList **list, struct _Gio *stream, struct _Log *log)
{
    if (!list || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    *list = nullptr;
    // No entity substitution, no DTD loading, no network; work bounded by the size.
    XmlBoundedReader reader(GioXmlReadCallback, stream, GioXmlCloseCallback);
    if (!reader.open(".")) {
        TRACE_ERROR("xmlReaderForIO: Error creating the xml reader");
        return FAIL(RC_XML_READ);
    }
    RC rc = FormatsReaderRead(list, &reader, log);
    if (rc != 0)
        REPORT_RC(rc);
    return rc;
}

// ---- The list ----

RC FormatsListCreate(FormatsList **list)
{
    if (!list)
        return FAIL(RC_INVALID_PARAMETER);
    auto *record = static_cast<FormatsList *>(MemAllocZeroed(sizeof(FormatsList)));
    if (!record)
        return FAIL(RC_OUT_OF_MEMORY);
    // The array holds pointers and destroys each format through the callback when it is emptied.
    GrowArrayInit(&record->formats, sizeof(Format *), FormatDestroyCallback);
    *list = record;
    return 0;
}

// The list is freed even when one of its formats could not be destroyed cleanly, so it may not be
// used again whatever the result.
RC FormatsListDestroy(FormatsList *list)
{
    if (!list)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = GrowArrayEmpty(&list->formats);
    if (rc != 0)
        REPORT_DESTROY("Format", "FormatDestroy");
    MemFree(list);
    return rc;
}

// After success the list owns the format and the caller must not destroy it. After a failure it
// still belongs to the caller, which is why FormatEnd clears its pointer only then.
RC FormatsListAddFormat(FormatsList *list, Format *format)
{
    if (!list || !format)
        return FAIL(RC_INVALID_PARAMETER);
    return AppendEntry(&list->formats, format);
}

RC FormatsListQueryFormatCount(FormatsList *list, int32_t *count)
{
    if (!list)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryCount(&list->formats, count);
}

RC FormatsListQueryFormatByIndex(FormatsList *list, int32_t index, Format **format)
{
    if (!list)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryByIndex(&list->formats, index, reinterpret_cast<void **>(format));
}

// Looks for the name among the long and short names and returns the first format in list order
// that has it. Finding nothing is no error: the result is 0 and *format is null, so the pointer
// has to be tested as well. The format found stays owned by the list.
RC FormatsListFindFormatByName(FormatsList *list, HSTRING name, Format **format)
{
    if (!list || !name || !format)
        return FAIL(RC_INVALID_PARAMETER);
    *format = nullptr;
    for (uint32_t i = 0; i < list->formats.count; ++i) {
        Format *candidate = GROW_ARRAY_ITEM(&list->formats, Format *, i);
        for (uint32_t j = 0; j < candidate->names.count; ++j) {
            FormatName *entry = GROW_ARRAY_ITEM(&candidate->names, FormatName *, j);
            if ((entry->longName && StringCompare(entry->longName, name) == 0) ||
                (entry->shortName && StringCompare(entry->shortName, name) == 0)) {
                *format = candidate;
                return 0;
            }
        }
    }
    return 0;
}

// Goes through the extensions of each type of each format. If several formats share an extension,
// the one added first wins.
RC FormatsListFindFormatByExtension(FormatsList *list, HSTRING extension, Format **format)
{
    if (!list || !extension || !format)
        return FAIL(RC_INVALID_PARAMETER);
    for (uint32_t i = 0; i < list->formats.count; ++i) {
        Format *candidate = GROW_ARRAY_ITEM(&list->formats, Format *, i);
        for (uint32_t j = 0; j < candidate->types.count; ++j) {
            FormatType *type = GROW_ARRAY_ITEM(&candidate->types, FormatType *, j);
            for (uint32_t k = 0; k < type->extensions.count; ++k) {
                if (StringCompare(GROW_ARRAY_ITEM(&type->extensions, HSTRING, k), extension) == 0) {
                    *format = candidate;
                    return 0;
                }
            }
        }
    }
    return 0;
}

// ---- Formats ----

RC FormatCreate(Format **format)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    auto *record = static_cast<Format *>(MemAllocZeroed(sizeof(Format)));
    if (!record)
        return FAIL(RC_OUT_OF_MEMORY);
    // Each array gets the destroy function of its own kind of entry, so emptying the five arrays
    // is all that FormatDestroy has to do before it frees the record.
    GrowArrayInit(&record->names, sizeof(void *), FormatNameDestroyCallback);
    GrowArrayInit(&record->types, sizeof(void *), FormatTypeDestroyCallback);
    GrowArrayInit(&record->grammars, sizeof(void *), FormatGrammarDestroyCallback);
    GrowArrayInit(&record->specifications, sizeof(void *), FormatSpecificationDestroyCallback);
    GrowArrayInit(&record->descriptions, sizeof(void *), FormatDescriptionDestroyCallback);
    *format = record;
    return 0;
}

// Empties all five arrays even if one reports a failure, and returns the first failure. The record
// is gone afterwards in either case.
RC FormatDestroy(Format *format)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = 0;
    GROW_ARRAY *lists[] = {&format->names, &format->types, &format->grammars, &format->specifications,
                           &format->descriptions};
    for (GROW_ARRAY *entries : lists) {
        RC emptied = GrowArrayEmpty(entries);
        if (emptied != 0 && rc == 0)
            rc = emptied;
    }
    MemFree(format);
    return rc;
}

RC FormatDestroyCallback(void *format) { return FormatDestroy(static_cast<Format *>(format)); }

// The format owns the name after success; on failure it remains the caller's. The same holds for
// the other add functions below.
RC FormatAddName(Format *format, FormatName *name)
{
    if (!format || !name)
        return FAIL(RC_INVALID_PARAMETER);
    return AppendEntry(&format->names, name);
}

RC FormatAddType(Format *format, FormatType *type)
{
    if (!format || !type)
        return FAIL(RC_INVALID_PARAMETER);
    return AppendEntry(&format->types, type);
}

RC FormatAddGrammar(Format *format, FormatGrammar *grammar)
{
    if (!format || !grammar)
        return FAIL(RC_INVALID_PARAMETER);
    return AppendEntry(&format->grammars, grammar);
}

RC FormatAddSpecification(Format *format, FormatSpecification *specification)
{
    if (!format || !specification)
        return FAIL(RC_INVALID_PARAMETER);
    return AppendEntry(&format->specifications, specification);
}

RC FormatAddDescription(Format *format, FormatDescription *description)
{
    if (!format || !description)
        return FAIL(RC_INVALID_PARAMETER);
    return AppendEntry(&format->descriptions, description);
}

RC FormatQueryNameCount(Format *format, int32_t *count)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryCount(&format->names, count);
}

// Gives a borrowed pointer that lasts as long as the format keeps the name. The indexes follow the
// order in which the names were added.
RC FormatQueryNameByIndex(Format *format, int32_t index, FormatName **name)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryByIndex(&format->names, index, reinterpret_cast<void **>(name));
}

RC FormatQueryTypeCount(Format *format, int32_t *count)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryCount(&format->types, count);
}

RC FormatQueryTypeByIndex(Format *format, int32_t index, FormatType **type)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryByIndex(&format->types, index, reinterpret_cast<void **>(type));
}

RC FormatQueryGrammarCount(Format *format, int32_t *count)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryCount(&format->grammars, count);
}

RC FormatQueryGrammarByIndex(Format *format, int32_t index, FormatGrammar **grammar)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryByIndex(&format->grammars, index, reinterpret_cast<void **>(grammar));
}

RC FormatQueryDescriptionCount(Format *format, int32_t *count)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryCount(&format->descriptions, count);
}

RC FormatQueryDescriptionByIndex(Format *format, int32_t index, FormatDescription **description)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryByIndex(&format->descriptions, index, reinterpret_cast<void **>(description));
}

// ---- Entries ----

template <typename T> static RC CreateEntry(T **entry)
{
    // The memory is zeroed, so the text fields start as null, which SetText and ReleaseText
    // accept. When memory runs out, *entry is null.
    if (!entry)
        return FAIL(RC_INVALID_PARAMETER);
    *entry = static_cast<T *>(MemAllocZeroed(sizeof(T)));
    if (!*entry)
        return FAIL(RC_OUT_OF_MEMORY);
    return 0;
}

// The two fields lie inside the entry, so they must be released before its memory is freed. The
// second is released even if the first fails, and the first failure is the one returned.
static RC DestroyTwoTexts(HSTRING *first, HSTRING *second, void *entry)
{
    RC rc = ReleaseText(first);
    RC other = ReleaseText(second);
    MemFree(entry);
    return rc != 0 ? rc : other;
}

RC FormatNameCreate(FormatName **name) { return CreateEntry(name); }

// The field gets a reference of its own, so the caller keeps and releases the string it passed.
// Null removes the name. The other text setters work the same way.
RC FormatNameSetLongName(FormatName *name, HSTRING longName)
{
    if (!name)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(&name->longName, longName);
}

// Gives the stored string without a new reference: the caller must not destroy it, and it lasts
// only until the field is set again or the record is destroyed. The pointer is null if there is no
// long name.
RC FormatNameQueryLongName(FormatName *name, HSTRING *longName)
{
    if (!name || !longName)
        return FAIL(RC_INVALID_PARAMETER);
    *longName = name->longName;
    return 0;
}

RC FormatNameSetShortName(FormatName *name, HSTRING shortName)
{
    if (!name)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(&name->shortName, shortName);
}

RC FormatNameQueryShortName(FormatName *name, HSTRING *shortName)
{
    if (!name || !shortName)
        return FAIL(RC_INVALID_PARAMETER);
    *shortName = name->shortName;
    return 0;
}

// Takes a void pointer because the format's array calls it for each name; FreeUnfinished uses it
// for a name that never got into a format.
RC FormatNameDestroyCallback(void *name)
{
    auto *entry = static_cast<FormatName *>(name);
    if (!entry)
        return FAIL(RC_INVALID_PARAMETER);
    return DestroyTwoTexts(&entry->longName, &entry->shortName, entry);
}

RC FormatGrammarCreate(FormatGrammar **grammar) { return CreateEntry(grammar); }

RC FormatGrammarSetUrl(FormatGrammar *grammar, HSTRING url)
{
    if (!grammar)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(&grammar->url, url);
}

RC FormatGrammarQueryUrl(FormatGrammar *grammar, HSTRING *url)
{
    if (!grammar || !url)
        return FAIL(RC_INVALID_PARAMETER);
    *url = grammar->url;
    return 0;
}

RC FormatGrammarSetApplink(FormatGrammar *grammar, HSTRING applink)
{
    if (!grammar)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(&grammar->applink, applink);
}

RC FormatGrammarQueryApplink(FormatGrammar *grammar, HSTRING *applink)
{
    if (!grammar || !applink)
        return FAIL(RC_INVALID_PARAMETER);
    *applink = grammar->applink;
    return 0;
}

RC FormatGrammarDestroyCallback(void *grammar)
{
    auto *entry = static_cast<FormatGrammar *>(grammar);
    if (!entry)
        return FAIL(RC_INVALID_PARAMETER);
    return DestroyTwoTexts(&entry->url, &entry->applink, entry);
}

RC FormatTypeCreate(FormatType **type)
{
    RC rc = CreateEntry(type);
    if (rc != 0)
        return rc;
    // Zeroed memory is not enough for the array: it needs its item size and the function that
    // destroys the strings before the first append, and also before FormatTypeDestroyCallback
    // empties it.
    GrowArrayInit(&(*type)->extensions, sizeof(HSTRING), StringDestroyCallback);
    return 0;
}

RC FormatTypeSetUTI(FormatType *type, HSTRING uti)
{
    if (!type)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(&type->uti, uti);
}

RC FormatTypeQueryUTI(FormatType *type, HSTRING *uti)
{
    if (!type || !uti)
        return FAIL(RC_INVALID_PARAMETER);
    *uti = type->uti;
    return 0;
}

RC FormatTypeSetMimeType(FormatType *type, HSTRING mimetype)
{
    if (!type)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(&type->mimetype, mimetype);
}

RC FormatTypeQueryMimeType(FormatType *type, HSTRING *mimetype)
{
    if (!type || !mimetype)
        return FAIL(RC_INVALID_PARAMETER);
    *mimetype = type->mimetype;
    return 0;
}

// Splits the list at spaces and commas and appends each part, so "jpg, jpeg" adds jpg and jpeg.
// The parts join those already present, and duplicates are not looked for. If a step fails, the
// extensions added before it stay.
RC FormatTypeAddExtensions(FormatType *type, HSTRING list)
{
    if (!type || !list)
        return FAIL(RC_INVALID_PARAMETER);
    Tokenizer *tokenizer = nullptr;
    RC rc = TokenizerCreate(&tokenizer, list, " ,");
    if (rc != 0)
        return FAIL(rc);
    for (;;) {
        HSTRING token = nullptr;
        rc = TokenizerQueryNextToken(tokenizer, &token);
        // A null token without an error is the end of the list.
        if (rc != 0 || !token)
            break;
        const char *text = nullptr;
        // Separators that follow each other, such as a comma and a space, may enclose an empty
        // token, which is no extension.
        if (StringQueryUTF8String(token, &text) == 0 && text && !*text)
            continue;
        // The array destroys its strings itself, so it gets a copy and not the tokenizer's token.
        HSTRING copy = nullptr;
        rc = StringCreateCopy(&copy, token);
        if (rc != 0)
            break;
        rc = GrowArrayAppend(&type->extensions, &copy, 1);
        if (rc != 0) {
            // The array has not taken the copy, so it must be destroyed here.
            StringDestroy(copy);
            break;
        }
    }
    if (rc != 0)
        REPORT_RC(rc);
    TokenizerDestroy(tokenizer);
    return rc;
}

RC FormatTypeQueryExtensionCount(FormatType *type, int32_t *count)
{
    if (!type)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryCount(&type->extensions, count);
}

// The array holds strings instead of records, but HSTRING is a pointer too, so the common lookup
// serves here as well. The string stays owned by the type.
RC FormatTypeQueryExtensionByIndex(FormatType *type, int32_t index, HSTRING *extension)
{
    if (!type)
        return FAIL(RC_INVALID_PARAMETER);
    return QueryEntryByIndex(&type->extensions, index, reinterpret_cast<void **>(extension));
}

RC FormatTypeDestroyCallback(void *type)
{
    auto *entry = static_cast<FormatType *>(type);
    if (!entry)
        return FAIL(RC_INVALID_PARAMETER);
    // The array lies inside the record, so it must be emptied before DestroyTwoTexts frees the
    // record. A failure here comes before one from the texts in the result.
    RC rc = GrowArrayEmpty(&entry->extensions);
    if (rc != 0)
        REPORT_DESTROY("HSTRING", "StringDestroy");
    RC texts = DestroyTwoTexts(&entry->mimetype, &entry->uti, entry);
    return rc != 0 ? rc : texts;
}

RC FormatSpecificationCreate(FormatSpecification **specification) { return CreateEntry(specification); }

// The reader fills neither of the two texts, and null fields are simply passed over.
RC FormatSpecificationDestroyCallback(void *specification)
{
    auto *entry = static_cast<FormatSpecification *>(specification);
    if (!entry)
        return FAIL(RC_INVALID_PARAMETER);
    return DestroyTwoTexts(&entry->first, &entry->second, entry);
}

RC FormatDescriptionCreate(FormatDescription **description) { return CreateEntry(description); }

// The text is null if the description had no content in the document. It is borrowed, like the
// other queried strings.
RC FormatDescriptionQueryText(FormatDescription *description, HSTRING *text)
{
    if (!description || !text)
        return FAIL(RC_INVALID_PARAMETER);
    *text = description->text;
    return 0;
}

RC FormatDescriptionDestroyCallback(void *description)
{
    auto *entry = static_cast<FormatDescription *>(description);
    if (!entry)
        return FAIL(RC_INVALID_PARAMETER);
    // The field has to be released while the record still exists. The record is freed whatever the
    // result.
    RC rc = ReleaseText(&entry->text);
    MemFree(entry);
    return rc;
}
