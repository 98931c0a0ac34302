// Scalar types, enumerations and callback shapes shared across the core.
#ifndef TRELLAN_QORTYPES_H
#define TRELLAN_QORTYPES_H

#include "rc.h"

#include <cstdint>

typedef int64_t FILEPOS;
// Unsigned, unlike FILEPOS: subtracting a larger position wraps to a huge number instead of going
// negative.
typedef uint64_t BYTEARRAYPOS;
typedef uint64_t BYTEARRAYLENGTH;
typedef uint32_t UNIQUE_ID;

typedef struct _BYTEARRAYRANGE {
    BYTEARRAYPOS pos;
    BYTEARRAYLENGTH len;
} BYTEARRAYRANGE;

typedef struct _RGBCOLOR {
    float red;
    float green;
    float blue;
} RGBCOLOR;

// The same shape as the comparison function of the C library's qsort.
typedef int (*FNCOMPARE)(const void *a, const void *b);
// MemFreeCallback in mem.h has this shape, so it fits items that are a single block from the
// MemAlloc family.
typedef RC (*FNDESTROY)(void *item);

// Only big and little name a layout that byteorder.cpp can write. Zeroed memory reads as
// ENDIAN_UNDEFINED, which its encoders refuse.
typedef enum _ENDIAN_TYPE {
    ENDIAN_UNDEFINED = 0,
    ENDIAN_UNKNOWN = 1,
    ENDIAN_BIG = 2,
    ENDIAN_LITTLE = 3,
    ENDIAN_DYNAMIC = 4,
} ENDIAN_TYPE;

typedef enum _LENGTH_UNIT {
    LENGTH_UNIT_BYTES = 0,
    LENGTH_UNIT_BITS = 1,
} LENGTH_UNIT;

// Starts at 1, so a zeroed field matches no enumerator; several enumerations below do the same.
typedef enum _NUMBER_TYPE {
    NUMBER_INTEGER = 1,
    NUMBER_FLOAT = 2,
} NUMBER_TYPE;

typedef enum _SIGNED_TYPE {
    SIGNED_TYPE_UNSIGNED = 1,
    SIGNED_TYPE_SIGNED = 2,
} SIGNED_TYPE;

typedef enum _ORDER_TYPE {
    ORDER_FIXED = 1,
    ORDER_VARIABLE = 2,
} ORDER_TYPE;

typedef enum _NUMBER_DISPLAY_TYPE {
    NUMBER_DISPLAY_DECIMAL = 1,
    NUMBER_DISPLAY_EXPONENT = 2,
    NUMBER_DISPLAY_HEX = 3,
    NUMBER_DISPLAY_OCTAL = 4,
    NUMBER_DISPLAY_BINARY = 5,
} NUMBER_DISPLAY_TYPE;

typedef enum _STRING_LENGTH_TYPE {
    STRING_LENGTH_FIXED = 1,
    STRING_LENGTH_ZERO_TERMINATED = 2,
    STRING_LENGTH_PASCAL = 3,
    STRING_LENGTH_DELIMITER_TERMINATED = 4,
} STRING_LENGTH_TYPE;

// Tells signed from unsigned integers within one enumeration, where NUMBER_TYPE leaves the sign to
// SIGNED_TYPE.
typedef enum _VALUE_TYPE {
    VALUE_BINARY = 1,
    VALUE_BOOLEAN = 2,
    VALUE_NUMBER_UNSIGNED = 3,
    VALUE_NUMBER_SIGNED = 4,
    VALUE_NUMBER_FLOAT = 5,
    VALUE_STRING = 6,
} VALUE_TYPE;

typedef enum _STRUCTURE_ELEMENT_TYPE {
    ELEMENT_NONE = 0,
    ELEMENT_BINARY = 1,
    ELEMENT_CUSTOM = 2,
    ELEMENT_GRAMMAR_REF = 3,
    ELEMENT_NUMBER = 4,
    ELEMENT_OFFSET = 5,
    ELEMENT_SCRIPT = 6,
    ELEMENT_STRING = 7,
    ELEMENT_STRUCTURE = 8,
    ELEMENT_STRUCTURE_REF = 9,
} STRUCTURE_ELEMENT_TYPE;

typedef enum _RESULT_TYPE {
    RESULT_STRUCTURE_START_TYPE = 1,
    RESULT_STRUCTURE_END_TYPE = 2,
    RESULT_STRUCTURE_ELEMENT_TYPE = 3,
    RESULT_MASK_TYPE = 4,
    RESULT_MULTI = 5,
} RESULT_TYPE;

typedef enum _RESULTS_EXPORT_FORMAT {
    EXPORT_RESULTS_FORMAT_TEXT = 1,
    EXPORT_RESULTS_FORMAT_XML = 2,
} RESULTS_EXPORT_FORMAT;

// From 1 on, a larger number is less severe. This scale is separate from the TRACE_LEVEL values in
// rc.h, where fatal is 0 and not 1, so the two must not be mixed.
typedef enum _LOG_SEVERITY {
    SEVERITY_UNKNOWN = 0,
    SEVERITY_FATAL = 1,
    SEVERITY_ERROR = 2,
    SEVERITY_WARNING = 3,
    SEVERITY_INFO = 4,
    SEVERITY_VERBOSE = 5,
    SEVERITY_DEBUG = 6,
} LOG_SEVERITY;

typedef enum _SCRIPT_TYPE {
    SCRIPT_TYPE_GENERIC = 1,
    SCRIPT_TYPE_GRAMMAR = 2,
    SCRIPT_TYPE_FILE = 3,
    SCRIPT_TYPE_PROCESS_RESULTS = 4,
    SCRIPT_TYPE_ELEMENT = 5,
    SCRIPT_TYPE_DATA_TYPE = 6,
    SCRIPT_TYPE_SELECTION = 7,
} SCRIPT_TYPE;

// The value 2 is not assigned, so the numbers are not consecutive and cannot serve as a dense
// index.
typedef enum _SCRIPT_LANGUAGE {
    SCRIPT_LANGUAGE_NONE = 0,
    SCRIPT_LANGUAGE_LUA = 1,
    SCRIPT_LANGUAGE_PYTHON = 3,
    SCRIPT_LANGUAGE_BINARY_TEMPLATE = 4,
} SCRIPT_LANGUAGE;

typedef enum _FIND_TYPE {
    FIND_TYPE_TEXT = 1,
    FIND_TYPE_NUMBER = 2,
    FIND_TYPE_MASK = 3,
    FIND_TYPE_STRINGS = 4,
} FIND_TYPE;

// One UTF-16 code unit, machine byte order (ICU's UChar).
typedef char16_t UCCHAR;

// The position a log message refers to.
typedef struct _LOG_POS {
    // Counted in the unit given by the next field, so the number means nothing without it.
    int64_t position;
    LENGTH_UNIT unit; // bits: shown as byte and bit
    int64_t line;     // text line, or the source line of a trace line; 0: none
    int64_t column;   // 0: none
} LOG_POS;

#endif
