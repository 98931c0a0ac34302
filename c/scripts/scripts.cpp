/*
 * Turns a Script into a script XML element and back, inside a larger document or as a file of its
 * own. Writing passes from a stream or temporary file down to WriteElement, which puts out
 * attributes, description and source in that order. Reading goes node by node: HandleNode collects
 * text in a ReaderContext, a start tag sets attributes on the script, and an end tag hands the
 * collected text to the matching setter. Setters flag the script as changed, so stream writing and
 * file reading clear that flag on success; the two element functions leave it to their caller.
 */
#include "scripts.h"

#include "fileutil.h"
#include "gio.h"
#include "log.h"
#include "qorstring.h"
#include "qoxmlwriter.h"
#include "xmlbounded.h"
#include "xmlutil.h"

#include <libxml/xmlreader.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char kCategory[] = "SCR";
const int kMessageNumber = 2000;

// Every step runs only while rc is 0, so the first failure skips the rest and is returned with the
// elements opened so far left open. The attributes come before the description because they belong
// to the start tag.
RC WriteElement(Script *script, XmlWriter *writer)
{
    RC rc = XmlWriterStartElement(writer, "script");
    HSTRING name = nullptr;
    if (rc == 0)
        rc = ScriptQueryName(script, &name);
    // Only a null name becomes "unnamed"; an empty name goes through the first branch as it is.
    if (rc == 0)
        rc = name ? XmlWriterWriteStringAttribute(writer, "name", name)
                  : XmlWriterWriteAttribute(writer, "name", "unnamed");
    SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
    if (rc == 0)
        rc = ScriptQueryType(script, &type);
    // A type never set is written as Generic, the type a reader gives a
    // script without one, so that what is written reads back the same.
    if (rc == 0 && type == static_cast<SCRIPT_TYPE>(0))
        type = SCRIPT_TYPE_GENERIC;
    // A type without a word gets no attribute, which StartScript reads back as Generic.
    if (rc == 0 && ScriptTypeQueryWord(type))
        rc = XmlWriterWriteAttribute(writer, "type", ScriptTypeQueryWord(type));
    uint32_t id = 0;
    if (rc == 0)
        rc = ScriptQueryId(script, &id);
    // The identifier is written as a signed number: 4294967295 becomes "-1", and the cast in
    // StartScript turns -1 back into 4294967295. Zero means no identifier and is left out.
    if (rc == 0 && id != 0)
        rc = XmlWriterWriteFormatAttribute(writer, "id", "%d", static_cast<int32_t>(id));
    HSTRING description = nullptr;
    if (rc == 0)
        rc = ScriptQueryDescription(script, &description);
    // Null and empty stay distinct: null writes no element, empty writes an element without text,
    // which EndElement reads back as an empty description.
    if (rc == 0 && description) {
        rc = XmlWriterStartElement(writer, "description");
        if (rc == 0 && !StringIsEmpty(description))
            rc = XmlWriterWriteString(writer, description);
        if (rc == 0)
            rc = XmlWriterEndElement(writer);
    }
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    if (rc == 0)
        rc = ScriptQueryLanguage(script, &language);
    // The source element is written even when there is no code, because it carries the language
    // and makes the reader set sourceSeen.
    if (rc == 0)
        rc = XmlWriterStartElement(writer, "source");
    if (rc == 0)
        rc = XmlWriterWriteAttribute(writer, "language", ScriptLanguageQueryWord(language));
    HSTRING source = nullptr;
    if (rc == 0)
        rc = ScriptQuerySource(script, &source);
    if (rc == 0 && source && !StringIsEmpty(source))
        rc = XmlWriterWriteString(writer, source);
    if (rc == 0)
        rc = XmlWriterEndElement(writer);
    if (rc == 0)
        rc = XmlWriterEndElement(writer);
    return rc;
}

// Compares with the very words WriteElement puts out, case included: "Lua" is found, "lua" is not.
// A missing word, and the "unknown" written for other languages, give SCRIPT_LANGUAGE_NONE.
SCRIPT_LANGUAGE LanguageFromWord(const char *word)
{
    if (!word)
        return SCRIPT_LANGUAGE_NONE;
    for (SCRIPT_LANGUAGE language : {SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_PYTHON, SCRIPT_LANGUAGE_BINARY_TEMPLATE}) {
        if (strcmp(word, ScriptLanguageQueryWord(language)) == 0)
            return language;
    }
    return SCRIPT_LANGUAGE_NONE;
}

// State of reading one script element.
struct ReaderContext {
    Script *script = nullptr;
    xmlTextReaderPtr reader = nullptr;
    LogSrc *logSrc = nullptr;
    // Set at the end of a source element, even an empty one; from then on loose text in the script
    // element no longer counts as code.
    bool sourceSeen = false;
    // libxml2 hands every text over as UTF-8, whatever the document declares,
    // so texts become core strings from UTF-8 and the encoding name is not needed.
    std::string pending;
};

// The format must take exactly one string. The position is where the parser stands now, so call
// this while the reader is still on the node concerned.
void LogWarning(ReaderContext *context, const char *format, const char *argument)
{
    if (!context->logSrc)
        return;
    LOG_POS position = {};
    position.line = xmlTextReaderGetParserLineNumber(context->reader);
    position.column = xmlTextReaderGetParserColumnNumber(context->reader);
    LogSrcMessage(context->logSrc, 0, &position, kCategory, kMessageNumber, SEVERITY_WARNING, format, argument);
}

// The attribute as a new UTF-8 core string, null when absent.
RC QueryAttribute(ReaderContext *context, const char *name, HSTRING *value)
{
    *value = nullptr;
    bool found = false;
    RC rc = XmlReaderQueryAttribute(context->reader, nullptr, name, value, &found);
    if (rc != 0)
        return FAIL(rc);
    // Callers test the pointer alone, so it must be null unless the attribute was found. A string
    // that is returned belongs to the caller, who destroys it.
    if (!found)
        *value = nullptr;
    return 0;
}

RC QueryLanguageAttribute(ReaderContext *context, SCRIPT_LANGUAGE *language)
{
    xmlChar *owned = nullptr;
    *language = LanguageFromWord(XmlReaderPeekAttribute(context->reader, "language", &owned));
    // The word may lie in this buffer, so it is freed only after LanguageFromWord has compared it.
    if (owned)
        xmlFree(owned);
    return 0;
}

// Applies the attributes of the script start tag. A missing name leaves the script's name alone,
// whereas language and type are always set, to none and Generic when absent.
RC StartScript(ReaderContext *context)
{
    Script *script = context->script;
    HSTRING name = nullptr;
    RC rc = QueryAttribute(context, "name", &name);
    if (rc == 0 && name) {
        rc = ScriptSetName(script, name);
        StringDestroy(name);
    }
    // WriteElement puts the language on the source element; one found here serves scripts with
    // their code directly inside, and a later source element replaces it.
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    if (rc == 0)
        rc = QueryLanguageAttribute(context, &language);
    if (rc == 0)
        rc = ScriptSetLanguage(script, language);
    if (rc == 0) {
        SCRIPT_TYPE type = SCRIPT_TYPE_GENERIC;
        xmlChar *owned = nullptr;
        const char *word = XmlReaderPeekAttribute(context->reader, "type", &owned);
        if (word) {
            bool known = false;
            for (int t = SCRIPT_TYPE_GENERIC; t <= SCRIPT_TYPE_SELECTION; ++t) {
                if (strcmp(word, ScriptTypeQueryWord(static_cast<SCRIPT_TYPE>(t))) == 0) {
                    type = static_cast<SCRIPT_TYPE>(t);
                    known = true;
                }
            }
            // Only the seven types exist: anything else is read as Generic, and said so.
            if (!known)
                LogWarning(context, "Unknown script type '%s' read as 'Generic'", word);
        }
        // Freed only now because word, which the warning above prints, may point into it.
        if (owned)
            xmlFree(owned);
        rc = ScriptSetType(script, type);
    }
    if (rc == 0) {
        int32_t id = 0;
        rc = StructureReaderQueryIntAttribute(context->reader, "id", &id, nullptr);
        if (rc == 0)
            rc = ScriptSetId(script, static_cast<uint32_t>(id));
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The pending text as a core string; an element without text gives the empty text.
RC TakePending(ReaderContext *context, HSTRING *text)
{
    RC rc = StringCreateFromUtf8String(text, nullptr, context->pending.c_str());
    // Cleared on failure too, so that the text cannot run into the next element's.
    context->pending.clear();
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

void DropPending(ReaderContext *context) { context->pending.clear(); }

// Gives the collected text to one of the script's text setters. The string is released here right
// after the call, so a setter that keeps it needs a reference of its own.
RC SetFromPending(ReaderContext *context, RC (*setter)(Script *, HSTRING))
{
    HSTRING text = nullptr;
    RC rc = TakePending(context, &text);
    if (rc != 0)
        return rc;
    rc = setter(context->script, text);
    StringDestroy(text);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Compares the local name, so a namespace prefix makes no difference.
bool IsNamed(xmlTextReaderPtr reader, const char *name)
{
    const xmlChar *local = XmlReaderLocalName(reader);
    return local && strcmp(reinterpret_cast<const char *>(local), name) == 0;
}

// Handles the end of an element, called for real end tags and by HandleNode for empty elements.
// The closing script tag is what sets *complete and ends the reading.
RC EndElement(ReaderContext *context, bool *complete)
{
    xmlTextReaderPtr reader = context->reader;
    if (IsNamed(reader, "source")) {
        context->sourceSeen = true;
        return SetFromPending(context, ScriptSetSource);
    }
    if (IsNamed(reader, "description"))
        return SetFromPending(context, ScriptSetDescription);
    if (IsNamed(reader, "script")) {
        // Older files hold the code directly inside the script element; the
        // layout between child elements is no code.
        if (context->pending.find_first_not_of(" \t\r\n") == std::string::npos)
            context->pending.clear();
        // Only text after the last child element can arrive here, since each start and end tag
        // clears the pending text. Without a source element it becomes the code, with its outer
        // line breaks; blank text has just been reduced to an empty source.
        RC rc = context->sourceSeen ? 0 : SetFromPending(context, ScriptSetSource);
        DropPending(context);
        *complete = true;
        return rc;
    }
    // The end of any other element: its text is thrown away so that it cannot be taken for code.
    DropPending(context);
    return 0;
}

RC HandleNode(ReaderContext *context, bool *complete)
{
    xmlTextReaderPtr reader = context->reader;
    switch (XmlReaderNodeType(reader)) {
    case XML_READER_TYPE_ELEMENT: {
        RC rc = 0;
        // Text standing before a child element belongs to the parent and must not become the start
        // of the child's text.
        DropPending(context);
        if (IsNamed(reader, "script")) {
            rc = StartScript(context);
        } else if (IsNamed(reader, "source")) {
            SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
            rc = QueryLanguageAttribute(context, &language);
            if (rc == 0)
                rc = ScriptSetLanguage(context->script, language);
        }
        // An empty element has no end node of its own.
        if (rc == 0 && XmlReaderIsEmptyElement(reader))
            rc = EndElement(context, complete);
        return rc;
    }
    case XML_READER_TYPE_END_ELEMENT:
        return EndElement(context, complete);
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        // One text can arrive in several nodes (plain text, CDATA, entities), so pieces are
        // appended until the end tag. Whitespace nodes count as well, because indentation matters
        // in code.
        const xmlChar *value = XmlReaderValue(reader);
        if (value)
            context->pending.append(reinterpret_cast<const char *>(value));
        return 0;
    }
    case XML_READER_TYPE_ENTITY_REFERENCE:
        // An external, undeclared or runaway entity adds nothing.
        XmlReaderAppendEntityText(reader, &context->pending);
        return 0;
    default:
        return 0;
    }
}

// Receives the parser's errors; data is the context that ScriptReadFromFile registers, which must
// live as long as the handler is set.
void ReaderErrorHandler(void *data, xmlErrorPtr error)
{
    auto *context = static_cast<ReaderContext *>(data);
    if (context)
        XmlReaderLogError(context->logSrc, context->reader, kCategory, error);
}

RC WriteScriptStream(Gio *stream, void *script) { return ScriptWriteToStream(static_cast<Script *>(script), stream); }

} // namespace

RC ScriptWriteToXmlWriter(Script *script, XmlWriter *writer)
{
    if (!script || !writer)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = WriteElement(script, writer);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// A null script is allowed and gives a document without a root element.
RC ScriptWriteToStream(Script *script, Gio *stream)
{
    if (!stream)
        return FAIL(RC_INVALID_PARAMETER);
    XmlWriter *writer = nullptr;
    RC rc = XmlWriterCreate(&writer);
    if (rc != 0)
        return FAIL(rc);
    rc = XmlWriterOpenGio(writer, stream, true);
    if (rc == 0)
        rc = XmlWriterStartDocument(writer);
    if (rc == 0 && script)
        rc = ScriptWriteToXmlWriter(script, writer);
    if (rc == 0)
        rc = XmlWriterEndDocument(writer);
    // The writer is destroyed whatever happened before, and its own result counts only when no
    // earlier step failed, so the first error is the one returned.
    RC destroyed = XmlWriterDestroy(writer);
    if (rc == 0)
        rc = destroyed;
    if (rc != 0)
        return FAIL(rc);
    if (script)
        ScriptClearChanged(script);
    return 0;
}

RC ScriptWriteToFile(Script *script, HSTRING path)
{
    if (!path)
        return FAIL(RC_INVALID_PARAMETER);
    // The old file stays until the new one is complete on disk.
    RC rc = FileWriteThroughTemporary(path, WriteScriptStream, script);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ScriptReadFromXmlReader(Script *script, struct _xmlTextReader *reader, const char *encoding, LogSrc *logSrc)
{
    if (!script || !reader)
        return FAIL(RC_INVALID_PARAMETER);
    ReaderContext context;
    context.script = script;
    context.reader = reader;
    context.logSrc = logSrc;
    (void)encoding;
    bool complete = false;
    for (;;) {
        // The current node is handled before the reader moves, because the reader may already
        // stand on the script element. On completion it is not advanced, so an embedding document
        // goes on from the script's last node.
        RC rc = HandleNode(&context, &complete);
        if (rc != 0)
            return FAIL(rc);
        if (complete)
            return 0;
        int result = XmlReaderRead(reader);
        if (result < 0)
            return FAIL(RC_XML_READ);
        // Input that ends without a closing script tag is not an error here; what was set until
        // then stays in the script.
        if (result == 0)
            return 0;
    }
}

RC ScriptReadFromFile(Script *script, HSTRING path, Log *log)
{
    if (!script || !path)
        return FAIL(RC_INVALID_PARAMETER);
    const char *file = nullptr;
    RC rc = StringQueryUTF8String(path, &file);
    if (rc != 0)
        return FAIL(rc);
    LogSrc *logSrc = nullptr;
    rc = LogSrcCreate(&logSrc);
    if (rc != 0)
        return FAIL(rc);
    if (log) {
        rc = LogAttachSrc(log, logSrc);
        if (rc != 0) {
            REPORT_RC(rc);
            LogSrcDestroy(logSrc);
            return rc;
        }
    }
    // No network, no external DTD, no entity substitution; work bounded by the size.
    XmlFileSource source;
    // Reads through source, which is declared first and therefore destroyed after it.
    XmlBoundedReader bounded(XmlFileSource::Read, &source);
    xmlTextReaderPtr reader = source.open(file) ? bounded.open(file) : nullptr;
    if (!reader) {
        TRACE_ERROR("testXmlwriterFilename: Error creating the xml reader for URI '%s'", file);
        LogSrcDestroy(logSrc);
        return FAIL(RC_XML_READ);
    }
    // Serves only the error handler; ScriptReadFromXmlReader keeps a context of its own for the
    // texts. The log source is passed on only when a log was given, as otherwise nobody receives
    // its messages.
    ReaderContext errorContext;
    errorContext.script = script;
    errorContext.reader = reader;
    errorContext.logSrc = log ? logSrc : nullptr;
    bounded.setErrorHandler(ReaderErrorHandler, &errorContext);
    // Moves to the first node, which ScriptReadFromXmlReader expects to find under the reader.
    int result = bounded.read();
    if (result < 0) {
        rc = FAIL(RC_XML_READ);
    } else if (result > 0) {
        rc = ScriptReadFromXmlReader(script, reader, bounded.encoding().c_str(), errorContext.logSrc);
        if (rc != 0)
            REPORT_RC(rc);
    }
    // A refusal by the bounded reader is asked for separately, as it may come with a reading that
    // otherwise returned 0; it turns such a result into RC_XML_READ.
    const std::string refusal = bounded.refusal();
    if (!refusal.empty()) {
        LOG_POS position = {};
        position.line = bounded.refusalLine();
        position.column = bounded.refusalColumn();
        if (errorContext.logSrc)
            LogSrcMessage(errorContext.logSrc, 0, &position, kCategory, kMessageNumber, SEVERITY_ERROR,
                          "The script file cannot be read: %s", refusal.c_str());
        if (rc == 0)
            rc = FAIL(RC_XML_READ);
    }
    // The handler points at errorContext and the log source, so it is detached before either goes
    // away.
    bounded.setErrorHandler(nullptr, nullptr);
    LogSrcDestroy(logSrc);
    if (rc == 0)
        ScriptClearChanged(script);
    return rc;
}

// The first element node is the root, so the loop passes over comments and other nodes before it
// and decides there. A null path, an unreadable file or one without an element gives false.
bool ScriptFileRootIsScript(HSTRING path)
{
    const char *file = nullptr;
    if (!path || StringQueryUTF8String(path, &file) != 0 || !file)
        return false;
    XmlFileSource source;
    XmlBoundedReader bounded(XmlFileSource::Read, &source);
    if (!source.open(file) || !bounded.open(file))
        return false;
    int result;
    while ((result = bounded.read()) == 1)
        if (XmlReaderNodeType(bounded.reader()) == XML_READER_TYPE_ELEMENT)
            return IsNamed(bounded.reader(), "script");
    return false;
}
