// The grammar file writer: walks a Grammar through the model's queries and
// writes what each structure and element sets itself (not what it inherits)
// through the XML writer, so that reading the file back rebuilds the same
// grammar with the same inheritance.
#ifndef TRELLAN_STRUCTUREWRITER_H
#define TRELLAN_STRUCTUREWRITER_H

#include "qortypes.h"

struct _Grammar;
struct _Structure;
struct _StructureElement;
struct _QorString;
struct _Gio;
struct _XmlWriter;
struct _VALUE;
struct _MASK;
struct _LENGTH_DATA;

// grammar and version may be null.  writeIds: `id` attributes and references
// in "id:" form (else by name where the format allows).  closeStream: closing
// the XML writer closes the stream.  A failed writing leaves an incomplete
// document on the stream.
RC GrammarWriteToStream(struct _Grammar *grammar, const char *version, struct _Gio *stream, bool writeIds,
                        bool closeStream);
// Writes a temporary file beside the target and renames it over the target
// only when it is complete and flushed; then sets the grammar's file path.
RC GrammarWriteToFile(struct _Grammar *grammar, const char *version, struct _QorString *path, bool writeIds);
// What GrammarWriteToFile asks, process-wide, before the complete file takes
// the target's place: placing gets the synced file's descriptor and may
// refuse (the write then fails and the target stays as it was); notPlaced
// (may be null) hears when the file could not take its place after all.
// Null: nothing is asked (the default).
typedef struct _GRAMMAR_FILE_PLACING {
    RC (*placing)(void *context, struct _Grammar *grammar, int descriptor, const char *target);
    void (*notPlaced)(void *context, struct _Grammar *grammar, const char *target);
    void *context;
} GRAMMAR_FILE_PLACING;
RC GrammarFilesSetPlacing(const GRAMMAR_FILE_PLACING *placing);

// The parts of the document.
RC StructureWriterWriteGrammar(struct _XmlWriter *writer, struct _Grammar *grammar, bool writeIds);
RC StructureWriterWriteScripts(struct _XmlWriter *writer, struct _Grammar *grammar);
RC StructureWriterWriteStructure(struct _XmlWriter *writer, struct _Structure *structure, bool writeIds);
RC StructureWriterWriteElement(struct _XmlWriter *writer, struct _StructureElement *element,
                               struct _Structure *structure, bool writeIds);
RC StructureWriterWriteFixedValues(struct _XmlWriter *writer, struct _StructureElement *element,
                                   NUMBER_DISPLAY_TYPE display);
RC StructureWriterWriteFixedValue(struct _XmlWriter *writer, struct _VALUE *value, NUMBER_DISPLAY_TYPE display);
RC StructureWriterWriteMask(struct _XmlWriter *writer, struct _MASK *mask);
RC StructureWriterWriteLength(struct _XmlWriter *writer, const struct _LENGTH_DATA *length);
RC StructureWriterWriteAdditional(struct _XmlWriter *writer, const struct _LENGTH_DATA *length, const char *name);
RC StructureWriterWriteLengthUnit(struct _XmlWriter *writer, LENGTH_UNIT unit);
RC StructureWriterWriteElementLength(struct _XmlWriter *writer, struct _StructureElement *element);
// Nothing is written when each component times 255 (truncated) equals the default byte.
RC StructureWriterWriteColor(struct _XmlWriter *writer, const RGBCOLOR *color, uint8_t red, uint8_t green, uint8_t blue,
                             const char *name);
RC StructureWriterWriteEndian(struct _XmlWriter *writer, ENDIAN_TYPE endian);
RC StructureWriterWriteDescription(struct _XmlWriter *writer, struct _QorString *text);
RC StructureWriterWriteStringAttribute(struct _XmlWriter *writer, struct _QorString *text, const char *name);
RC StructureWriterWriteValueAttribute(struct _XmlWriter *writer, struct _VALUE *value, NUMBER_DISPLAY_TYPE display,
                                      const char *name);

#endif
