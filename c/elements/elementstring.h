// String elements (ELEMENT_STRING): text in an encoding, of fixed, terminated or
// counted length.
#ifndef TRELLAN_ELEMENTSTRING_H
#define TRELLAN_ELEMENTSTRING_H

#include "array.h"
#include "element.h"

typedef struct _STRING_ELEMENT_DATA {
    LENGTH_DATA length; // bytes; LENGTH_REMAINING or LENGTH_ACTUAL
    int32_t lengthType; // STRING_LENGTH_TYPE, 0 not given
    bool lengthTypeSet;
    int64_t bytesPerChar;
    bool bytesPerCharSet;
    const char *encoding; // canonical name, owned by the string layer
    bool encodingSet;
    StringFactory *factory; // one reference
    GROW_ARRAY64 delimiter; // bytes
    bool delimiterSet;
} STRING_ELEMENT_DATA;

extern const ElementKindOps StringElementKindOps;

// A string value holds at most this many bytes of its text, and is marked as
// cut when the text is longer (ValueSetTextCut); the element's length stays
// whole (an unterminated string may take the rest of a file).
enum { STRING_ELEMENT_VALUE_BYTES = 1 << 20 };

// Where the text of a string element lies, for a reader that makes its
// value later from the bytes (results of many strings hold no copy of each).
struct _STRING_CODEPAGE;
typedef struct _STRING_ELEMENT_TEXT {
    bool lazy;          // the fields below stand for the value, which was not made
    uint64_t textStart; // byte of the text's start, when not bitAligned
    uint64_t textBytes; // at most STRING_ELEMENT_VALUE_BYTES
    bool bitAligned;    // the text starts at the element's bit position, between bytes
    StringFactory *factory;
    const char *encoding; // the run's copy: valid until the run ends
    bool resolved;        // codepage below is usable
    struct _STRING_CODEPAGE *codepage;
} STRING_ELEMENT_TEXT;

// Kind operations.
RC StructureElementStringInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults);
RC StructureElementStringRelease(ELEMENT_KIND_AREA *area);
RC StructureElementStringCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from);
int StructureElementStringCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement);
RC StructureElementStringConvert(ELEMENT_KIND_AREA *area);
RC StructureElementStringReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled);

// As StructureElementStringReadValue, but an enabled string whose whole text
// the value would hold is not made: *value stays null and *text (with
// text->codepage pointing at the caller's storage) says where the text is.
RC StructureElementStringReadText(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                  int64_t available, Value **value, STRING_ELEMENT_TEXT *text, int64_t *length,
                                  bool *outOfData, bool *enabled);

// The bytes of an enabled fixed-length string of a declared number of bytes
// whose whole text the value of StructureElementStringReadText would be, at
// any position with that many bytes left (0 for any other), and in *text
// the encoding it is decoded in (factory, encoding, resolved, codepage).
RC StructureElementStringQueryFixedText(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, uint64_t *bytes,
                                        STRING_ELEMENT_TEXT *text);

// Queries: own, else inherited, else the default.
RC StructureElementStringQueryType(StructureElement *element, STRING_LENGTH_TYPE *type);
RC StructureElementStringQueryTypeDerived(StructureElement *element, bool *derived);
RC StructureElementStringQueryEncoding(StructureElement *element, const char **encoding);
RC StructureElementStringQueryEncodingDerived(StructureElement *element, bool *derived);
// Not a copy; null when no element of the chain has delimiter bytes.
RC StructureElementStringQueryDelimiter(StructureElement *element, const GROW_ARRAY64 **delimiter);
// The element's own delimiter bytes, which the delimiter query gives before
// any parent's whatever the set-locally flag says; null when it has none.
RC StructureElementStringQueryOwnDelimiter(StructureElement *element, const GROW_ARRAY64 **delimiter);
RC StructureElementStringQueryDelimiterDerived(StructureElement *element, bool *derived);
RC StructureElementStringQueryBytesPerChar(StructureElement *element, int64_t *bytesPerChar);
RC StructureElementStringQueryLength(StructureElement *element, int64_t *number, HSTRING *text,
                                     Expression **expression);
RC StructureElementStringQueryLengthDerived(StructureElement *element, bool *derived);

// Setters with their change notices.
RC StructureElementStringSetType(StructureElement *element, STRING_LENGTH_TYPE type);
// As StructureElementStringSetType, but the length stays as it is: a file
// states the type and the length each as the element had them.
RC StructureElementStringSetTypeAsWritten(StructureElement *element, STRING_LENGTH_TYPE type);
RC StructureElementStringSetTypeDerived(StructureElement *element, bool derived);
RC StructureElementStringSetEncoding(StructureElement *element, const char *encoding);
RC StructureElementStringSetEncodingDerived(StructureElement *element, bool derived);
RC StructureElementStringSetDelimiter(StructureElement *element, const uint8_t *bytes, uint64_t count);
RC StructureElementStringSetDelimiterDerived(StructureElement *element, bool derived);
RC StructureElementStringSetLength(StructureElement *element, int64_t number, HSTRING text);
RC StructureElementStringSetLengthDerived(StructureElement *element, bool derived);
RC StructureElementStringSetStringFactory(StructureElement *element, StringFactory *factory);

#endif
