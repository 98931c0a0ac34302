// The mapping classes: Structure, Element, Results, Result and
// StructureMapper.  Scripts meet them as borrowing objects (the engines'
// globals "currentStructure", "currentElement", "currentMapper", the
// arguments of data-type and process-results scripts) and make owning ones
// with the constructors, which the core's Destroy operations release.
// Results, Result and StructureMapper count bytes except in the methods whose
// names say Bit.

// ----------------------------------------------------------- Structure
// setDescription takes a text or a core string: the one overloaded method.
%extend Structure {
    Structure(Grammar *pGrammar) {
        Structure *structure = NULL;
        OstrixCheck(pGrammar ? StructureCreate(&structure, pGrammar) : RC_INVALID_PARAMETER, "StructureCreate");
        return structure;
    }
    ~Structure() {
        StructureDestroy(self);
    }
    void addFloatingStructure(Structure *pStructure) {
        OstrixCheck(StructureAddFloatingStructure(self, pStructure), "StructureAddFloatingStructure");
    }
    Grammar *getGrammar() {
        HGRAMMAR grammar = NULL;
        OstrixCheck(StructureQueryGrammar(self, &grammar), "StructureQueryGrammar");
        return grammar;
    }
    void setAlignment(int iAlignment) {
        OstrixCheck(StructureSetAlignment(self, iAlignment), "StructureSetAlignment");
    }
    int getAlignment() {
        int64_t alignment = 0;
        OstrixCheck(StructureQueryAlignment(self, &alignment), "StructureQueryAlignment");
        return (int)alignment;
    }
    const char *getDescription() {
        HSTRING text = NULL;
        OstrixCheck(StructureQueryDescription(self, &text), "StructureQueryDescription");
        return OstrixText(text);
    }
    const char *getName() {
        HSTRING text = NULL;
        OstrixCheck(StructureQueryName(self, &text), "StructureQueryName");
        return OstrixText(text);
    }
    void setName(const char *p8zName) {
        OSTRIX_WITH_TEXT(p8zName, name, OstrixCheck(StructureSetName(self, name), "StructureSetName"));
    }
    bool getDisabled() {
        bool disabled = false;
        OstrixCheck(StructureQueryDisabled(self, &disabled), "StructureQueryDisabled");
        return disabled;
    }
    void setDisabled(bool fbDisabled) {
        OstrixCheck(StructureSetDisabled(self, fbDisabled), "StructureSetDisabled");
    }
    void setLength(const char *p8zLength, LENGTH_UNIT eLengthUnit) {
        OSTRIX_WITH_TEXT(p8zLength, length,
                         OstrixCheck(StructureSetLength(self, 0, length, eLengthUnit), "StructureSetLength"));
    }
    void setRepeatMin(const char *p8zRepeatMin) {
        OSTRIX_WITH_TEXT(p8zRepeatMin, count, OstrixCheck(StructureSetRepeatMin(self, 0, count), "StructureSetRepeatMin"));
    }
    void setRepeatMax(const char *p8zRepeatMax) {
        OSTRIX_WITH_TEXT(p8zRepeatMax, count, OstrixCheck(StructureSetRepeatMax(self, 0, count), "StructureSetRepeatMax"));
    }
    int getElementCount() {
        int32_t count = 0;
        OstrixCheck(StructureQueryElementCount(self, &count), "StructureQueryElementCount");
        return count;
    }
    Element *getElementByIndex(int index) {
        StructureElement *element = NULL;
        OstrixCheck(StructureQueryElementByIndex(self, index, &element), "StructureQueryElementByIndex");
        return element;
    }
    Element *getElementByName(const char *name) {
        StructureElement *element = NULL;
        bool found = false;
        OSTRIX_WITH_TEXT(name, text,
                         OstrixCheck(StructureQueryElementByName(self, text, &element, &found),
                                     "StructureQueryElementByName"));
        return found ? element : NULL;
    }
    void setBuildingBlock(Structure *pStructure) {
        OstrixCheck(StructureSetBuildingBlock(self, pStructure), "StructureSetBuildingBlock");
    }
    void setDefaultEncoding(const char *pszDefaultEncoding) {
        OstrixCheck(StructureSetDefaultEncoding(self, pszDefaultEncoding), "StructureSetDefaultEncoding");
    }
    const char *getDefaultEncoding() {
        const char *encoding = NULL;
        OstrixCheck(StructureQueryDefaultEncoding(self, &encoding), "StructureQueryDefaultEncoding");
        return encoding;
    }
    void setDefaultEndianness(ENDIAN_TYPE eEndian) {
        OstrixCheck(StructureSetDefaultEndianness(self, eEndian), "StructureSetDefaultEndianness");
    }
    void setDefaultSigned(SIGNED_TYPE eSigned) {
        OstrixCheck(StructureSetDefaultSigned(self, eSigned), "StructureSetDefaultSigned");
    }
    // The core string's form is tried first (object arguments come before
    // texts), so nil / None clears through it.
    void setDescription(char const *pszDescription) {
        OSTRIX_WITH_TEXT(pszDescription, text,
                         OstrixCheck(StructureSetDescription(self, text), "StructureSetDescription"));
    }
    void setDescription(QorString *pString) {
        OstrixCheck(StructureSetDescription(self, pString), "StructureSetDescription");
    }
    void setEnclosingStructure(Structure *pStructure) {
        OstrixCheck(pStructure == self ? RC_INVALID_PARAMETER : StructureSetEnclosingStructure(self, pStructure),
                    "StructureSetEnclosingStructure");
    }
    void setFloating(bool fbFloating) {
        OstrixCheck(StructureSetFloating(self, fbFloating), "StructureSetFloating");
    }
    void setLengthOffset(int iLengthOffset) {
        OstrixCheck(StructureSetLengthOffset(self, iLengthOffset), "StructureSetLengthOffset");
    }
    void setRepeatCountElement(Element *pElement) {
        OstrixCheck(StructureSetRepeatCountElement(self, pElement), "StructureSetRepeatCountElement");
    }
    void setElementOrder(ORDER_TYPE eOrder) {
        OstrixCheck(StructureSetOrder(self, eOrder), "StructureSetOrder");
    }
    void setParent(HSTRUCTURE hStructureParent, bool fbFillDerivedElements) {
        OstrixCheck(hStructureParent == self ? RC_INVALID_PARAMETER
                                             : StructureSetParent(self, hStructureParent, fbFillDerivedElements),
                    "StructureSetParent");
    }
    int appendElement(Element *element) {
        int32_t index = 0;
        OstrixCheck(StructureAppendElement(self, element, &index), "StructureAppendElement");
        return index;
    }
    void insertElementAtIndex(Element *element, int iIndex) {
        OstrixCheck(StructureInsertElementAtIndex(self, element, iIndex), "StructureInsertElementAtIndex");
    }
    void deleteElementAtIndex(int iIndex) {
        OstrixCheck(StructureDeleteElementAtIndex(self, iIndex), "StructureDeleteElementAtIndex");
    }
}
OSTRIX_DUMMY(Structure)

// ------------------------------------------------------------- Element
// One class for every kind; the number, string and structure methods refuse
// an element of another kind with RC_INVALID_CONTEXT.
%newobject Element::getLength;

%extend Element {
    // The number kind and string length kind constants: fields of the class
    // table, and of the module with the prefix "Element_".
    static const int NUMBER_INTEGER = 1;
    static const int NUMBER_FLOAT = 2;
    static const int STRING_LENGTH_FIXED = 1;
    static const int STRING_LENGTH_ZERO_TERMINATED = 2;
    static const int STRING_LENGTH_PASCAL = 3;
    static const int STRING_LENGTH_DELIMITER_TERMINATED = 4;

    Element(STRUCTURE_ELEMENT_TYPE eType, char const *p8zName, bool fbSetDefaults) {
        StructureElement *element = NULL;
        if (eType < ELEMENT_BINARY || eType > ELEMENT_STRUCTURE_REF) {
            OstrixCheck(RC_NOT_FOUND, "StructureElementCreate");
            return NULL;
        }
        OSTRIX_WITH_TEXT(p8zName, name,
                         OstrixCheck(StructureElementCreate(&element, eType, name, fbSetDefaults),
                                     "StructureElementCreate"));
        return element;
    }
    ~Element() {
        StructureElementDestroy(self);
    }
    const char *getName() {
        HSTRING text = NULL;
        OstrixCheck(StructureElementQueryName(self, &text), "StructureElementQueryName");
        return OstrixText(text);
    }
    void setName(const char *p8zName) {
        OSTRIX_WITH_TEXT(p8zName, name, OstrixCheck(StructureElementSetName(self, name), "StructureElementSetName"));
    }
    const char *getComment() {
        HSTRING text = NULL;
        OstrixCheck(StructureElementQueryComment(self, &text), "StructureElementQueryComment");
        return OstrixText(text);
    }
    const char *getDescription() {
        HSTRING text = NULL;
        OstrixCheck(StructureElementQueryDescription(self, &text), "StructureElementQueryDescription");
        return OstrixText(text);
    }
    void setDescription(const char *p8zDescription) {
        OSTRIX_WITH_TEXT(p8zDescription, text,
                         OstrixCheck(StructureElementSetDescription(self, text), "StructureElementSetDescription"));
    }
    void addFixedValue(Value *value) {
        OstrixCheck(StructureElementAddFixedValue(self, value), "StructureElementAddFixedValue");
    }
    Structure *getEnclosingStructure() {
        HSTRUCTURE structure = NULL;
        OstrixCheck(StructureElementQueryEnclosingStructure(self, &structure),
                    "StructureElementQueryEnclosingStructure");
        return structure;
    }
    // A length held as an expression gives its text, any other its number.
    char *getLength() {
        int64_t number = 0;
        HSTRING text = NULL;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        RC rc = StructureElementQueryLength(self, &number, &text, &unit);
        OstrixCheck(rc, "StructureElementQueryLength");
        if (rc != 0)
            return NULL;
        const char *expression = OstrixText(text);
        char buffer[128] = "";
        if (!expression) {
            snprintf(buffer, sizeof buffer, "%lld", (long long)number);
            expression = buffer;
        }
        // The wrapper frees a new text with free() (%newobject).
        size_t size = strlen(expression) + 1;
        char *copy = (char *)malloc(size);
        if (copy)
            memcpy(copy, expression, size);
        return copy;
    }
    LENGTH_UNIT getLengthUnit() {
        int64_t number = 0;
        HSTRING text = NULL;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        OstrixCheck(StructureElementQueryLength(self, &number, &text, &unit), "StructureElementQueryLength");
        return unit;
    }
    void setColorRgb(float red, float green, float blue) {
        RGBCOLOR color = {red, green, blue};
        OstrixCheck(StructureElementSetFillColor(self, &color), "StructureElementSetFillColor");
    }
    void setLength(const char *p8zLength, LENGTH_UNIT eLengthUnit) {
        OSTRIX_WITH_TEXT(p8zLength, length,
                         OstrixCheck(StructureElementSetLength(self, 0, length, eLengthUnit),
                                     "StructureElementSetLength"));
    }
    STRUCTURE_ELEMENT_TYPE getType() {
        STRUCTURE_ELEMENT_TYPE type = ELEMENT_NONE;
        OstrixCheck(StructureElementQueryType(self, &type), "StructureElementQueryType");
        return type;
    }
    bool mustMatch() {
        bool must = false;
        OstrixCheck(StructureElementQueryMustMatch(self, &must), "StructureElementQueryMustMatch");
        return must;
    }
    void setMustMatch(bool fbMustMatch) {
        OstrixCheck(StructureElementSetMustMatch(self, fbMustMatch), "StructureElementSetMustMatch");
    }
    Value *getMinValue() {
        Value *value = NULL;
        OstrixCheck(StructureElementQueryMinValue(self, &value), "StructureElementQueryMinValue");
        return value;
    }
    Value *getMaxValue() {
        Value *value = NULL;
        OstrixCheck(StructureElementQueryMaxValue(self, &value), "StructureElementQueryMaxValue");
        return value;
    }
    Element *getParent() {
        StructureElement *parent = NULL;
        OstrixCheck(StructureElementQueryParent(self, &parent), "StructureElementQueryParent");
        return parent;
    }
    NUMBER_DISPLAY_TYPE getNumberDisplayType() {
        NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
        if (OstrixElementIs(self, ELEMENT_NUMBER, "StructureElementNumberQueryDisplay"))
            OstrixCheck(StructureElementNumberQueryDisplay(self, &display), "StructureElementNumberQueryDisplay");
        return display;
    }
    void setNumberDisplayType(NUMBER_DISPLAY_TYPE numberDisplayType) {
        if (OstrixElementIs(self, ELEMENT_NUMBER, "StructureElementNumberSetDisplay"))
            OstrixCheck(StructureElementNumberSetDisplay(self, numberDisplayType), "StructureElementNumberSetDisplay");
    }
    void setNumberType(NUMBER_TYPE eNumberType) {
        if (OstrixElementIs(self, ELEMENT_NUMBER, "StructureElementNumberSetType"))
            OstrixCheck(StructureElementNumberSetType(self, eNumberType), "StructureElementNumberSetType");
    }
    NUMBER_TYPE getNumberType() {
        NUMBER_TYPE type = (NUMBER_TYPE)0;
        if (OstrixElementIs(self, ELEMENT_NUMBER, "StructureElementNumberQueryType"))
            OstrixCheck(StructureElementNumberQueryType(self, &type), "StructureElementNumberQueryType");
        return type;
    }
    void setEndianness(ENDIAN_TYPE eEndian) {
        if (OstrixElementIs(self, ELEMENT_NUMBER, "StructureElementNumberSetEndianess"))
            OstrixCheck(StructureElementNumberSetEndianess(self, eEndian), "StructureElementNumberSetEndianess");
    }
    ENDIAN_TYPE getEndianness() {
        ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
        if (OstrixElementIs(self, ELEMENT_NUMBER, "StructureElementNumberQueryEndianess"))
            OstrixCheck(StructureElementNumberQueryEndianess(self, &endianness),
                        "StructureElementNumberQueryEndianess");
        return endianness;
    }
    void setSigned(bool signedElement) {
        if (OstrixElementIs(self, ELEMENT_NUMBER, "StructureElementNumberSetSigned"))
            OstrixCheck(StructureElementNumberSetSigned(self, signedElement ? SIGNED_TYPE_SIGNED : SIGNED_TYPE_UNSIGNED),
                        "StructureElementNumberSetSigned");
    }
    bool isSigned() {
        SIGNED_TYPE type = (SIGNED_TYPE)0;
        if (OstrixElementIs(self, ELEMENT_NUMBER, "StructureElementNumberQuerySigned"))
            OstrixCheck(StructureElementNumberQuerySigned(self, &type), "StructureElementNumberQuerySigned");
        return type == SIGNED_TYPE_SIGNED;
    }
    const char *getEncoding() {
        const char *encoding = NULL;
        if (OstrixElementIs(self, ELEMENT_STRING, "StructureElementStringQueryEncoding"))
            OstrixCheck(StructureElementStringQueryEncoding(self, &encoding), "StructureElementStringQueryEncoding");
        return encoding;
    }
    void setEncoding(const char *pszEncoding) {
        if (OstrixElementIs(self, ELEMENT_STRING, "StructureElementStringSetEncoding"))
            OstrixCheck(StructureElementStringSetEncoding(self, pszEncoding), "StructureElementStringSetEncoding");
    }
    int getBytesPerChar() {
        int64_t bytes = 1;
        if (OstrixElementIs(self, ELEMENT_STRING, "StructureElementStringQueryBytesPerChar"))
            OstrixCheck(StructureElementStringQueryBytesPerChar(self, &bytes),
                        "StructureElementStringQueryBytesPerChar");
        return (int)bytes;
    }
    int getLengthType() {
        STRING_LENGTH_TYPE type = (STRING_LENGTH_TYPE)0;
        if (OstrixElementIs(self, ELEMENT_STRING, "StructureElementStringQueryType"))
            OstrixCheck(StructureElementStringQueryType(self, &type), "StructureElementStringQueryType");
        return (int)type;
    }
    Structure *getStructure() {
        HSTRUCTURE structure = NULL;
        if (OstrixElementIs(self, ELEMENT_STRUCTURE, "StructureElementStructureQueryStructure"))
            OstrixCheck(StructureElementStructureQueryStructure(self, &structure),
                        "StructureElementStructureQueryStructure");
        return structure;
    }
}
OSTRIX_DUMMY(Element)

// ------------------------------------------------------------- Results
%extend Results {
    Results() {
        Results *results = NULL;
        OstrixCheck(ResultsCreate(&results), "ResultsCreate");
        return results;
    }
    ~Results() {
        ResultsDestroy(self);
    }
    Result *addStructureStart(Structure *structure, long long startPos, int iteration, char *name,
                              bool addSizeToEnclosing) {
        return OstrixAddStructureStart(self, structure, startPos, iteration, name, addSizeToEnclosing);
    }
    Result *addStructureStartAtPosition(Structure *structure, long long startPos, int iteration, char *name) {
        return OstrixAddStructureStart(self, structure, startPos, iteration, name, false);
    }
    Result *addStructureEnd(long long endPos) {
        HPARSINGRESULT result = NULL;
        uint64_t endBits = 0;
        if (!OstrixBytesToBits(endPos, &endBits))
            OstrixCheck(RC_OUT_OF_RANGE, "ResultsAddStructureEnd");
        else if (OstrixResultInsideFile(self, endBits))
            OstrixCheck(ResultsAddStructureEnd(self, NULL, endBits, &result), "ResultsAddStructureEnd");
        return result;
    }
    Result *addElement(Element *element, long long length, int iteration, Value *value) {
        uint64_t bits = 0;
        if (!OstrixBytesToBits(length, &bits)) {
            OstrixCheck(RC_OUT_OF_RANGE, "ResultsAddStructureElement");
            return NULL;
        }
        return OstrixAddElement(self, element, bits, iteration, value);
    }
    Result *addElementBits(Element *element, long long length, int iteration, Value *value) {
        if (length < 0) {
            OstrixCheck(RC_OUT_OF_RANGE, "ResultsAddStructureElement");
            return NULL;
        }
        return OstrixAddElement(self, element, (uint64_t)length, iteration, value);
    }
    void cut(Result *result) {
        OstrixCheck(ResultsCut(self, result), "ResultsCut");
    }
    Result *getLastResult() {
        HPARSINGRESULT result = NULL;
        OstrixCheck(ResultsQueryPrev(self, NULL, &result, NULL), "ResultsQueryPrev");
        return result;
    }
    Result *getPrevResult(Result *result) {
        HPARSINGRESULT previous = NULL;
        if (result)
            OstrixCheck(ResultsQueryPrev(self, result, &previous, NULL), "ResultsQueryPrev");
        else
            OstrixCheck(RC_INVALID_PARAMETER, "ResultsQueryPrev");
        return previous;
    }
    // The newest result whose name (its own, else its structure's, element's
    // or mask's) is the text, compared exactly; a name that cannot be read
    // is passed over.
    Result *getResultByName(const char *name) {
        if (!name)
            return NULL;
        HPARSINGRESULT result = NULL;
        RC failed = 0;
        RC rc = ResultsQueryPrev(self, NULL, &result, NULL);
        OstrixCheck(rc, "ResultsQueryPrev");
        while (rc == 0 && result) {
            HSTRING string = NULL;
            const char *text = NULL;
            RC query = ResultQueryName(result, &string);
            if (query != 0)
                failed = query;
            else if (string && StringQueryUTF8String(string, &text) == 0 && text && strcmp(text, name) == 0)
                break;
            HPARSINGRESULT previous = NULL;
            rc = ResultsQueryPrev(self, result, &previous, NULL);
            OstrixCheck(rc, "ResultsQueryPrev");
            result = previous;
        }
        if (failed)
            OstrixCheck(failed, "ResultQueryName");
        return rc == 0 ? result : NULL;
    }
    Result *getRootResult() {
        HPARSINGRESULT root = NULL;
        OstrixCheck(ResultsQueryRootResult(self, &root), "ResultsQueryRootResult");
        return root;
    }
    void exportToFile(const char *pszFileName, RESULTS_EXPORT_FORMAT eExportFormat) {
        std::pair<Results *, RESULTS_EXPORT_FORMAT> what(self, eExportFormat);
        OstrixWriteFile(pszFileName, OstrixExportResults, &what, "ResultsExportToFile");
    }
}
OSTRIX_DUMMY(Results)

// -------------------------------------------------------------- Result
// A result lives inside its Results, which free every result with them: a
// script object that releases a result holds its Results as well, so that
// the Results never go first.
%extend Result {
    // A bare structure start of that Results, in none of its views.
    Result(HPARSINGRESULTS hResults) {
        HPARSINGRESULT result = NULL;
        RC rc = ResultCreate(&result, hResults, RESULT_STRUCTURE_START_TYPE, NULL);
        OstrixCheck(rc, "ResultCreate");
        HPARSINGRESULTS owner = NULL;
        if (rc == RC_SUCCESS && ResultsCreateReference(&owner, hResults) != RC_SUCCESS) {
            ResultDestroy(result);
            result = NULL;
        }
        return result;
    }
    ~Result() {
        HPARSINGRESULTS owner = NULL;
        ResultQueryOwner(self, &owner);
        ResultDestroy(self);
        if (owner)
            ResultsDestroy(owner);
    }
    Value *getValue() {
        Value *value = NULL;
        OstrixCheck(ResultQueryValue(self, &value), "ResultQueryValue");
        return value;
    }
    Mask *getMask() {
        Mask *mask = NULL;
        OstrixCheck(ResultQueryMask(self, &mask), "ResultQueryMask");
        return mask;
    }
    ByteView *getByteView() {
        ByteView *view = NULL;
        OstrixCheck(ResultQueryByteView(self, &view), "ResultQueryByteView");
        return view;
    }
    int getLevel() {
        int32_t level = 0;
        OstrixCheck(ResultQueryLevel(self, &level), "ResultQueryLevel");
        return level;
    }
    int getIteration() {
        int32_t iteration = 0;
        bool alone = false;
        OstrixCheck(ResultQueryIteration(self, &iteration, &alone), "ResultQueryIteration");
        return iteration;
    }
    long long getStartBytePos() {
        int64_t start = 0;
        OstrixCheck(ResultQueryStart(self, &start), "ResultQueryStart");
        return start;
    }
    long long getStartBitPos() {
        uint64_t start = 0;
        OstrixCheck(ResultQueryStartBits(self, &start), "ResultQueryStartBits");
        return (long long)start;
    }
    long long getByteLength() {
        int64_t length = 0;
        OstrixCheck(ResultQueryLength(self, &length), "ResultQueryLength");
        return length;
    }
    long long getBitLength() {
        int64_t length = 0;
        OstrixCheck(ResultQueryLengthBits(self, &length), "ResultQueryLengthBits");
        return length;
    }
    const char *getName() {
        HSTRING name = NULL;
        OstrixCheck(ResultQueryName(self, &name), "ResultQueryName");
        return OstrixText(name);
    }
    Structure *getStructure() {
        HSTRUCTURE structure = NULL;
        int32_t iteration = 0;
        OstrixCheck(ResultQueryStructure(self, &structure, &iteration), "ResultQueryStructure");
        return structure;
    }
    Element *getElement() {
        StructureElement *element = NULL;
        Value *value = NULL;
        int32_t iteration = 0;
        OstrixCheck(ResultQueryStructureElement(self, &element, &value, &iteration), "ResultQueryStructureElement");
        return element;
    }
    void update(Value *value) {
        OstrixCheck(ResultUpdateFile(self, value), "ResultUpdateFile");
    }
    int getType() {
        RESULT_TYPE type = (RESULT_TYPE)0;
        OstrixCheck(ResultQueryType(self, &type), "ResultQueryType");
        return (int)type;
    }
}
OSTRIX_DUMMY(Result)

// ----------------------------------------------------- StructureMapper
// A mapper made by a script maps on the script's thread, in environment 1.
// It has no progress callback of its own: while the script maps with it, it
// asks whether that script is to stop, so that a long mapping, or one whose
// element scripts loop, ends with the script.  (A mapper of the program's,
// which a script reaches as currentMapper, keeps asking its own callback.)

%newobject StructureMapper::process;

%extend StructureMapper {
    StructureMapper(Grammar *pGrammar, ByteArray *pByteArray, LogSrc *pLogSrc) {
        StructureMapper *mapper = NULL;
        OstrixCheck(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_SCRIPTING, pGrammar, pByteArray, pLogSrc),
                    "StructureMapperCreate");
        if (mapper)
            OstrixCheck(StructureMapperSetFillRemaining(mapper, true), "StructureMapperSetFillRemaining");
        return mapper;
    }
    ~StructureMapper() {
        StructureMapperDestroy(self);
    }
    long long mapStructure(Structure *pStructure) {
        int64_t bytes = 0;
        bool failed = false;
        OstrixCheck(StructureMapperProcessStructure(self, pStructure, &bytes, &failed),
                    "StructureMapperProcessStructure");
        return bytes;
    }
    long long mapStructureAtPosition(Structure *pStructure, unsigned long long llPos, unsigned long long llSize) {
        OstrixMappingScript asks(self);
        int64_t bytes = 0;
        bool failed = false;
        BYTEARRAYRANGE range = {llPos, llSize};
        OstrixCheck(StructureMapperProcessStructureAtPosition(self, pStructure, range, &bytes, &failed),
                    "StructureMapperProcessStructureAtPosition");
        return bytes;
    }
    long long mapElementWithSize(Element *pElement, long long maxSize) {
        int64_t bytes = 0;
        bool failed = false;
        OstrixCheck(StructureMapperProcessElementWithSize(self, pElement, maxSize, &bytes, &failed),
                    "StructureMapperProcessElementWithSize");
        return bytes;
    }
    void setDynamicEndianness(ENDIAN_TYPE eEndian) {
        OstrixCheck(StructureMapperSetDynamicEndianness(self, eEndian), "StructureMapperSetDynamicEndianness");
    }
    int getDynamicEndianness() {
        ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
        OstrixCheck(StructureMapperQueryDynamicEndianness(self, &endianness), "StructureMapperQueryDynamicEndianness");
        return (int)endianness;
    }
    ByteArray *getCurrentByteArray() {
        ByteArray *array = NULL;
        OstrixCheck(StructureMapperQueryCurrentByteArray(self, &array), "StructureMapperQueryCurrentByteArray");
        return array;
    }
    ByteView *getCurrentByteView() {
        ByteView *view = NULL;
        OstrixCheck(StructureMapperQueryCurrentByteView(self, &view), "StructureMapperQueryCurrentByteView");
        return view;
    }
    Grammar *getCurrentGrammar() {
        HGRAMMAR grammar = NULL;
        OstrixCheck(StructureMapperQueryCurrentGrammar(self, &grammar), "StructureMapperQueryCurrentGrammar");
        return grammar;
    }
    LogSrc *getCurrentLogSrc() {
        LogSrc *source = NULL;
        OstrixCheck(StructureMapperQueryCurrentLogSrc(self, &source), "StructureMapperQueryCurrentLogSrc");
        return source;
    }
    Results *getCurrentResults() {
        HPARSINGRESULTS results = NULL;
        OstrixCheck(StructureMapperQueryCurrentResults(self, &results), "StructureMapperQueryCurrentResults");
        return results;
    }
    Structure *getCurrentStructure() {
        HSTRUCTURE structure = NULL;
        OstrixCheck(StructureMapperQueryCurrentStructure(self, &structure), "StructureMapperQueryCurrentStructure");
        return structure;
    }
    Element *getCurrentElement() {
        StructureElement *element = NULL;
        OstrixCheck(StructureMapperQueryCurrentStructureElement(self, &element),
                    "StructureMapperQueryCurrentStructureElement");
        return element;
    }
    Element *getCurrentStructureElement() {
        StructureElement *element = NULL;
        OstrixCheck(StructureMapperQueryCurrentStructureElement(self, &element),
                    "StructureMapperQueryCurrentStructureElement");
        return element;
    }
    long long getCurrentOffset() {
        uint64_t offset = 0;
        OstrixCheck(StructureMapperQueryCurrentOffset(self, &offset), "StructureMapperQueryCurrentOffset");
        return (long long)offset;
    }
    void setCurrentOffset(unsigned long long offset) {
        OstrixCheck(StructureMapperSetCurrentOffset(self, offset), "StructureMapperSetCurrentOffset");
    }
    long long getCurrentRemainingSize() {
        uint64_t size = 0;
        OstrixCheck(StructureMapperQueryCurrentRemainingSize(self, &size), "StructureMapperQueryCurrentRemainingSize");
        return (long long)size;
    }
    // A new Results, which the mapper keeps as its current one until its next
    // run; the object answered holds a reference of its own, so the Results
    // goes with the last of the two and a script mapping in a loop does not
    // gather them.
    Results *process() {
        OstrixMappingScript asks(self);
        HPARSINGRESULTS results = NULL, reference = NULL;
        bool failed = false;
        RC rc = StructureMapperProcessFileKeepingResults(self, &results, &failed);
        OstrixCheck(rc, rc == RC_OUT_OF_MEMORY ? "ResultsCreate" : "StructureMapperProcessFile");
        if (results)
            OstrixCheck(ResultsCreateReference(&reference, results), "ResultsCreateReference");
        return reference;
    }
    void dump(const char *pszOutputFile) {
        OstrixMappingScript asks(self);
        OstrixWriteFile(pszOutputFile, OstrixDumpMapping, self, "StructureMapperDumpFile");
    }
}
OSTRIX_DUMMY(StructureMapper)
