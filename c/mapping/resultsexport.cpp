// Results export: one walk over the results in the order they were added,
// written as indented text or as an XML document.
#include "resultsexport.h"

#include "element.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "gio.h"
#include "mem.h"
#include "qorstring.h"
#include "qoxmlwriter.h"
#include "results.h"
#include "resultsinternal.h"
#include "resultstext.h"
#include "trace.h"
#include "value.h"

#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// The element that encloses the top-level results when there are several of
// them, so that such an export is a single XML document.
const char kEnclosingElement[] = "results";

// Text written in blocks of about this size.
constexpr size_t kTextBlock = 64 * 1024;

// Results written between two progress reports.
constexpr uint32_t kProgressStep = 16 * 1024;

struct ExportContext {
    Gio *stream = nullptr;
    std::string text;
    XmlWriter *writer = nullptr;
    int32_t open = 0; // elements (or braces) open, as with the text form
    HPARSINGRESULTS results = nullptr;
    FNFINDPROGRESS progress = nullptr;
    void *progressContext = nullptr;
    uint32_t sinceReport = 0;
    // The walk's last call answers for the walk: a cancel is kept here.
    bool canceled = false;
};

// Tells the caller now and then how far the walk got; RC_CANCELED when it
// asks to stop.
RC ReportProgress(ExportContext *c)
{
    if (!c->progress || ++c->sinceReport < kProgressStep)
        return RC_SUCCESS;
    c->sinceReport = 0;
    bool cancel = false;
    RC rc = c->progress(c->progressContext, ResultsWalkShare(c->results) * 100.0, &cancel);
    if (rc)
        return FAIL(rc);
    c->canceled = cancel;
    return cancel ? RC_CANCELED : RC_SUCCESS;
}

RC TextCallback(HPARSINGRESULT result, void *context)
{
    ExportContext *c = static_cast<ExportContext *>(context);
    if (result) {
        RC stop = ReportProgress(c);
        if (stop)
            return stop;
    }
    RC rc = ResultsTextWriteResult(result, &ResultsTextExportStyle, &c->text, &c->open);
    if (!rc && (c->text.size() >= kTextBlock || !result))
        rc = ResultsTextFlush(c->stream, &c->text);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// An attribute of UTF-8 text with its whole length: a NUL inside it (a fixed
// length string holds them) becomes U+FFFD instead of ending the attribute;
// the writer replaces the other characters XML does not allow.
RC TextAttribute(XmlWriter *writer, const char *name, const std::string &utf8)
{
    std::string text;
    const char *nul = static_cast<const char *>(std::memchr(utf8.data(), 0, utf8.size()));
    if (nul) {
        for (char c : utf8) {
            if (c == '\0')
                text += "\xEF\xBF\xBD";
            else
                text += c;
        }
    }
    RC rc = XmlWriterWriteAttribute(writer, name, nul ? text.c_str() : utf8.c_str());
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StringAttribute(XmlWriter *writer, const char *name, HSTRING value)
{
    std::string text;
    RC rc = ResultsTextAppendUtf8(&text, value);
    if (!rc)
        rc = TextAttribute(writer, name, text);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

const char *DisplayName(NUMBER_DISPLAY_TYPE display)
{
    switch (display) {
    case NUMBER_DISPLAY_DECIMAL:
        return "decimal";
    case NUMBER_DISPLAY_EXPONENT:
        return "exponent";
    case NUMBER_DISPLAY_HEX:
        return "hex";
    case NUMBER_DISPLAY_OCTAL:
        return "octal";
    case NUMBER_DISPLAY_BINARY:
        return "binary";
    default:
        return nullptr;
    }
}

RC XmlStructure(XmlWriter *writer, HPARSINGRESULT result)
{
    int32_t iteration = 0;
    uint64_t start = 0;
    HSTRING name = nullptr;
    RC rc = ResultsTextStructureStart(result, &name, &iteration, &start);
    char *xmlName = nullptr;
    if (!rc && name)
        rc = StringQueryXMLName(name, &xmlName);
    if (!rc)
        rc = XmlWriterStartElement(writer, "structure");
    if (!rc)
        rc = XmlWriterWriteAttribute(writer, "name", xmlName ? xmlName : "Root");
    if (xmlName)
        MemFree(xmlName);
    if (!rc)
        rc = XmlWriterWriteIntAttribute(writer, "iteration", iteration);
    if (!rc) {
        if (start % 8)
            rc = XmlWriterWriteFormatAttribute(writer, "startpos", "%lld:%d", static_cast<long long>(start / 8),
                                               static_cast<int>(start % 8));
        else
            rc = XmlWriterWriteInt64Attribute(writer, "startpos", static_cast<int64_t>(start / 8));
    }
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC XmlElement(XmlWriter *writer, HPARSINGRESULT result, bool *opens)
{
    StructureElement *element = nullptr;
    int32_t iteration = 0;
    int32_t children = 0;
    RC rc = ResultQueryStructureElement(result, &element, nullptr, &iteration);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    HSTRING name = nullptr;
    if (!rc && element) {
        StructureElementQueryType(element, &kind);
        rc = StructureElementQueryName(element, &name);
    }
    if (!rc)
        rc = XmlWriterStartElement(writer, StructureElementTypeToName(kind, false));
    if (!rc)
        rc = StringAttribute(writer, "name", name);
    if (!rc)
        rc = XmlWriterWriteIntAttribute(writer, "iteration", iteration);
    if (!rc) {
        NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(0);
        if (kind == ELEMENT_NUMBER)
            rc = StructureElementNumberQueryDisplay(element, &display);
        else if (kind == ELEMENT_OFFSET)
            rc = StructureElementOffsetQueryDisplay(element, &display);
        else if (kind == ELEMENT_CUSTOM || kind == ELEMENT_GRAMMAR_REF || kind == ELEMENT_SCRIPT)
            TRACE_ERROR("XML writing for type '%d' not implemented", static_cast<int>(kind));
        const char *displayName = DisplayName(display);
        if (!rc && displayName)
            rc = XmlWriterWriteAttribute(writer, "display", displayName);
    }
    std::string text;
    HSTRING fixedName = nullptr;
    if (!rc)
        rc = ResultsTextAppendValue(result, &text, false, &fixedName);
    if (!rc && fixedName)
        rc = StringAttribute(writer, "fixedval", fixedName);
    if (!rc)
        rc = TextAttribute(writer, "value", text);
    // A string value that holds only the beginning of its text says so.
    Value *value = nullptr;
    bool cut = false;
    if (!rc && ResultPeekValue(result, &value) == RC_SUCCESS && value &&
        ValueQueryTextCut(value, &cut) == RC_SUCCESS && cut)
        rc = XmlWriterWriteAttribute(writer, "cut", "yes");
    if (!rc)
        rc = ResultQueryChildCount(result, &children);
    *opens = children > 0;
    if (!rc && !*opens)
        rc = XmlWriterEndElement(writer);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC XmlMask(XmlWriter *writer, HPARSINGRESULT result)
{
    HSTRING name = nullptr;
    Value *value = nullptr;
    RC rc = ResultQueryName(result, &name);
    if (!rc)
        rc = ResultQueryValue(result, &value);
    if (!rc)
        rc = XmlWriterStartElement(writer, "mask");
    if (!rc && name)
        rc = StringAttribute(writer, "name", name);
    if (!rc && value) {
        HSTRING text = nullptr;
        HSTRING valueName = nullptr;
        rc = StringCreate(&text, nullptr);
        if (!rc)
            rc = ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_HEX);
        if (!rc)
            rc = StringAttribute(writer, "value", text);
        if (text && StringDestroy(text))
            REPORT_DESTROY("QorString", "StringDestroy");
        if (!rc)
            rc = ValueQueryName(value, &valueName);
        if (!rc && valueName)
            rc = StringAttribute(writer, "fixedval", valueName);
    }
    if (!rc)
        rc = XmlWriterEndElement(writer);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC XmlCallback(HPARSINGRESULT result, void *context)
{
    ExportContext *c = static_cast<ExportContext *>(context);
    if (result) {
        RC stop = ReportProgress(c);
        if (stop)
            return stop;
    }
    int32_t level = 1;
    RC rc = result ? ResultQueryLevel(result, &level) : 0;
    if (rc)
        return FAIL(rc);
    while (c->open > level) {
        --c->open;
        if ((rc = XmlWriterEndElement(c->writer)) != 0)
            return FAIL(rc);
    }
    if (!result || level == 0)
        return 0;
    RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
    ResultQueryType(result, &type);
    bool opens = false;
    switch (type) {
    case RESULT_STRUCTURE_START_TYPE:
        rc = XmlStructure(c->writer, result);
        opens = true;
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        rc = XmlElement(c->writer, result, &opens);
        break;
    case RESULT_MASK_TYPE:
        rc = XmlMask(c->writer, result);
        break;
    case RESULT_STRUCTURE_END_TYPE:
        break;
    default:
        TRACE_ERROR("Invalid result type '%d'", static_cast<int>(type));
        c->open = level;
        return RC_INVALID_PARAMETER;
    }
    c->open = opens ? level + 1 : level;
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ExportXml(HPARSINGRESULTS results, Gio *stream, ExportContext &context, XmlWriter **writer)
{
    HPARSINGRESULT root = nullptr;
    int32_t topLevel = 0;
    RC rc = ResultsQueryRootResult(results, &root);
    if (!rc && root)
        rc = ResultQueryChildCount(root, &topLevel);
    if (rc)
        return FAIL(rc);
    if ((rc = XmlWriterCreate(writer)) != 0)
        return FAIL(rc);
    context.writer = *writer;
    // The stream stays open: it is the caller's, who may still have to
    // commit it (a save file that is closed is dropped).
    rc = XmlWriterOpenGio(*writer, stream, false);
    if (!rc)
        rc = XmlWriterStartDocument(*writer);
    if (rc)
        return FAIL(rc);
    // Without results the document is the declaration alone.
    const bool enclose = topLevel > 1;
    if (enclose)
        rc = XmlWriterStartElement(*writer, kEnclosingElement);
    if (!rc)
        rc = ResultsWalk(results, XmlCallback, &context, true);
    // The document is ended and the writer closed also after a failed walk,
    // so what was written stays readable.
    // The flush makes a full disk show here: the writer's close cannot tell.
    RC end = XmlWriterEndDocument(*writer);
    RC close = XmlWriterClose(*writer);
    RC flush = GioFlush(stream);
    if (!rc)
        rc = end ? end : close ? close : flush;
    if (rc == RC_CANCELED)
        return rc;
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

RC ResultsExportToFile(HPARSINGRESULTS results, Gio *stream, RESULTS_EXPORT_FORMAT format)
{
    return ResultsExportToFileWithProgress(results, stream, format, nullptr, nullptr);
}

RC ResultsExportToFileWithProgress(HPARSINGRESULTS results, Gio *stream, RESULTS_EXPORT_FORMAT format,
                                   FNFINDPROGRESS progress, void *progressContext)
{
    if (!results || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = 0;
    XmlWriter *writer = nullptr;
    ExportContext context;
    context.stream = stream;
    context.results = results;
    context.progress = progress;
    context.progressContext = progressContext;
    switch (format) {
    case EXPORT_RESULTS_FORMAT_TEXT: {
        rc = ResultsWalk(results, TextCallback, &context, true);
        // What the final call could not write after a failure still goes out.
        RC rest = ResultsTextFlush(stream, &context.text);
        if (!rc)
            rc = rest;
        if (!rc)
            rc = GioFlush(stream);
        break;
    }
    case EXPORT_RESULTS_FORMAT_XML:
        rc = ExportXml(results, stream, context, &writer);
        break;
    default:
        TRACE_ERROR("Invalid export format: '%d'", static_cast<int>(format));
        return 0;
    }
    if (writer && XmlWriterDestroy(writer))
        REPORT_DESTROY("XmlWriter", "XmlWriterDestroy");
    if (context.canceled)
        rc = RC_CANCELED;
    if (!rc && progress) {
        bool late = false; // the export is whole: too late to stop it
        rc = progress(progressContext, 100.0, &late);
    }
    if (rc == RC_CANCELED)
        return rc;
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}
