// Whether compiled Python code reaches anything beyond the objects it makes
// itself, read from its bytecode.  Everything outside a run comes in by a
// name: a global, a builtin, an import, or an attribute of an object that
// leads on (a frame, a codec, a format string's fields).  Code that loads no
// name, only assigns its module-level names, and asks its own objects (made
// from its constants: numbers, strings, bytes, tuples, lists, dicts, sets,
// its own functions) only for their plain methods computes the same at every
// run, whatever ran before it, and leaves nothing another run would read
// other than what it assigns anew each time.
//
// The opcodes and the attribute names are taken from the interpreter when it
// starts, before any script can change the modules they come from; an opcode
// not named here is taken as reaching out.
#include "pythonreach.h"

#include "scriptreach.h"

#include <array>
#include <string>
#include <unordered_set>

namespace {

// Opcodes that only move the code's own values: constants, locals, cells,
// operators of the built-in types, building and unpacking, jumps, calls of
// what the code holds, making its own functions and generators, catching
// what it raised.
const char *const kOwnOpcodes[] = {
    "CACHE",
    "NOP",
    "POP_TOP",
    "RESUME",
    "EXTENDED_ARG",
    "LOAD_CONST",
    "RETURN_VALUE",
    "RETURN_CONST",
    "LOAD_FAST",
    "LOAD_FAST_CHECK",
    "LOAD_FAST_AND_CLEAR",
    "LOAD_FAST_LOAD_FAST",
    "STORE_FAST",
    "STORE_FAST_LOAD_FAST",
    "STORE_FAST_STORE_FAST",
    "STORE_FAST_MAYBE_NULL",
    "DELETE_FAST",
    "LOAD_CLOSURE",
    "LOAD_DEREF",
    "STORE_DEREF",
    "DELETE_DEREF",
    "MAKE_CELL",
    "COPY_FREE_VARS",
    "BINARY_OP",
    "BINARY_SUBSCR",
    "STORE_SUBSCR",
    "DELETE_SUBSCR",
    "BINARY_SLICE",
    "STORE_SLICE",
    "UNARY_NEGATIVE",
    "UNARY_NOT",
    "UNARY_INVERT",
    "UNARY_POSITIVE",
    "TO_BOOL",
    "COMPARE_OP",
    "IS_OP",
    "CONTAINS_OP",
    "BUILD_TUPLE",
    "BUILD_LIST",
    "BUILD_SET",
    "BUILD_MAP",
    "BUILD_CONST_KEY_MAP",
    "BUILD_STRING",
    "BUILD_SLICE",
    "LIST_APPEND",
    "SET_ADD",
    "MAP_ADD",
    "LIST_EXTEND",
    "SET_UPDATE",
    "DICT_UPDATE",
    "DICT_MERGE",
    "LIST_TO_TUPLE",
    "FORMAT_VALUE",
    "FORMAT_SIMPLE",
    "FORMAT_WITH_SPEC",
    "CONVERT_VALUE",
    "GET_ITER",
    "FOR_ITER",
    "END_FOR",
    "JUMP_FORWARD",
    "JUMP_BACKWARD",
    "JUMP_BACKWARD_NO_INTERRUPT",
    "JUMP_IF_FALSE_OR_POP",
    "JUMP_IF_TRUE_OR_POP",
    "POP_JUMP_IF_FALSE",
    "POP_JUMP_IF_TRUE",
    "POP_JUMP_IF_NONE",
    "POP_JUMP_IF_NOT_NONE",
    "POP_JUMP_FORWARD_IF_FALSE",
    "POP_JUMP_FORWARD_IF_TRUE",
    "POP_JUMP_BACKWARD_IF_FALSE",
    "POP_JUMP_BACKWARD_IF_TRUE",
    "POP_JUMP_FORWARD_IF_NONE",
    "POP_JUMP_FORWARD_IF_NOT_NONE",
    "POP_JUMP_BACKWARD_IF_NONE",
    "POP_JUMP_BACKWARD_IF_NOT_NONE",
    "COPY",
    "SWAP",
    "UNPACK_SEQUENCE",
    "UNPACK_EX",
    "LOAD_ATTR",
    "LOAD_METHOD",
    "PRECALL",
    "CALL",
    "CALL_KW",
    "CALL_FUNCTION_EX",
    "KW_NAMES",
    "PUSH_NULL",
    "MAKE_FUNCTION",
    "SET_FUNCTION_ATTRIBUTE",
    "RETURN_GENERATOR",
    "YIELD_VALUE",
    "GET_YIELD_FROM_ITER",
    "SEND",
    "END_SEND",
    "POP_EXCEPT",
    "PUSH_EXC_INFO",
    "RERAISE",
    "CHECK_EXC_MATCH",
    "RAISE_VARARGS",
    "LOAD_ASSERTION_ERROR",
};

// The types of the values such code makes, whose plain attributes it may ask
// for, and those whose attributes lead out (a generator's frame, a
// function's globals): a name of both is not taken.
const char *const kOwnTypes = "(int, float, complex, bool, str, bytes, bytearray, list, tuple, dict, set, "
                              "frozenset, slice, memoryview, type({}.keys()), type({}.values()), type({}.items()))";
const char *const kLeadingOut = "(type(lambda: 0), type((lambda: (yield))()), type(len), type([].append), "
                                "type(''.join), type(int.__add__), type(int.__dict__['from_bytes']))";
// Methods of those types that read beyond the value: codecs are looked up in
// a registry scripts can add to; format strings read any attribute.
const char *const kReachingMethods[] = {"encode", "decode", "format", "format_map"};

struct Knowledge {
    bool ready = false;
    std::array<bool, 256> own{};
    int extendedArg = -1;
    int storeName = -1;
    int loadAttribute = -1;
    int loadMethod = -1;
    std::array<bool, 256> takesName{}; // its argument is one of co_names
    std::unordered_set<std::string> ownAttributes;
    // every attribute of those types: a module-level name that is one of
    // them could stand for the attribute
    std::unordered_set<std::string> typeAttributes;
};

Knowledge &Known()
{
    static Knowledge known;
    return known;
}

// The public attribute names of the types a tuple expression names.
bool AttributeNames(const char *types, std::unordered_set<std::string> *names, bool underscoredToo)
{
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *tuple = PyRun_String(types, Py_eval_input, builtins, builtins);
    bool ok = tuple && PyTuple_Check(tuple);
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(tuple); i++) {
        PyObject *listed = PyObject_Dir(PyTuple_GET_ITEM(tuple, i));
        ok = listed && PyList_Check(listed);
        for (Py_ssize_t j = 0; ok && j < PyList_GET_SIZE(listed); j++) {
            const char *name = PyUnicode_AsUTF8(PyList_GET_ITEM(listed, j));
            ok = name != nullptr;
            if (ok && (underscoredToo || name[0] != '_'))
                names->insert(name);
        }
        Py_XDECREF(listed);
    }
    Py_XDECREF(tuple);
    return ok;
}

bool Learn(Knowledge *known)
{
    PyObject *module = PyImport_ImportModule("opcode");
    PyObject *names = module ? PyObject_GetAttrString(module, "opname") : nullptr;
    bool ok = names && PyList_Check(names) && PyList_GET_SIZE(names) <= 256;
    std::unordered_set<std::string> own(std::begin(kOwnOpcodes), std::end(kOwnOpcodes));
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(names); i++) {
        const char *name = PyUnicode_AsUTF8(PyList_GET_ITEM(names, i));
        ok = name != nullptr;
        if (!ok)
            break;
        std::string text(name);
        known->own[static_cast<size_t>(i)] = own.count(text) != 0;
        if (text == "EXTENDED_ARG")
            known->extendedArg = static_cast<int>(i);
        else if (text == "STORE_NAME")
            known->storeName = static_cast<int>(i);
        else if (text == "LOAD_ATTR")
            known->loadAttribute = static_cast<int>(i);
        else if (text == "LOAD_METHOD")
            known->loadMethod = static_cast<int>(i);
    }
    Py_XDECREF(names);
    PyObject *naming = ok ? PyObject_GetAttrString(module, "hasname") : nullptr;
    ok = naming && PyList_Check(naming);
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(naming); i++) {
        long op = PyLong_AsLong(PyList_GET_ITEM(naming, i));
        ok = op >= 0 && op < 256;
        if (ok)
            known->takesName[static_cast<size_t>(op)] = true;
    }
    Py_XDECREF(naming);
    Py_XDECREF(module);
    std::unordered_set<std::string> leadingOut;
    ok = ok && known->extendedArg >= 0 && known->storeName >= 0 && known->loadAttribute >= 0 &&
         AttributeNames(kOwnTypes, &known->ownAttributes, false) &&
         AttributeNames(kOwnTypes, &known->typeAttributes, true) && AttributeNames(kLeadingOut, &leadingOut, true);
    for (const std::string &name : leadingOut)
        known->ownAttributes.erase(name);
    for (const char *name : kReachingMethods)
        known->ownAttributes.erase(name);
    return ok;
}

// The name an instruction's argument stands for, or null.
const char *NameOf(PyObject *names, unsigned long index)
{
    if (index >= static_cast<unsigned long>(PyTuple_GET_SIZE(names)))
        return nullptr;
    return PyUnicode_AsUTF8(PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(index)));
}

// Each instruction that names something is judged by its own use of the
// name: an attribute asked for must be a plain one of the built-in value
// types, whatever else the code does with the same name; a module-level
// name assigned may be any without an underscore that is not one of those
// types' other attributes.  Any other instruction that names something
// reaches out.
bool NamesStayAlone(const Knowledge &known, const unsigned char *at, Py_ssize_t size, PyObject *names, int depth)
{
    unsigned long extended = 0;
    for (Py_ssize_t i = 0; i + 1 < size; i += 2) {
        const unsigned char op = at[i];
        const unsigned long arg = (extended << 8) | at[i + 1];
        extended = op == known.extendedArg ? arg : 0;
        if (!known.takesName[op])
            continue;
        if (op == known.loadAttribute) {
#if PY_VERSION_HEX >= 0x030C0000
            const char *name = NameOf(names, arg >> 1); // the low bit: a method is asked for
#else
            const char *name = NameOf(names, arg);
#endif
            if (!name || !known.ownAttributes.count(name))
                return false;
        } else if (op == known.loadMethod) {
            const char *name = NameOf(names, arg);
            if (!name || !known.ownAttributes.count(name))
                return false;
        } else if (op == known.storeName && depth == 0) {
            const char *name = NameOf(names, arg);
            if (!name || name[0] == '_' || (known.typeAttributes.count(name) && !known.ownAttributes.count(name)))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool CodeStaysAlone(const Knowledge &known, PyObject *code, int depth)
{
    if (depth > 100)
        return false;
    PyObject *bytes = PyObject_GetAttrString(code, "co_code");
    PyObject *names = PyObject_GetAttrString(code, "co_names");
    PyObject *constants = PyObject_GetAttrString(code, "co_consts");
    bool alone = bytes && PyBytes_Check(bytes) && names && PyTuple_Check(names) && constants &&
                 PyTuple_Check(constants) && PyBytes_GET_SIZE(bytes) % 2 == 0;
    const auto *at = alone ? reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytes)) : nullptr;
    for (Py_ssize_t i = 0; alone && i < PyBytes_GET_SIZE(bytes); i += 2)
        alone = known.own[at[i]] || (depth == 0 && at[i] == known.storeName);
    alone = alone && NamesStayAlone(known, at, PyBytes_GET_SIZE(bytes), names, depth);
    for (Py_ssize_t i = 0; alone && i < PyTuple_GET_SIZE(constants); i++) {
        PyObject *constant = PyTuple_GET_ITEM(constants, i);
        if (PyCode_Check(constant))
            alone = CodeStaysAlone(known, constant, depth + 1);
    }
    Py_XDECREF(bytes);
    Py_XDECREF(names);
    Py_XDECREF(constants);
    return alone;
}

} // namespace

bool PythonReachStart(void)
{
    Knowledge &known = Known();
    known.ready = Learn(&known);
    if (!known.ready)
        PyErr_Clear();
    return known.ready;
}

bool PythonCodeStaysAlone(PyObject *code)
{
    const Knowledge &known = Known();
    if (!known.ready || !code || !PyCode_Check(code))
        return false;
    bool alone = CodeStaysAlone(known, code, 0);
    if (PyErr_Occurred())
        PyErr_Clear();
    return alone;
}

void PythonNoteVerdict(const char *text, size_t length, bool alone)
{
    ScriptNoteVerdict(LearntVerdicts::Python, text, length, alone);
}

bool PythonTextStaysAlone(const char *text, size_t length)
{
    return ScriptVerdictAlone(LearntVerdicts::Python, text, length);
}
