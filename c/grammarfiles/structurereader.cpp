// The grammar reader: the reading loop over libxml2's pull reader, its table of
// element actions and the entry points; the actions and what they share are
// in the reader*.cpp files beside it (readerinternal.h).
#include "readerinternal.h"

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
#include "fileopen.h"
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
#include "xmlbounded.h"
#include "xmlutil.h"

#include <fcntl.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlschemas.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

using namespace readerimpl;

namespace {

// Reads a grammar document through a pull parser and drives the element actions. Each node is
// matched by name to a table row, whose start or end action runs, while a stack of open element
// ids decides which text counts. StructureReaderRead owns the context of one reading and wraps the
// loop with logging, schema and limits, all undone before it returns. The file and stream entry
// points feed it; the file one also hashes the bytes parsed and records digest and identity in the
// grammar. A separate scan only tells whether a document holds a script.
struct ElementRow {
    const char *name;
    StartAction start;
    EndAction end;
    int32_t id;
};

// A null start or end means that there is nothing to do at that point, which is traced but is no
// error. The id is what goes on the context's stack while the element is open.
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

// Compares names exactly, case included, and returns the first match, so the order of rows matters
// when a name is listed twice. Null means an element that the reader does not know.
const ElementRow *FindRow(const char *name)
{
    for (const ElementRow &row : kRows)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

} // namespace

// Serves both the bounded reader and the schema parser, which hand back the context as data. That
// context lives on the stack of StructureReaderRead, so the reader's handler has to be taken off
// before that function returns.
static void StructureReaderXmlErrorCallback(void *data, xmlErrorPtr error)
{
    auto *context = static_cast<StructureReader *>(data);
    if (context)
        XmlReaderLogError(context->logSrc, context->xml, kCategory, error);
}

// Formats into a fixed buffer, so a message beyond 1023 characters is cut.
static void StructureReaderSchemaMessage(bool warning, const char *format, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    if (warning)
        TRACE_WARNING("%s", text);
    else
        TRACE_ERROR("%s", text);
}

// Has the variadic signature that libxml2 asks for and passes its arguments on as a va_list. The
// context pointer is unused, and the text goes to the trace rather than to the grammar's log.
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

// Handles the node the reader stands on. A nonzero return ends the reading; unknown elements and
// node types are only traced.
static RC StructureReaderProcessNode(xmlTextReaderPtr reader, StructureReader *context)
{
    int type = XmlReaderNodeType(reader);
    switch (type) {
    case XML_READER_TYPE_ELEMENT: {
        const char *name = reinterpret_cast<const char *>(XmlReaderName(reader));
        if (!name)
            return 0;
        const ElementRow *row = FindRow(name);
        // An unknown element pushes nothing on the stack, and its end pops nothing either, so the
        // ids stay matched.
        if (!row) {
            TRACE_INFO("Element '%s' start not processed", name);
            return 0;
        }
        // Once true it stays true for the whole reading. It is set before the start action, so a
        // script counts even if that action fails.
        context->scriptRead = context->scriptRead || row->id == ID_SCRIPT;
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
        // The start action can ask that its element leave no id on the stack; the handling of an
        // empty element below is then skipped too.
        if (doNotPush)
            return 0;
        try {
            context->ids.push_back(row->id);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        // The pull reader reports no end node for an element written as an empty tag, so its end
        // action has to run here. The id is popped first, as in the end case below, so that an end
        // action sees the same stack either way.
        if (XmlReaderIsEmptyElement(reader)) {
            context->ids.pop_back();
            if (row->end) {
                RC rc = row->end(reader, context);
                if (rc != 0)
                    return FAIL(rc);
            }
        }
        return 0;
    }
    // A CDATA section is text like any other; blanks are text of a
    // description and nothing elsewhere.
    case XML_READER_TYPE_WHITESPACE:
    // Blanks outside the known elements, such as line breaks around the root, are normal. Without
    // this return they would fall into the check that rejects text there.
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        if (context->ids.empty())
            return 0;
        // fall through
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA: {
        if (context->ids.empty()) {
            const xmlChar *value = XmlReaderValue(reader);
            TRACE_ERROR("Error in grammar reading: Unexpected text found!");
            Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                    "Error in grammar reading: Unexpected text found: '%s'",
                    value ? reinterpret_cast<const char *>(value) : "");
            return FAIL(RC_XML_READ);
        }
        // Only text directly inside a description is kept. It is appended, because one description
        // can arrive as several text, CDATA and entity nodes.
        if (context->ids.back() != ID_DESCRIPTION)
            return 0;
        // libxml2 hands out UTF-8 whatever the document's encoding.
        const xmlChar *text = XmlReaderValue(reader);
        try {
            context->description.append(text ? reinterpret_cast<const char *>(text) : "");
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        context->descriptionFound = true;
        return 0;
    }
    case XML_READER_TYPE_ENTITY_REFERENCE: {
        // descriptionFound is set even if the entity cannot be expanded: that costs a warning and
        // the entity's text, not the reading.
        if (context->ids.empty() || context->ids.back() != ID_DESCRIPTION)
            return 0;
        context->descriptionFound = true;
        if (!XmlReaderAppendEntityText(reader, &context->description)) {
            const xmlChar *name = XmlReaderName(reader);
            Message(context, SEVERITY_WARNING, 0, true,
                    "Entity '%s' not expanded: it is external, undeclared or expands too far",
                    name ? reinterpret_cast<const char *>(name) : "");
        }
        return 0;
    }
    case XML_READER_TYPE_COMMENT: {
        const xmlChar *value = XmlReaderValue(reader);
        HSTRING string = nullptr;
        RC rc =
            StringCreateFromUtf8String(&string, context->factory, value ? reinterpret_cast<const char *>(value) : "");
        if (rc != 0)
            return FAIL(rc);
        // Only the latest comment is kept. The new string is made before the old one is released,
        // so a failure leaves the context with a valid comment.
        Release(&context->comment);
        context->comment = string;
        return 0;
    }
    // The check applies only when the document declares a type; a document without the declaration
    // produces no such node.
    case XML_READER_TYPE_DOCUMENT_TYPE: {
        const char *name = reinterpret_cast<const char *>(XmlReaderName(reader));
        if (!name)
            return FAIL(RC_NO_XML_DOCUMENT_TYPE);
        if (strcmp(name, "tgrm") == 0)
            return 0;
        Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: Wrong document type: '%s'", name);
        return FAIL(RC_WRONG_XML_DOCUMENT_TYPE);
    }
    case XML_READER_TYPE_END_ELEMENT: {
        const char *name = reinterpret_cast<const char *>(XmlReaderName(reader));
        if (!name)
            return 0;
        const ElementRow *row = FindRow(name);
        if (!row) {
            TRACE_INFO("Element '%s' end not processed", name);
            return 0;
        }
        // The id goes before the end action runs, and it goes even when the row has no end action,
        // since the start pushed it all the same.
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

// Releases what the context still holds, including a value, mask or script left over when a
// reading stopped inside its element. The pointers are set to null so that nothing is destroyed
// twice.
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

namespace {

// Atomic because it is shared by all readings in the process, while each reading works with the
// value it loaded at its start.
std::atomic<int64_t> g_derivedBound{STRUCTURE_READER_MOST_DERIVED_ELEMENTS};

} // namespace

// Returns the bound that was in force, so a caller can put it back later. Zero or a negative
// number restores the default.
int64_t StructureReaderSetDerivedElementBound(int64_t bound)
{
    return g_derivedBound.exchange(bound > 0 ? bound : int64_t{STRUCTURE_READER_MOST_DERIVED_ELEMENTS});
}

// Expects a reader that is already open and leaves it to the caller. Whatever goes wrong once the
// loop has begun, control still reaches the clean-up at the end, so errors are kept in rc instead
// of being returned at once.
RC StructureReaderRead(struct _Grammar *grammar, char *version, XmlBoundedReader *bounded, const char *schemaPath,
                       struct _Log *log, bool skipSchema, bool headerOnly, bool *heldScripts)
{
    xmlTextReaderPtr reader = bounded ? bounded->reader() : nullptr;
    if (!grammar || !reader)
        return FAIL(RC_INVALID_PARAMETER);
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
    // Nothing points at the context yet, so the log source is the only thing to undo here.
    if (rc != 0) {
        REPORT_RC(rc);
        if (context.logSrc)
            LogSrcDestroy(context.logSrc);
        return rc;
    }
    // From here on a null logSrc means no log, and uses of it have to test for that.
    if (!log) {
        // Without a caller's log the messages go nowhere.
        LogSrcDestroy(context.logSrc);
        context.logSrc = nullptr;
    }
    // Set before the first read, so that errors at the very start of the document are reported
    // too.
    bounded->setErrorHandler(StructureReaderXmlErrorCallback, &context);

    xmlSchemaParserCtxtPtr schemaParser = nullptr;
    xmlSchemaPtr schema = nullptr;
    // The schema is optional: it is used only if the caller gave a path and did not ask to skip
    // it. The schema must outlive its use by the reader, which is why it is freed only at the end.
    if (!skipSchema && schemaPath) {
        schemaParser = xmlSchemaNewParserCtxt(schemaPath);
        if (schemaParser) {
            xmlSchemaSetParserErrors(schemaParser, StructureReaderSchemaError, StructureReaderSchemaWarning, nullptr);
            xmlSchemaSetParserStructuredErrors(schemaParser, StructureReaderXmlErrorCallback, &context);
            schema = xmlSchemaParse(schemaParser);
            if (schema && bounded->setSchema(schema) < 0)
                rc = FAIL(RC_XML_SET_SCHEMA);
        }
    }

    // Inheritance may make far more elements than the file holds; past the
    // bound, the fill that would make one more fails and ends the reading.
    const int64_t derivedBound = g_derivedBound.load();
    // The limit is set on the grammar because the elements are counted there, and it must be in
    // place before the first structure is filled.
    if (rc == 0)
        rc = GrammarSetDerivedElementLimit(grammar, derivedBound);
    int result = 0;
    if (rc == 0) {
        // The first read stands outside the loop because the encoding is asked for after it and
        // the actions may need it. An empty answer is taken as UTF-8.
        result = bounded->read();
        // The parser reads UTF-8 made of the document's encoding.
        snprintf(context.encoding, sizeof context.encoding, "%s",
                 bounded->encoding().empty() ? "UTF-8" : bounded->encoding().c_str());
        // A result of 1 means a node to process, 0 the end of the document and a negative number a
        // failure, which is judged after the loop.
        while (result == 1) {
            rc = StructureReaderProcessNode(reader, &context);
            if (rc != 0) {
                REPORT_RC(rc);
                break;
            }
            // Tested after the node was processed, so the grammar's attributes are in place when a
            // header-only reading stops.
            if (headerOnly && context.headerRead)
                break;
            result = bounded->read();
        }
    }
    // A refused document was cut short: that is what went wrong, whatever
    // its first part made of the reading.
    const std::string refusal = bounded->refusal();
    // The refusal is logged even if an action has failed already, but an earlier error code is
    // kept.
    if (!refusal.empty()) {
        LOG_POS position = {};
        position.line = bounded->refusalLine();
        position.column = bounded->refusalColumn();
        if (context.logSrc)
            LogSrcMessage(context.logSrc, LOG_FLAG_HIGHLIGHT, &position, kCategory, kMessageNumber, SEVERITY_ERROR,
                          "Error in grammar reading: %s", refusal.c_str());
        if (rc == 0)
            rc = FAIL(RC_XML_READ);
    } else if (rc == 0 && !headerOnly) {
        if (result < 0) {
            rc = FAIL(RC_XML_READ);
        } else {
            // Runs only on a document read to its end, because references and parent links may be
            // resolved by its last structure. A header-only reading skips it and leaves the
            // caller's version untouched.
            rc = EndChecks(&context);
            // Copies the whole field, so the caller's buffer must be at least as large as the
            // context's version array.
            if (rc == 0 && version)
                memcpy(version, context.version, sizeof context.version);
        }
    }
    // Asks the grammar itself, since the failure that came back through rc need not say that the
    // bound was the cause. The message names the bound loaded at the start, even if it has been
    // changed meanwhile.
    int64_t derived = 0;
    bool tooMany = false;
    if (GrammarQueryDerivedElements(grammar, &derived, &tooMany) == 0 && tooMany) {
        Message(&context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: more than %lld derived elements (the elements that structures take "
                "from the structures they extend)",
                static_cast<long long>(derivedBound));
        if (rc == 0)
            rc = FAIL(RC_OUT_OF_RANGE);
    }
    GrammarSetDerivedElementLimit(grammar, 0);
    // Has to come before Cleanup, which empties the context's entries.
    if (rc != 0)
        DropUnheldReferences(&context);
    // Reported on failure as well; the caller then learns whether a script was met before the
    // reading stopped.
    if (heldScripts)
        *heldScripts = context.scriptRead;
    Cleanup(&context);
    // The reader's callbacks point at this frame; the schema goes before the reader that uses it.
    bounded->setErrorHandler(nullptr, nullptr);
    bounded->setSchema(nullptr);
    if (schema)
        xmlSchemaFree(schema);
    if (schemaParser)
        xmlSchemaFreeParserCtxt(schemaParser);
    // The log source goes last, because messages may still be written to it during the steps
    // before.
    if (context.logSrc && LogSrcDestroy(context.logSrc) != 0)
        REPORT_DESTROY("LogSrc", "LogSrcDestroy");
    return rc;
}

namespace {

// The file as the parser takes it: every byte handed over goes into the
// SHA-256 as well, so the digest is that of the very bytes parsed.
struct HashedFile {
    // A negative descriptor means that no file is open, which the destructor relies on after a
    // failed open.
    int fd = -1;
    EVP_MD_CTX *sha256 = nullptr;

    ~HashedFile()
    {
        if (fd >= 0)
            close(fd);
        EVP_MD_CTX_free(sha256);
    }
    // Both members are assigned before either is tested. If one fails, the destructor still frees
    // the other, as freeing a null digest context does nothing.
    bool open(const char *path)
    {
        fd = FileOpen::open(path, O_RDONLY | O_CLOEXEC);
        sha256 = EVP_MD_CTX_new();
        return fd >= 0 && sha256 && EVP_DigestInit_ex(sha256, EVP_sha256(), nullptr) == 1;
    }
    // Bytes read, 0 at the end, -1 on a failure.
    int read(char *buffer, int length)
    {
        ssize_t got;
        // A read interrupted by a signal before it delivered anything is simply repeated; other
        // errors come back as -1.
        do
            got = ::read(fd, buffer, static_cast<size_t>(length));
        while (got < 0 && errno == EINTR);
        // Bytes that could not be hashed are reported as a failure, not handed to the parser, or
        // the digest would no longer match what was parsed.
        if (got > 0 && EVP_DigestUpdate(sha256, buffer, static_cast<size_t>(got)) != 1)
            return -1;
        return static_cast<int>(got);
    }
    // Takes in what the parser left unread (nothing after a document's end
    // but blanks and comments) and gives the digest in hexadecimal.
    bool finish(char hex[65])
    {
        char buffer[16384];
        // Calls the member function, not the system call, so the remaining bytes go into the
        // digest on their way through the buffer.
        int got;
        while ((got = read(buffer, sizeof buffer)) > 0) {
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // A read error would give the digest of only part of the file, so it fails here. The size
        // must be 32 because hex has room for 64 digits and the terminator.
        if (got < 0 || EVP_DigestFinal_ex(sha256, digest, &size) != 1 || size != 32)
            return false;
        // Each byte writes two digits and a terminator that the next byte overwrites. Byte 1 with
        // the value 0x0a puts 0a at positions 2 and 3; byte 31 fills 62 and 63 and leaves the
        // terminator at 64.
        for (unsigned int i = 0; i < size; ++i)
            snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        return true;
    }
};

// Adapts the member function to the plain callback the bounded reader takes, with the HashedFile
// passed as its context.
int HashedFileRead(void *context, char *buffer, int length)
{
    return static_cast<HashedFile *>(context)->read(buffer, length);
}

} // namespace

// Returns success only after contents, digest, identity and path have been set. A header-only
// reading sets the path but leaves digest and identity cleared, as it has not seen the whole file.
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
    // Until this reading has ended whole, the grammar holds no contents of a file.
    rc = GrammarSetFileDigest(grammar, nullptr, false);
    if (rc == 0)
        rc = GrammarSetFileIdentity(grammar, 0, 0, false);
    if (rc != 0)
        return FAIL(rc);
    // Declared before the reader, so it is destroyed after it and the descriptor and digest
    // outlast the parser that reads through them.
    HashedFile hashed;
    // The file is closed by its owner, once the rest of it is hashed.
    XmlBoundedReader reader(HashedFileRead, &hashed, nullptr, schemaPath != nullptr);
    // The file has to be open first, because the reader's bytes come from it; the short circuit
    // keeps the reader from being opened on a bad descriptor.
    if (!hashed.open(file) || !reader.open(file)) {
        TRACE_ERROR("testXmlwriterFilename: Error creating the xml reader for URI '%s'", file);
        return FAIL(RC_XML_READ);
    }
    bool heldScripts = false;
    rc = StructureReaderRead(grammar, version, &reader, schemaPath, log, false, headerOnly, &heldScripts);
    if (rc != 0)
        return FAIL(rc);
    char digest[65] = {0};
    // The parser may stop before the last byte, so finish reads on to the end; otherwise the
    // digest would cover only part of the file.
    if (!headerOnly) {
        if (!hashed.finish(digest)) {
            TRACE_ERROR("Error reading the grammar file '%s' to its end", file);
            return FAIL(RC_FILE_READ);
        }
        rc = GrammarSetFileDigest(grammar, digest, heldScripts);
        // The file the descriptor read, not whatever the name names by now.
        struct stat status;
        // A failed fstat is tolerated: the identity then stays cleared, as it was set before the
        // reading.
        if (rc == 0 && fstat(hashed.fd, &status) == 0)
            rc = GrammarSetFileIdentity(grammar, status.st_dev, status.st_ino, true);
        struct statx born;
        // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself. Not every
        // file system records a birth time, so the returned mask is tested before the field is
        // used.
        if (rc == 0 && statx(hashed.fd, "", AT_EMPTY_PATH, STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME))
            rc = GrammarSetFileBirth(grammar, born.stx_btime.tv_sec, born.stx_btime.tv_nsec, true);
        if (rc != 0)
            return FAIL(rc);
    }
    rc = GrammarSetFilePath(grammar, path);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Does the same reading from a stream, without digest, identity or path, since there is no file to
// describe. It always reads the whole document.
RC GrammarReadFromStream(struct _Grammar *grammar, char *version, struct _Gio *stream, const char *schemaPath,
                         struct _Log *log)
{
    if (!grammar || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    // Unlike the file case, this reader is given a close callback for its source.
    XmlBoundedReader reader(GioXmlReadCallback, stream, GioXmlCloseCallback, schemaPath != nullptr);
    if (!reader.open(".")) {
        TRACE_ERROR("xmlReaderForIO: Error creating the xml reader");
        return FAIL(RC_XML_READ);
    }
    RC rc = StructureReaderRead(grammar, version, &reader, schemaPath, log, false, false, nullptr);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Answers yes in doubt: false is returned only for a document that was read to its end without a
// script element.
bool GrammarDocumentHoldsScripts(int descriptor)
{
    XmlFileSource source;
    source.descriptor = descriptor;
    // This value stands if the reader cannot be opened.
    bool holds = true;
    {
        XmlBoundedReader reader(XmlFileSource::Read, &source);
        if (reader.open(".")) {
            int result;
            // The loop ends with 1 at the first script element, with 0 at the end of the document
            // and with a negative number on an error. Only 0 makes holds false below, so a broken
            // document counts as holding scripts.
            while ((result = reader.read()) == 1) {
                const xmlChar *name = XmlReaderName(reader.reader());
                if (XmlReaderNodeType(reader.reader()) == XML_READER_TYPE_ELEMENT && name &&
                    strcmp(reinterpret_cast<const char *>(name), "script") == 0)
                    break;
            }
            holds = result != 0;
        }
    }
    // By now the inner block has destroyed the reader, so nothing reads through the source any
    // more when its descriptor is taken away.
    source.descriptor = -1; // the caller's
    return holds;
}
