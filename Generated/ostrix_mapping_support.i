// Helpers of the mapping classes (ostrix_mapping.i).  SWIG writes the
// bodies of a class's methods where the class is declared
// (ostrix_classes.i), so what they call comes before that.

%{
// Texts in, texts out, as every class of the module: a temporary core string
// of the script's text around the core call (none for none).
#define OSTRIX_WITH_TEXT(TEXT, STRING, CALL)                                                                           \
    do {                                                                                                               \
        HSTRING STRING = (TEXT) ? OstrixNewString(TEXT) : NULL;                                                        \
        CALL;                                                                                                          \
        OstrixReleaseString(STRING);                                                                                   \
    } while (0)

// A kind method on an element of another kind is refused: the core's kind
// operations would read another kind's data as theirs.
static bool OstrixElementIs(Element *element, STRUCTURE_ELEMENT_TYPE kind, const char *function)
{
    STRUCTURE_ELEMENT_TYPE type = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &type);
    if (rc != 0) {
        OstrixCheck(rc, "StructureElementQueryType");
        return false;
    }
    if (type != kind) {
        OstrixCheck(RC_INVALID_CONTEXT, function);
        return false;
    }
    return true;
}

// Bytes as bits, false when they cannot be (negative, or beyond 64 bits).
static bool OstrixBytesToBits(long long bytes, uint64_t *bits)
{
    if (bytes < 0 || (unsigned long long)bytes > UINT64_MAX / 8)
        return false;
    *bits = (uint64_t)bytes * 8;
    return true;
}

// A result that a script adds to the Results of a mapping must lie within
// the mapped bytes: one that ends past them is refused (the end in bits).
static bool OstrixResultInsideFile(Results *results, uint64_t endBits)
{
    ByteArray *array = NULL;
    BYTEARRAYLENGTH length = 0;
    if (!results || ResultsQueryByteArray(results, &array) != 0 || !array || ByteArrayQueryLength(array, &length) != 0)
        return true;
    if (length <= UINT64_MAX / 8 && endBits <= length * 8)
        return true;
    char text[160];
    snprintf(text, sizeof text, "A result ending at bit %llu lies beyond the end of the mapped bytes (%llu bits)",
             (unsigned long long)endBits, (unsigned long long)(length <= UINT64_MAX / 8 ? length * 8 : UINT64_MAX));
    OstrixRefuse(text);
    return false;
}

// Where the next element of the Results goes: the end of its innermost open
// structure (0 when nothing is open: the core refuses the element then).
static uint64_t OstrixOpenEnd(Results *results)
{
    HPARSINGRESULT open = NULL;
    uint64_t start = 0;
    int64_t length = 0;
    if (!results || ResultsQueryOpenStructure(results, &open) != 0 || !open ||
        ResultQueryStartBits(open, &start) != 0 || ResultQueryLengthBits(open, &length) != 0 || length < 0)
        return 0;
    return start + (uint64_t)length;
}

static Result *OstrixAddStructureStart(Results *results, Structure *structure, long long startPos, int iteration,
                                       char *name, bool addSizeToEnclosing)
{
    HPARSINGRESULT result = NULL;
    uint64_t startBits = 0;
    if (!OstrixBytesToBits(startPos, &startBits)) {
        OstrixCheck(RC_OUT_OF_RANGE, "ResultsAddStructureStart");
        return NULL;
    }
    if (!OstrixResultInsideFile(results, startBits))
        return NULL;
    HSTRING string = OstrixNewString(name);
    OstrixCheck(ResultsAddStructureStart(results, NULL, structure, startBits, iteration, string, addSizeToEnclosing,
                                         &result),
                "ResultsAddStructureStart");
    OstrixReleaseString(string);
    return result;
}

static Result *OstrixAddElement(Results *results, Element *element, uint64_t lengthBits, int iteration, Value *value)
{
    HPARSINGRESULT result = NULL;
    if (lengthBits > (uint64_t)INT64_MAX) {
        OstrixCheck(RC_OUT_OF_RANGE, "ResultsAddStructureElement");
        return NULL;
    }
    uint64_t start = OstrixOpenEnd(results);
    if (lengthBits > UINT64_MAX - start || !OstrixResultInsideFile(results, start + lengthBits))
        return NULL;
    OstrixCheck(ResultsAddStructureElement(results, NULL, element, (int64_t)lengthBits, iteration, value, &result),
                "ResultsAddStructureElement");
    return result;
}

// Writes through a new file stream opened for writing, closed and released
// also after a failure, so the file is complete and closed on return.
static void OstrixWriteFile(const char *path, RC (*write)(void *context, Gio *stream), void *context,
                            const char *function)
{
    if (!path) {
        OstrixCheck(RC_INVALID_PARAMETER, function);
        return;
    }
    Gio *stream = NULL;
    RC rc = GioCreateFile(&stream);
    OstrixCheck(rc, "GioCreateFile");
    if (rc == 0) {
        rc = GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path);
        OstrixCheck(rc, "GioOpenFile");
    }
    if (rc == 0) {
        OstrixCheck(write(context, stream), function);
        OstrixCheck(GioClose(stream), "GioClose");
    }
    if (stream && GioDestroy(stream) != 0)
        REPORT_DESTROY("Gio", "GioDestroy");
}

static RC OstrixExportResults(void *context, Gio *stream)
{
    const std::pair<Results *, RESULTS_EXPORT_FORMAT> *what = (const std::pair<Results *, RESULTS_EXPORT_FORMAT> *)context;
    return ResultsExportToFile(what->first, stream, what->second);
}

static RC OstrixDumpMapping(void *context, Gio *stream)
{
    return StructureMapperDumpFile((StructureMapper *)context, stream);
}
%}
