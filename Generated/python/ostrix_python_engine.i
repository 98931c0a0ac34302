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
    else if (type == SWIGTYPE_p_Result)
        rc = ResultCreateReference((HPARSINGRESULT *)&copy, (HPARSINGRESULT)handle);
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
