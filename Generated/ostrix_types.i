// Scalar and enumeration types as the interface declares them.  The C side
// has them from the core headers (ostrix_common.i); the enumerations listed
// here become constants of the module.

typedef int RC;
typedef long long INT64;
typedef unsigned long long UINT64;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
typedef unsigned char UINT8;

typedef enum _LOG_SEVERITY {
    SEVERITY_UNKNOWN = 0,
    SEVERITY_FATAL = 1,
    SEVERITY_ERROR = 2,
    SEVERITY_WARNING = 3,
    SEVERITY_INFO = 4,
    SEVERITY_VERBOSE = 5,
    SEVERITY_DEBUG = 6
} LOG_SEVERITY;

typedef enum _VALUE_TYPE {
    VALUE_BINARY = 1,
    VALUE_BOOLEAN = 2,
    VALUE_NUMBER_UNSIGNED = 3,
    VALUE_NUMBER_SIGNED = 4,
    VALUE_NUMBER_FLOAT = 5,
    VALUE_STRING = 6
} VALUE_TYPE;

// Enumerations without constants of their own: scripts pass their numbers.
typedef int NUMBER_TYPE;
typedef int SIGNED_TYPE;
typedef int ORDER_TYPE;

// The values of every enumeration a script passes, from the core's
// declarations.  Each binding's typemap for enumeration arguments refuses a
// number out of its type's range before the core is called: the core may
// take every enumeration it is given for one of its values.  An enumeration
// argument of a type missing here does not build.
%{
template <typename E> struct OstrixEnumRange;
#define OSTRIX_ENUM_RANGE(E, FIRST, LAST)                                                                           \
    template <> struct OstrixEnumRange<E> {                                                                         \
        static constexpr long long first = FIRST;                                                                   \
        static constexpr long long last = LAST;                                                                     \
    };
OSTRIX_ENUM_RANGE(LOG_SEVERITY, SEVERITY_UNKNOWN, SEVERITY_DEBUG)
OSTRIX_ENUM_RANGE(VALUE_TYPE, VALUE_BINARY, VALUE_STRING)
OSTRIX_ENUM_RANGE(NUMBER_TYPE, NUMBER_INTEGER, NUMBER_FLOAT)
OSTRIX_ENUM_RANGE(SIGNED_TYPE, SIGNED_TYPE_UNSIGNED, SIGNED_TYPE_SIGNED)
OSTRIX_ENUM_RANGE(ORDER_TYPE, ORDER_FIXED, ORDER_VARIABLE)
OSTRIX_ENUM_RANGE(ENDIAN_TYPE, ENDIAN_UNDEFINED, ENDIAN_DYNAMIC)
OSTRIX_ENUM_RANGE(STRUCTURE_ELEMENT_TYPE, ELEMENT_NONE, ELEMENT_STRUCTURE_REF)
OSTRIX_ENUM_RANGE(LENGTH_UNIT, LENGTH_UNIT_BYTES, LENGTH_UNIT_BITS)
OSTRIX_ENUM_RANGE(NUMBER_DISPLAY_TYPE, NUMBER_DISPLAY_DECIMAL, NUMBER_DISPLAY_BINARY)
OSTRIX_ENUM_RANGE(RESULT_TYPE, RESULT_STRUCTURE_START_TYPE, RESULT_MULTI)
OSTRIX_ENUM_RANGE(RESULTS_EXPORT_FORMAT, EXPORT_RESULTS_FORMAT_TEXT, EXPORT_RESULTS_FORMAT_XML)
#undef OSTRIX_ENUM_RANGE

// Whether the number is one of the enumeration's values (NaN and fractions
// are none).
template <typename E> static bool OstrixEnumHas(double number)
{
    return number >= OstrixEnumRange<E>::first && number <= OstrixEnumRange<E>::last &&
           number == (double)(long long)number;
}
%}

// Core handles, types of their own apart from the classes: only handle-typed
// attributes give them out (the C side knows them from the core headers).
struct _STRUCTURE;
typedef struct _STRUCTURE *HSTRUCTURE;
struct _RESULTS;
typedef struct _RESULTS *HPARSINGRESULTS;
struct _RESULT;
typedef struct _RESULT *HPARSINGRESULT;

typedef enum _ENDIAN_TYPE {
    ENDIAN_UNDEFINED = 0,
    ENDIAN_UNKNOWN = 1,
    ENDIAN_BIG = 2,
    ENDIAN_LITTLE = 3,
    ENDIAN_DYNAMIC = 4
} ENDIAN_TYPE;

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
    ELEMENT_STRUCTURE_REF = 9
} STRUCTURE_ELEMENT_TYPE;

typedef enum _LENGTH_UNIT {
    LENGTH_UNIT_BYTES = 0,
    LENGTH_UNIT_BITS = 1
} LENGTH_UNIT;

typedef enum _NUMBER_DISPLAY_TYPE {
    NUMBER_DISPLAY_DECIMAL = 1,
    NUMBER_DISPLAY_EXPONENT = 2,
    NUMBER_DISPLAY_HEX = 3,
    NUMBER_DISPLAY_OCTAL = 4,
    NUMBER_DISPLAY_BINARY = 5
} NUMBER_DISPLAY_TYPE;

typedef enum _RESULT_TYPE {
    RESULT_STRUCTURE_START_TYPE = 1,
    RESULT_STRUCTURE_END_TYPE = 2,
    RESULT_STRUCTURE_ELEMENT_TYPE = 3,
    RESULT_MASK_TYPE = 4,
    RESULT_MULTI = 5
} RESULT_TYPE;

typedef enum _RESULTS_EXPORT_FORMAT {
    EXPORT_RESULTS_FORMAT_TEXT = 1,
    EXPORT_RESULTS_FORMAT_XML = 2
} RESULTS_EXPORT_FORMAT;

// The interface's own spellings, known to the C side too (contracts name them).
%inline %{
enum {
    ENDIAN_TYPE_UNDEFINED = 0,
    ENDIAN_TYPE_UNKNOWN = 1,
    ENDIAN_TYPE_BIG = 2,
    ENDIAN_TYPE_LITTLE = 3,
    ENDIAN_TYPE_DYNAMIC = 4
};

// The unit of an element length; LENGTH_UNSPECIFIED leaves it as it is.
enum {
    LENGTH_BYTE = 0,
    LENGTH_BIT = 1,
    LENGTH_UNSPECIFIED = 2
};
%}
