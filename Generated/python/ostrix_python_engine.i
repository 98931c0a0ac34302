// Python: what only Python scripts have (the file side of ByteView and
// debugLog), and the entry points of the Python engine (declared in
// c/scripting/pythonbinding.h).

%{
#include "pythonbinding.h"

%}

// The file-like side of ByteView: read, readinto, seek and tell with the
// rules of io.BytesIO (a position past the end reads nothing), so that
// io.BufferedReader, struct and zipfile take a view like any binary file.
%extend ByteView {
    // count bytes from position (fewer at the end), read in pieces so that no
    // single access of the view spans more than a piece.
    OstrixBytes _readAt(long long position, long long count) {
        OstrixBytes bytes = {NULL, 0};
        BYTEARRAYLENGTH length = 0;
        RC rc = ByteViewQueryLength(self, &length);
        OstrixCheck(rc, "ByteViewQueryLength");
        if (rc != 0 || position < 0 || count <= 0 || (unsigned long long)position >= length)
            return bytes;
        unsigned long long size = length - (unsigned long long)position;
        if ((unsigned long long)count < size)
            size = (unsigned long long)count;
        if (size > (unsigned long long)PY_SSIZE_T_MAX) {
            OstrixCheck(RC_OUT_OF_MEMORY, "ByteViewAccess");
            return bytes;
        }
        bytes.data = (char *)malloc(size ? size : 1);
        if (!bytes.data) {
            OstrixCheck(RC_OUT_OF_MEMORY, "ByteViewAccess");
            return bytes;
        }
        const unsigned long long piece = 1 << 20;
        for (unsigned long long done = 0; done < size;) {
            unsigned long long step = size - done < piece ? size - done : piece;
            BYTEARRAYRANGE range = {(BYTEARRAYPOS)position + done, (BYTEARRAYLENGTH)step};
            const uint8_t *data = NULL;
            rc = ByteViewAccess(self, &range, &data);
            if (rc != 0 || !data) {
                OstrixCheck(rc ? rc : RC_FILE_READ, "ByteViewAccess");
                free(bytes.data);
                bytes.data = NULL;
                return bytes;
            }
            memcpy(bytes.data + done, data, step);
            done += step;
        }
        bytes.size = (size_t)size;
        return bytes;
    }

    %pythoncode %{
    def _file_position(self):
        return self.__dict__.get("_position", 0)

    def read(self, size=-1):
        """Reads up to size bytes (all that is left without one) from the position."""
        if size is None:
            size = -1
        size = _operator.index(size)
        position = self._file_position()
        left = self.getLength() - position
        if left <= 0 or size == 0:
            return b""
        data = self._readAt(position, left if size < 0 else min(size, left))
        self.__dict__["_position"] = position + len(data)
        return data

    def readinto(self, buffer):
        """Reads into a writable buffer; the number of bytes read."""
        target = memoryview(buffer).cast("B")
        data = self.read(len(target))
        target[:len(data)] = data
        return len(data)

    def seek(self, offset, whence=0):
        """Moves the position as io.BytesIO does; the new position."""
        offset = _operator.index(offset)
        if whence == 0:
            if offset < 0:
                raise ValueError("negative seek value %d" % offset)
            position = offset
        elif whence == 1:
            position = max(0, self._file_position() + offset)
        elif whence == 2:
            position = max(0, self.getLength() + offset)
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        self.__dict__["_position"] = position
        return position

    def tell(self):
        """The position."""
        return self._file_position()

    def readable(self):
        return True

    def seekable(self):
        return True

    def writable(self):
        return False

    def isatty(self):
        return False

    def flush(self):
        pass

    def close(self):
        pass

    @property
    def closed(self):
        return False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
    %}
}

%pythonbegin %{
import operator as _operator
%}

// debugLog(text): the text goes to the debug channel of the engine running
// the script on this thread (none outside the program: traced, the code
// comes back).  It keeps the interpreter lock: it finds its engine through
// the calling thread.
%nothread debugLog;
%inline %{
RC debugLog(const char *text)
{
    return PythonBindingDebugLog(text);
}
%}

%header %{
static RC (*OstrixDebugLogHandler)(const char *text) = NULL;

void PythonBindingSetDebugLog(RC (*handler)(const char *text))
{
    OstrixDebugLogHandler = handler;
}

RC PythonBindingDebugLog(const char *text)
{
    if (!OstrixDebugLogHandler) {
        TRACE_ERROR("No script engine object available");
        return RC_INVALID_PARAMETER;
    }
    return OstrixDebugLogHandler(text);
}

// Takes a reference for a script object of a record that counts them; false
// for the records that do not (the mapper, the binding's own record).
static bool OstrixRetain(swig_type_info *type, void *handle)
{
    void *copy = NULL;
    RC rc = RC_NOT_IMPLEMENTED;
    if (type == SWIGTYPE_p_ByteArray)
        rc = ByteArrayCreateReference((ByteArray **)&copy, (ByteArray *)handle);
    else if (type == SWIGTYPE_p_ByteView)
        rc = ByteViewCreateReference((ByteView **)&copy, (ByteView *)handle);
    else if (type == SWIGTYPE_p_Value)
        rc = ValueCreateReference((Value **)&copy, (Value *)handle);
    else if (type == SWIGTYPE_p_Mask)
        rc = MaskCreateReference((Mask **)&copy, (Mask *)handle);
    else if (type == SWIGTYPE_p_Structure)
        rc = StructureCreateReference((HSTRUCTURE *)&copy, (HSTRUCTURE)handle);
    else if (type == SWIGTYPE_p_Element)
        rc = StructureElementCreateReference((StructureElement **)&copy, (StructureElement *)handle);
    else if (type == SWIGTYPE_p_Grammar)
        rc = GrammarCreateReference((HGRAMMAR *)&copy, (HGRAMMAR)handle);
    else if (type == SWIGTYPE_p_GrammarManager)
        rc = GrammarMgrCreateReference((GrammarMgr **)&copy, (GrammarMgr *)handle);
    else if (type == SWIGTYPE_p_Results)
        rc = ResultsCreateReference((HPARSINGRESULTS *)&copy, (HPARSINGRESULTS)handle);
    else if (type == SWIGTYPE_p_Result) {
        // The object's release drops its Results too (ostrix_mapping.i).
        HPARSINGRESULTS owner = NULL, ownerCopy = NULL;
        rc = ResultQueryOwner((HPARSINGRESULT)handle, &owner);
        if (rc == 0 && owner)
            rc = ResultsCreateReference(&ownerCopy, owner);
        if (rc == 0 && owner)
            rc = ResultCreateReference((HPARSINGRESULT *)&copy, (HPARSINGRESULT)handle);
        if (rc != 0 && ownerCopy)
            ResultsDestroy(ownerCopy);
        if (rc == 0 && !owner)
            rc = RC_NOT_IMPLEMENTED;
    }
    else if (type == SWIGTYPE_p_LogSrc)
        rc = LogSrcCreateReference((LogSrc **)&copy, (LogSrc *)handle);
    else if (type == SWIGTYPE_p_Log)
        rc = LogCreateReference((Log **)&copy, (Log *)handle);
    else if (type == SWIGTYPE_p_QorString)
        rc = StringCreateReference((HSTRING *)&copy, (HSTRING)handle);
    else if (type == SWIGTYPE_p_StringFactory)
        rc = StringFactoryCreateReference((StringFactory **)&copy, (StringFactory *)handle);
    return rc == 0;
}

void PythonBindingInitializeTypes(void)
{
    OstrixSetTypeTexts();
}

RC PythonBindingQueryType(const char *className, void **typeRecord)
{
    if (typeRecord)
        *typeRecord = OstrixQueryScriptClass(className);
    return 0;
}

PyObject *PythonBindingWrapHandle(void *typeRecord, void *handle)
{
    if (!handle)
        Py_RETURN_NONE;
    return OstrixNewObject(handle, (swig_type_info *)typeRecord, 0);
}

void PythonBindingRevoke(PyObject *object)
{
    SwigPyObject *wrapped = object ? SWIG_Python_GetSwigThis(object) : NULL;
    if (!wrapped || !wrapped->ptr || wrapped->ptr == &OstrixRevoked)
        return;
    void *handle = wrapped->ptr;
    const int owned = wrapped->own;
    wrapped->ptr = &OstrixRevoked;
    wrapped->own = 0;
    if (owned) {
        // The reference it held goes as its release would let it go.
        PyObject *release = SWIG_NewPointerObj(handle, wrapped->ty, SWIG_POINTER_OWN);
        Py_XDECREF(release);
    }
}

bool PythonBindingIsObject(PyObject *object, void *typeRecord, void *handle)
{
    if (!object || object == Py_None)
        return handle == NULL;
    SwigPyObject *wrapped = SWIG_Python_GetSwigThis(object);
    return wrapped && wrapped->ty == (swig_type_info *)typeRecord && wrapped->ptr == handle;
}
%}

%init %{
    OstrixSetTypeTexts();
%}

// ---------------------------------------------------------- iterators
// Python only: walks over the top-level structures of a grammar, the
// elements of a structure, the children of a result and the results of a
// Results in position order.  An iterator is a small record of the binding;
// only the element iterator keeps its structure alive.  An index at or past
// the end raises RuntimeError whose value is StopIteration; the generated
// `next` checks the length first, so a for loop ends as usual.
%{
struct StructureIterator {
    HSTRUCTURE hRootStructure;
    int iCurrentIndex;
};
struct ElementIterator {
    HSTRUCTURE hStructure;
    int iCurrentIndex;
};
struct ResultIterator {
    HPARSINGRESULT hRootResult;
    int iCurrentIndex;
};
struct ResultsIterator {
    HPARSINGRESULTS hResults;
    int iCurrentIndex;
};

template <typename Iterator> static Iterator *OstrixNewIterator(void)
{
    Iterator *iterator = (Iterator *)calloc(1, sizeof(Iterator));
    if (!iterator)
        OstrixCheck(RC_OUT_OF_MEMORY, "calloc");
    return iterator;
}

// The structure of the root's element at the index (None for an element of
// another kind, traced).
static Structure *OstrixTopLevelStructure(HSTRUCTURE root, int index)
{
    int32_t count = 0;
    RC rc = StructureQueryElementCount(root, &count);
    OstrixCheck(rc, "StructureQueryElementCount");
    if (rc != 0)
        return NULL;
    if (index >= count) {
        OstrixNoMoreItems();
        return NULL;
    }
    StructureElement *element = NULL;
    STRUCTURE_ELEMENT_TYPE type = ELEMENT_NONE;
    HSTRUCTURE structure = NULL;
    rc = StructureQueryElementByIndex(root, index, &element);
    OstrixCheck(rc, "StructureQueryElementByIndex");
    if (rc == 0) {
        rc = StructureElementQueryType(element, &type);
        OstrixCheck(rc, "StructureElementQueryType");
    }
    if (rc == 0 && type != ELEMENT_STRUCTURE)
        TRACE_ERROR("Invalid element type of element '%d' in root structure", index);
    else if (rc == 0)
        OstrixCheck(StructureElementStructureQueryStructure(element, &structure),
                    "StructureElementStructureQueryStructure");
    return structure;
}

static Element *OstrixStructureElement(HSTRUCTURE structure, int index)
{
    int32_t count = 0;
    RC rc = StructureQueryElementCount(structure, &count);
    OstrixCheck(rc, "StructureQueryElementCount");
    if (rc != 0)
        return NULL;
    if (index >= count) {
        OstrixNoMoreItems();
        return NULL;
    }
    StructureElement *element = NULL;
    OstrixCheck(StructureQueryElementByIndex(structure, index, &element), "StructureQueryElementByIndex");
    return element;
}

static Result *OstrixChildResult(HPARSINGRESULT parent, int index)
{
    int32_t count = 0;
    RC rc = ResultQueryChildCount(parent, &count);
    OstrixCheck(rc, "ResultQueryChildCount");
    if (rc != 0)
        return NULL;
    if (index >= count) {
        OstrixNoMoreItems();
        return NULL;
    }
    HPARSINGRESULT child = NULL;
    OstrixCheck(ResultQueryChildByIndex(parent, index, &child), "ResultQueryChildByIndex");
    return child;
}

static Result *OstrixPositionResult(HPARSINGRESULTS results, int index)
{
    int64_t count = 0;
    RC rc = ResultsQueryResultCount(results, &count);
    OstrixCheck(rc, "ResultsQueryResultCount");
    if (rc != 0)
        return NULL;
    if (index >= count) {
        OstrixNoMoreItems();
        return NULL;
    }
    HPARSINGRESULT result = NULL;
    OstrixCheck(ResultsQueryResultByIndex(results, index, &result), "ResultsQueryResultByIndex");
    return result;
}

// The element iterator holds its structure: assigning another one takes it
// and lets the old one go.
static HSTRUCTURE ElementIterator_hStructure_get(ElementIterator *self) { return self->hStructure; }
static void ElementIterator_hStructure_set(ElementIterator *self, HSTRUCTURE structure)
{
    HSTRUCTURE taken = NULL;
    if (structure && StructureCreateReference(&taken, structure) != 0) {
        OstrixCheck(RC_INVALID_PARAMETER, "StructureCreateReference");
        return;
    }
    if (self->hStructure && StructureDestroy(self->hStructure) != 0)
        REPORT_DESTROY("Structure", "StructureDestroy");
    self->hStructure = taken;
}
%}

%define OSTRIX_ITERATION
    %pythoncode %{
    def __iter__(self):
        return self

    def next(self):
        if self.currentIndex() >= self.__len__():
            raise StopIteration
        return self.nextElement()

    __next__ = next
    %}
%enddef

struct StructureIterator {
    HSTRUCTURE hRootStructure;
    int iCurrentIndex;
};
%extend StructureIterator {
    StructureIterator(Grammar *grammar) {
        StructureIterator *iterator = OstrixNewIterator<StructureIterator>();
        if (iterator)
            OstrixCheck(GrammarQueryRootNode(grammar, &iterator->hRootStructure), "GrammarQueryRootNode");
        return iterator;
    }
    ~StructureIterator() {
        free(self);
    }
    int currentIndex() {
        return self->iCurrentIndex;
    }
    int __len__() {
        int32_t count = 0;
        OstrixCheck(StructureQueryElementCount(self->hRootStructure, &count), "StructureQueryElementCount");
        return count;
    }
    Structure *__getitem__(int iIndex) {
        return OstrixTopLevelStructure(self->hRootStructure, iIndex);
    }
    // Moves on past an element of another kind too, so that a walk ends.
    Structure *nextElement() {
        int32_t count = 0;
        if (StructureQueryElementCount(self->hRootStructure, &count) == 0 && self->iCurrentIndex >= 0 &&
            self->iCurrentIndex < count) {
            Structure *structure = OstrixTopLevelStructure(self->hRootStructure, self->iCurrentIndex);
            self->iCurrentIndex++;
            return structure;
        }
        return OstrixTopLevelStructure(self->hRootStructure, self->iCurrentIndex);
    }
    OSTRIX_ITERATION
}

struct ElementIterator {
    int iCurrentIndex;
};
%extend ElementIterator {
    HSTRUCTURE hStructure;
    ElementIterator(Structure *structure) {
        ElementIterator *iterator = OstrixNewIterator<ElementIterator>();
        if (iterator)
            OstrixCheck(StructureCreateReference(&iterator->hStructure, structure), "StructureCreateReference");
        return iterator;
    }
    ~ElementIterator() {
        if (self->hStructure && StructureDestroy(self->hStructure) != 0)
            REPORT_DESTROY("Structure", "StructureDestroy");
        free(self);
    }
    int currentIndex() {
        return self->iCurrentIndex;
    }
    int __len__() {
        int32_t count = 0;
        OstrixCheck(StructureQueryElementCount(self->hStructure, &count), "StructureQueryElementCount");
        return count;
    }
    Element *__getitem__(int iIndex) {
        return OstrixStructureElement(self->hStructure, iIndex);
    }
    Element *nextElement() {
        Element *element = OstrixStructureElement(self->hStructure, self->iCurrentIndex);
        if (element)
            self->iCurrentIndex++;
        return element;
    }
    OSTRIX_ITERATION
}

struct ResultIterator {
    HPARSINGRESULT hRootResult;
    int iCurrentIndex;
};
%extend ResultIterator {
    ResultIterator(Result *pResult) {
        ResultIterator *iterator = OstrixNewIterator<ResultIterator>();
        if (iterator)
            iterator->hRootResult = pResult;
        return iterator;
    }
    ~ResultIterator() {
        free(self);
    }
    int currentIndex() {
        return self->iCurrentIndex;
    }
    int __len__() {
        int32_t count = 0;
        OstrixCheck(ResultQueryChildCount(self->hRootResult, &count), "ResultQueryChildCount");
        return count;
    }
    Result *__getitem__(int iIndex) {
        return OstrixChildResult(self->hRootResult, iIndex);
    }
    Result *nextElement() {
        Result *result = OstrixChildResult(self->hRootResult, self->iCurrentIndex);
        if (result)
            self->iCurrentIndex++;
        return result;
    }
    OSTRIX_ITERATION
}

struct ResultsIterator {
    HPARSINGRESULTS hResults;
    int iCurrentIndex;
};
%extend ResultsIterator {
    ResultsIterator(Results *pResults) {
        ResultsIterator *iterator = OstrixNewIterator<ResultsIterator>();
        if (iterator)
            iterator->hResults = pResults;
        return iterator;
    }
    ~ResultsIterator() {
        free(self);
    }
    int currentIndex() {
        return self->iCurrentIndex;
    }
    int __len__() {
        int64_t count = 0;
        OstrixCheck(ResultsQueryResultCount(self->hResults, &count), "ResultsQueryResultCount");
        return count > INT32_MAX ? INT32_MAX : (int)count;
    }
    Result *__getitem__(int iIndex) {
        return OstrixPositionResult(self->hResults, iIndex);
    }
    Result *nextElement() {
        Result *result = OstrixPositionResult(self->hResults, self->iCurrentIndex);
        if (result)
            self->iCurrentIndex++;
        return result;
    }
    OSTRIX_ITERATION
}

// ------------------------------------------- Python-only class methods
%newobject Result::getStringRepresentation;

%extend Grammar {
    %pythoncode %{
    def structures(self):
        """A new StructureIterator over the grammar's top-level structures."""
        return StructureIterator(self)
    %}
}

%extend Structure {
    %pythoncode %{
    def elements(self):
        """A new ElementIterator over the structure's elements."""
        return ElementIterator(self)
    %}
}

%extend Results {
    %pythoncode %{
    def results(self):
        """A new ResultsIterator over the results in position order."""
        return ResultsIterator(self)
    %}
}

%extend Result {
    // The value as text, strings without quotes; None without a text.
    char *getStringRepresentation() {
        HSTRING text = NULL;
        HSTRING fixedName = NULL;
        char *copy = NULL;
        RC rc = StringCreate(&text, NULL);
        OstrixCheck(rc, "StringCreate");
        if (rc == 0) {
            rc = ResultQueryStringRepresentation(self, text, false, &fixedName);
            OstrixCheck(rc, "ResultQueryStringRepresentation");
        }
        const char *utf8 = rc == 0 ? OstrixText(text) : NULL;
        if (utf8) {
            // The wrapper frees a new text with free() (%newobject).
            size_t size = strlen(utf8) + 1;
            copy = (char *)malloc(size);
            if (copy)
                memcpy(copy, utf8, size);
        }
        OstrixReleaseString(text);
        return copy;
    }
    %pythoncode %{
    def results(self):
        """A new ResultIterator over the result's children."""
        return ResultIterator(self)
    %}
}

// The number kind and string length kind constants of the class Element are
// module constants too, without the prefix, as scripts reach every other one.
%pythoncode %{
NUMBER_INTEGER = Element.NUMBER_INTEGER
NUMBER_FLOAT = Element.NUMBER_FLOAT
STRING_LENGTH_FIXED = Element.STRING_LENGTH_FIXED
STRING_LENGTH_ZERO_TERMINATED = Element.STRING_LENGTH_ZERO_TERMINATED
STRING_LENGTH_PASCAL = Element.STRING_LENGTH_PASCAL
STRING_LENGTH_DELIMITER_TERMINATED = Element.STRING_LENGTH_DELIMITER_TERMINATED
%}

%pythoncode %{
class NumberValue(Value):
    """A fake number value class"""

class StringValue(Value):
    """A fake string value class"""

class BinaryElement(Element):
    """A fake binary element class"""

class GrammarRefElement(Element):
    """A fake grammar reference element class"""

class NumberElement(Element):
    """A fake number element class"""

class OffsetElement(Element):
    """A fake offset element class"""

class ScriptElement(Element):
    """A fake script element class"""

class StringElement(Element):
    """A fake string element class"""

class StructureElement(Element):
    """A fake structure element class"""

class StructureRefElement(Element):
    """A fake structure reference element class"""
%}

%init %{
    SWIGTYPE_p__RESULT->str = "struct _RESULT *|HPARSINGRESULT";
%}
