// Python: argument conversions, out-parameters and failing core calls.
// Text is str (UTF-8 both ways), raw data bytes, every integer an int.

// The run time finds its type table through this program, not by importing
// the module "swig_runtime_data4" when a conversion first needs a type (a
// string argument that is not a str, for one): a script that replaced
// __import__ or took that module out of sys.modules left the look-up with no
// table, and the run time read through a null pointer.  The table is handed
// out once the module's initialization has filled it.
%begin %{
#define SWIG_LINK_RUNTIME 1
%}
%runtime %{
static void *OstrixTypeTable = NULL;
void *SWIG_ReturnGlobalTypeList(void *) { return OstrixTypeTable; }
%}
%init %{
    OstrixTypeTable = &swig_module;
%}

%{
#include <climits>
#include <cstdio>

// A failing core call is recorded while the method's steps go on (the last
// one recorded wins) and raised when the method is done, with the
// interpreter lock held again.  Each thread records its own.
struct OstrixPendingFailure {
    RC rc;
    const char *function;
};
static thread_local OstrixPendingFailure OstrixPending = {0, NULL};

// The Python exception of a core code; none for the codes that are not
// failures a script should see (scripting and expression codes, a cancel).
static PyObject *OstrixExceptionOf(RC rc)
{
    const char *text = NULL;
    if (rc == 0 || RCQueryText(rc, &text) != 0 || !text)
        return NULL;
    switch (rc) {
    case RC_OUT_OF_MEMORY:
    case RC_ENOMEM:
        return PyExc_MemoryError;
    case RC_OUT_OF_RANGE:
        return PyExc_IndexError;
    case RC_MMAP_ERROR:
    case RC_STAT_ERROR:
    case RC_INVALID_PARAMETER:
    case RC_INVALID_CONTEXT:
    case RC_EIO:
        return PyExc_OSError;
    case RC_EFTYPE:
        return PyExc_TypeError;
    case RC_EOVERFLOW:
        return PyExc_OverflowError;
    default:
        break;
    }
    if (rc >= RC_WRONG_CONTEXT && rc <= RC_FILE_FLUSH)
        return PyExc_OSError;
    if ((rc >= RC_ERROR_GETTING_BASE_NAME_FROM_PATH && rc <= RC_ERROR_GETTING_MODULE_FILE_NAME) || (rc >= RC_INVALID_FORMAT && rc <= RC_SET_ENV_VAR) ||
        (rc >= RC_CREATE_DIRECTORY && rc <= RC_COMMIT_SAVE_FILE) || rc == RC_NO_XML_DOCUMENT_TYPE ||
        rc == RC_WRONG_XML_DOCUMENT_TYPE || rc == RC_OPEN_ICU_CONVERTER || (rc >= RC_CLASS_NOT_FOUND && rc <= RC_EXPR_GENERIC_ERROR))
        return NULL;
    return PyExc_RuntimeError;
}

static void OstrixCheck(RC rc, const char *function)
{
    if (rc != 0 && OstrixExceptionOf(rc)) {
        OstrixPending.rc = rc;
        OstrixPending.function = function;
    }
}

// Failures of the binding's own, recorded the same way: a refused call
// (IndexError with its text), a failure raised in every language (OSError
// with its text) and the end of an iterator's items (RuntimeError whose
// value is the class StopIteration).
enum { OSTRIX_REFUSED = -1, OSTRIX_NO_MORE_ITEMS = -2, OSTRIX_FAILED = -3 };
static thread_local char OstrixRefusal[256];

static void OstrixRefuse(const char *text)
{
    snprintf(OstrixRefusal, sizeof OstrixRefusal, "%s", text ? text : "Refused");
    OstrixPending.rc = OSTRIX_REFUSED;
    OstrixPending.function = OstrixRefusal;
}

static void OstrixFail(RC rc, const char *function, const char *what)
{
    const char *text = NULL;
    RCQueryText(rc, &text);
    snprintf(OstrixRefusal, sizeof OstrixRefusal, "%s: %s (%s)", function ? function : "?",
             text ? text : "<unknown>", what ? what : "");
    OstrixPending.rc = OSTRIX_FAILED;
    OstrixPending.function = OstrixRefusal;
}

static void OstrixNoMoreItems(void)
{
    OstrixPending.rc = OSTRIX_NO_MORE_ITEMS;
    OstrixPending.function = NULL;
}

// Raises the recorded failure, if any: "<core function>: <code text>".
static bool OstrixRaisePending(void)
{
    OstrixPendingFailure failure = OstrixPending;
    OstrixPending.rc = 0;
    if (failure.rc == 0)
        return false;
    if (failure.rc == OSTRIX_REFUSED) {
        PyErr_SetString(PyExc_IndexError, OstrixRefusal);
        return true;
    }
    if (failure.rc == OSTRIX_FAILED) {
        PyErr_SetString(PyExc_OSError, OstrixRefusal);
        return true;
    }
    if (failure.rc == OSTRIX_NO_MORE_ITEMS) {
        PyErr_SetObject(PyExc_RuntimeError, PyExc_StopIteration);
        return true;
    }
    const char *text = NULL;
    RCQueryText(failure.rc, &text);
    char message[256];
    snprintf(message, sizeof message, "%s: %s", failure.function ? failure.function : "?", text ? text : "<unknown>");
    PyErr_SetString(OstrixExceptionOf(failure.rc), message);
    return true;
}

// Script objects of the records that count references hold one reference of
// their own (ostrix_python_engine.i): a record never goes while a script
// still holds an object of it.
static bool OstrixRetain(swig_type_info *type, void *handle);

// Bytes read from a view for a script; the result conversion makes them a
// bytes object and frees them.
struct OstrixBytes {
    char *data;
    size_t size;
};

// What an object taken back from a script points at (PythonBindingRevoke):
// no record, and every method refuses it.
static char OstrixRevoked;

static PyObject *OstrixNewObject(void *handle, swig_type_info *type, int flags)
{
    if (handle && !(flags & SWIG_POINTER_OWN) && OstrixRetain(type, handle))
        flags |= SWIG_POINTER_OWN;
    return SWIG_NewPointerObj(handle, type, flags);
}
%}

%exception {
    OstrixPending.rc = 0;
    if (OstrixStopBefore("$symname")) {
        PyErr_SetString(PyExc_KeyboardInterrupt, OstrixStopText);
        SWIG_fail;
    }
    $action
    if (OstrixRaisePending())
        SWIG_fail;
}

// An object the program took back from a script whose run is over (the
// mapper it was handed, an argument of its entry function) refuses every
// call, as the object of a method and as an argument.
%typemap(check) SWIGTYPE *
%{  if ((const void *)$1 == (const void *)&OstrixRevoked) {
      PyErr_SetString(PyExc_RuntimeError, "in method '$symname': the object was handed to a script run that is over");
      SWIG_fail;
    }%}

// Enumerations, also those the interface passes as plain numbers: an int that
// is none of the type's values (ostrix_types.i) raises ValueError naming the
// argument, and the core is not called; anything but an int is a TypeError.
%typemap(in) enum SWIGTYPE, NUMBER_TYPE, SIGNED_TYPE, ORDER_TYPE
%{  {
      if (!PyLong_Check($input))
        SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type '$1_type'");
      int overflow = 0;
      long long number = PyLong_AsLongLongAndOverflow($input, &overflow);
      if (number == -1 && PyErr_Occurred())
        SWIG_fail;
      if (overflow != 0 || !OstrixEnumHas<$1_ltype>((double)number)) {
        PyErr_Format(PyExc_ValueError, "in method '$symname', argument $argnum (%s) of type '$1_type': %R is none of its values (%lld to %lld)",
                     "$parmname", $input, OstrixEnumRange<$1_ltype>::first, OstrixEnumRange<$1_ltype>::last);
        SWIG_fail;
      }
      $1 = ($1_ltype)number;
    }%}

// Records handed to a script hold their record alive (see OstrixRetain).
%typemap(out) SWIGTYPE * {
    $result = OstrixNewObject(SWIG_as_voidptr($1), $descriptor, $owner | %newpointer_flags);
}

// A script-module handle held by value: the object carries the handle itself
// (none refused, as for every by-value argument).
%typemap(out) HSCRIPTENGINE_MODULE
%{  $result = SWIG_NewPointerObj((void *)$1, $&1_descriptor, 0);%}
%typemap(in) HSCRIPTENGINE_MODULE (void *handle = NULL)
%{  if ($input == Py_None) {
      SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
    }
    if (!SWIG_IsOK(SWIG_ConvertPtr($input, &handle, $&1_descriptor, 0))) {
      SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type '$1_type'");
    }
    $1 = ($1_ltype)handle;%}
%typemap(typecheck) HSCRIPTENGINE_MODULE
%{  $1 = SWIG_IsOK(SWIG_ConvertPtr($input, NULL, $&1_descriptor, 0));%}

// A byte pattern: bytes (its bytes), None, or a pointer object.  Its length
// never reaches past the end of the bytes given as the pattern.
%typemap(in) BYTE const *pattern
%{  if (PyBytes_Check($input)) {
      $1 = ($1_ltype)PyBytes_AS_STRING($input);
    } else if ($input == Py_None) {
      $1 = NULL;
    } else if (!SWIG_IsOK(SWIG_ConvertPtr($input, (void **)&$1, $descriptor, 0))) {
      SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type 'BYTE const *'");
    }%}
%typemap(in) size_t patternLength
%{  {
      unsigned long long count = PyLong_Check($input) ? PyLong_AsUnsignedLongLong($input) : 0;
      if (!PyLong_Check($input) || PyErr_Occurred()) {
        PyErr_Clear();
        SWIG_exception_fail(PyLong_Check($input) ? SWIG_OverflowError : SWIG_TypeError,
                            "in method '$symname', argument $argnum of type 'size_t'");
      }
      PyObject *pattern = swig_obj[$argnum - 2];
      if (PyBytes_Check(pattern) && count > (unsigned long long)PyBytes_GET_SIZE(pattern))
        count = (unsigned long long)PyBytes_GET_SIZE(pattern);
      $1 = ($1_ltype)count;
    }%}

// The text out-parameter of ByteView.readString: no argument of the script's
// (readString(position, length, encoding)); the text comes back as the
// method's result.
%typemap(in, numinputs=0) char **ppszString (char *text = NULL)
%{  $1 = &text;%}
%typemap(argout) char **ppszString
%{  Py_XDECREF($result);
    $result = text$argnum ? SWIG_FromCharPtr(text$argnum) : (Py_INCREF(Py_None), Py_None);%}
%typemap(freearg) char **ppszString
%{  free(text$argnum);%}

// Bytes read from a view (ByteView._readAt, ostrix_python_engine.i).  The
// class files' %extend blocks are wrapped where the class is declared, so
// every conversion they use is given here.
%typemap(out) OstrixBytes
%{  $result = $1.data || $1.size == 0 ? PyBytes_FromStringAndSize($1.data, (Py_ssize_t)$1.size) : NULL;
    free($1.data);
    if (!$result) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_MemoryError, "ByteView.read: out of memory");
      SWIG_fail;
    }%}

// Neither form of setDescription: NotImplementedError with SWIG's text.
%feature("shadow") Structure::setDescription %{
def setDescription(self, *args):
    try:
        return $action(self, *args)
    except TypeError as error:
        if str(error).startswith("Wrong number or type of arguments for overloaded function"):
            raise NotImplementedError(str(error)) from None
        raise
%}
