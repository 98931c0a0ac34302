// The grammar file reader: a table-driven pull reader over libxml2's text
// reader that fills a Grammar through the model's operations, with
// placeholders for structures and elements referred to before they are
// defined.  The parser never substitutes entities (the reader expands the
// references in texts itself, within the document's budget), no external
// DTD is loaded and the network is never touched; a document is read in
// work bounded by its size (XmlBoundedReader).
#ifndef TRELLAN_STRUCTUREREADER_H
#define TRELLAN_STRUCTUREREADER_H

#include "qortypes.h"
#include "xmlutil.h" // StructureReaderQueryIntAttribute, shared with the script files

class XmlBoundedReader;

#include <cstdint>

struct _xmlTextReader;
struct _Grammar;
struct _Log;
struct _QorString;
struct _Gio;

// Reads a grammar file into the grammar and sets its file path.  version:
// 20 bytes for the file's version text, or null; schemaPath: UTF-8 path of
// an XML schema to validate against, or null; headerOnly: only the name,
// type identifier and file extensions.  A whole reading also leaves the
// SHA-256 of the bytes it read, and whether they held a script, with the
// grammar (GrammarQueryFileDigest): what was parsed is what was hashed.
RC GrammarReadFromFile(struct _Grammar *grammar, char *version, struct _QorString *path, const char *schemaPath,
                       struct _Log *log, bool headerOnly);
// Reads a whole grammar document from a stream open for reading; the stream
// is closed (not destroyed) when the reading ends.  No file path is set.
RC GrammarReadFromStream(struct _Grammar *grammar, char *version, struct _Gio *stream, const char *schemaPath,
                         struct _Log *log);
// Whether the grammar document read from the descriptor, from where it
// stands, holds a "script" element; one that cannot be read to its end is
// taken to hold one.  Read within the same bounds as a grammar.
bool GrammarDocumentHoldsScripts(int descriptor);
// The reading itself, through a bounded reader that is open (whose refusal
// the reading reports).  heldScripts (may be null): whether the document
// held a "script" element.
RC StructureReaderRead(struct _Grammar *grammar, char *version, XmlBoundedReader *reader, const char *schemaPath,
                       struct _Log *log, bool skipSchema, bool headerOnly, bool *heldScripts = nullptr);

// The most elements a reading lets inheritance make: the elements structures
// receive from the structures they extend, those of derived nested
// structures included.  A file that would make more is refused (each takes
// some 600 bytes; a chain of 1,414 structures that each extend the one
// before and add one element makes 998,991).
enum { STRUCTURE_READER_MOST_DERIVED_ELEMENTS = 1000000 };
// The bound the readings of the process use from now on, for tests that
// reach it with small files; 0 gives back the default.  Returns the one
// before.
int64_t StructureReaderSetDerivedElementBound(int64_t bound);

// Attribute forms of grammar files, for the current element of a text reader.
// Absent or unrecognised values give 0.
// "big" ENDIAN_BIG, "little" ENDIAN_LITTLE, "dynamic" ENDIAN_DYNAMIC.
RC StructureReaderQueryEndian(struct _xmlTextReader *reader, ENDIAN_TYPE *endian);
// "no" BYTE_ALIGNMENT_NO, "left" BYTE_ALIGNMENT_LEFT, "right" BYTE_ALIGNMENT_RIGHT.
RC StructureReaderQueryByteAlignment(struct _xmlTextReader *reader, int32_t *alignment);
// "integer" NUMBER_INTEGER, "float" NUMBER_FLOAT.
RC StructureReaderQueryNumberType(struct _xmlTextReader *reader, int32_t *type);
// Six hexadecimal digits in either case; one that does not scan is traced and
// counts as absent.
RC StructureReaderParseColor(struct _xmlTextReader *reader, const char *name, RGBCOLOR *color, bool *present);
// The structure of the first element of that name in the structure, if that
// is a structure element: where a reading looks for a nested structure's
// parent, so the writer knows when "extends" must be written.
struct _Structure *StructureReaderNestedStructureNamed(struct _Structure *structure, struct _QorString *name);

#endif
