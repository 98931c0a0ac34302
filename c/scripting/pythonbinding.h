// The Python binding of the scripting interface: what the Python engine calls
// to find the type record of a class name and to hand core objects to
// scripts.  Most of it is generated from the interface description
// (Generated/python); the module `_ostrix` and its shadow module `ostrix`
// come from the same description.
#ifndef TRELLAN_PYTHONBINDING_H
#define TRELLAN_PYTHONBINDING_H

#include "rc.h"

#ifndef PyObject_HEAD
struct _object;
typedef struct _object PyObject;
#endif

// The module's initialisation function, registered as a built-in module of
// the program's interpreter.
extern "C" PyObject *PyInit__ostrix(void);

// The Python source of the shadow module `ostrix`, kept in the program.
extern const char OstrixPythonShadowSource[];

// The type record of a class name of the engines' table; none (and 0) for
// any other name.
RC PythonBindingQueryType(const char *className, void **typeRecord);
// A new reference to a script object of the record's class for the handle
// (None for none); the object holds a reference of the record while it lives
// when the record counts them.  Null with a Python error when it cannot be
// made.  The interpreter lock must be held.
PyObject *PythonBindingWrapHandle(void *typeRecord, void *handle);
// Takes a script object back: from now on it refuses every call (as the
// object of a method and as an argument), and the reference it held on its
// record goes.  The interpreter lock must be held.
void PythonBindingRevoke(PyObject *object);
// Whether the object is a script object of the record's class for the handle.
bool PythonBindingIsObject(PyObject *object, void *typeRecord, void *handle);

// Where debugLog sends its text: the engines install their handler; without
// one the call is traced and gives RC_INVALID_PARAMETER.
void PythonBindingSetDebugLog(RC (*handler)(const char *text));
RC PythonBindingDebugLog(const char *text);

#endif
