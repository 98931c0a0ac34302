// Whether compiled Python code reaches beyond the objects it makes itself
// (pythonreach.cpp); the interpreter lock must be held for the first two.
#ifndef TRELLAN_PYTHONREACH_H
#define TRELLAN_PYTHONREACH_H

#include <Python.h>

#include <cstddef>

// Learns the interpreter's opcodes and the attributes of its built-in types;
// at its start, before any script runs.  False: no code is taken as alone.
bool PythonReachStart(void);
bool PythonCodeStaysAlone(PyObject *code);
// Keeps what was found of a script's text for PythonTextStaysAlone.
void PythonNoteVerdict(const char *text, size_t length, bool alone);

#endif
