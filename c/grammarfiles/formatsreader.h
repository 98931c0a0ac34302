// The formats catalogue: file formats with their names, file types and the
// addresses of grammars for them, read from the catalogue's XML document
// through a Gio; the same records hold the list of installed grammars.
#ifndef TRELLAN_FORMATSREADER_H
#define TRELLAN_FORMATSREADER_H

#include "array.h"
#include "qortypes.h"

struct _QorString;
typedef struct _QorString *HSTRING;
struct _Gio;
struct _Log;
struct _xmlTextReader;

typedef struct _FormatsList {
    GROW_ARRAY formats; // Format pointers, released with FormatDestroy
} FormatsList;

typedef struct _Format {
    GROW_ARRAY names;          // FormatName pointers
    GROW_ARRAY types;          // FormatType pointers
    GROW_ARRAY grammars;       // FormatGrammar pointers
    GROW_ARRAY specifications; // FormatSpecification pointers
    GROW_ARRAY descriptions;   // FormatDescription pointers
} Format;

// Every text is owned by its record and null when absent.
typedef struct _FormatName {
    HSTRING longName;
    HSTRING shortName;
} FormatName;

typedef struct _FormatType {
    HSTRING uti;
    HSTRING mimetype;
    GROW_ARRAY extensions; // HSTRING, released with StringDestroyCallback
} FormatType;

typedef struct _FormatGrammar {
    HSTRING url;
    HSTRING applink;
} FormatGrammar;

typedef struct _FormatSpecification {
    HSTRING first;
    HSTRING second;
} FormatSpecification;

typedef struct _FormatDescription {
    HSTRING text;
} FormatDescription;

// Reading.  The stream is closed when the reading ends.  A malformed document
// gives RC_XML_READ and no list; a failure after the list was made hands out what was
// built together with the code.
RC FormatsListReadFromGio(FormatsList **list, struct _Gio *stream, struct _Log *log);
// The reading itself, through a bounded reader that is open; a refusal of
// the document is said in the log.
RC FormatsReaderRead(FormatsList **list, class XmlBoundedReader *reader, struct _Log *log);

// The list.
RC FormatsListCreate(FormatsList **list);
RC FormatsListDestroy(FormatsList *list);
RC FormatsListAddFormat(FormatsList *list, Format *format); // takes the format over
RC FormatsListQueryFormatCount(FormatsList *list, int32_t *count);
RC FormatsListQueryFormatByIndex(FormatsList *list, int32_t index, Format **format);
// None: *format becomes null.
RC FormatsListFindFormatByName(FormatsList *list, HSTRING name, Format **format);
// None: *format is left as it was.
RC FormatsListFindFormatByExtension(FormatsList *list, HSTRING extension, Format **format);

// A format and its entries; add operations take the entry over, queries lend it.
RC FormatCreate(Format **format);
RC FormatDestroy(Format *format);
RC FormatDestroyCallback(void *format);
RC FormatAddName(Format *format, FormatName *name);
RC FormatAddType(Format *format, FormatType *type);
RC FormatAddGrammar(Format *format, FormatGrammar *grammar);
RC FormatAddSpecification(Format *format, FormatSpecification *specification);
RC FormatAddDescription(Format *format, FormatDescription *description);
RC FormatQueryNameCount(Format *format, int32_t *count);
RC FormatQueryNameByIndex(Format *format, int32_t index, FormatName **name);
RC FormatQueryTypeCount(Format *format, int32_t *count);
RC FormatQueryTypeByIndex(Format *format, int32_t index, FormatType **type);
RC FormatQueryGrammarCount(Format *format, int32_t *count);
RC FormatQueryGrammarByIndex(Format *format, int32_t index, FormatGrammar **grammar);
RC FormatQueryDescriptionCount(Format *format, int32_t *count);
RC FormatQueryDescriptionByIndex(Format *format, int32_t index, FormatDescription **description);

RC FormatNameCreate(FormatName **name);
RC FormatNameSetLongName(FormatName *name, HSTRING longName);
RC FormatNameQueryLongName(FormatName *name, HSTRING *longName);
RC FormatNameSetShortName(FormatName *name, HSTRING shortName);
RC FormatNameQueryShortName(FormatName *name, HSTRING *shortName);
RC FormatNameDestroyCallback(void *name);

RC FormatGrammarCreate(FormatGrammar **grammar);
RC FormatGrammarSetUrl(FormatGrammar *grammar, HSTRING url);
RC FormatGrammarQueryUrl(FormatGrammar *grammar, HSTRING *url);
RC FormatGrammarSetApplink(FormatGrammar *grammar, HSTRING applink);
RC FormatGrammarQueryApplink(FormatGrammar *grammar, HSTRING *applink);
RC FormatGrammarDestroyCallback(void *grammar);

RC FormatTypeCreate(FormatType **type);
RC FormatTypeSetUTI(FormatType *type, HSTRING uti);
RC FormatTypeQueryUTI(FormatType *type, HSTRING *uti);
RC FormatTypeSetMimeType(FormatType *type, HSTRING mimetype);
RC FormatTypeQueryMimeType(FormatType *type, HSTRING *mimetype);
// Splits the text at blanks and commas; runs of delimiters give no empty extension.
RC FormatTypeAddExtensions(FormatType *type, HSTRING list);
RC FormatTypeQueryExtensionCount(FormatType *type, int32_t *count);
RC FormatTypeQueryExtensionByIndex(FormatType *type, int32_t index, HSTRING *extension);
RC FormatTypeDestroyCallback(void *type);

RC FormatSpecificationCreate(FormatSpecification **specification);
RC FormatSpecificationDestroyCallback(void *specification);
RC FormatDescriptionCreate(FormatDescription **description);
RC FormatDescriptionQueryText(FormatDescription *description, HSTRING *text);
RC FormatDescriptionDestroyCallback(void *description);

#endif
