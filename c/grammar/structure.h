// A structure of a grammar: an ordered, name-indexed list of elements, its
// inheritable attributes, its change events and the editing operations that
// the grammar editor uses.
#ifndef TRELLAN_STRUCTURE_H
#define TRELLAN_STRUCTURE_H

#include "expression.h"
#include "qogrammar.h"

#include <atomic>
#include <cstdint>

typedef struct _LENGTH_DATA LENGTH_DATA;

typedef enum _STRUCTURE_CHANGE {
    STRUCTURE_CHANGE_NONE = 0,
    STRUCTURE_CHANGE_FLOATING_ADDED = 1,
    STRUCTURE_CHANGE_BUILDING_BLOCK = 2,
    STRUCTURE_CHANGE_FLOATING = 3,
    STRUCTURE_CHANGE_ALIGNMENT = 4,
    STRUCTURE_CHANGE_ALIGNMENT_DERIVED = 5,
    STRUCTURE_CHANGE_COMMENT = 6,
    STRUCTURE_CHANGE_DEBUG = 7,
    STRUCTURE_CHANGE_DEBUG_DERIVED = 8,
    STRUCTURE_CHANGE_ENCODING = 9,
    STRUCTURE_CHANGE_ENCODING_DERIVED = 10,
    STRUCTURE_CHANGE_ENDIANNESS = 11,
    STRUCTURE_CHANGE_ENDIANNESS_DERIVED = 12,
    STRUCTURE_CHANGE_SIGNED = 13,
    STRUCTURE_CHANGE_SIGNED_DERIVED = 14,
    STRUCTURE_CHANGE_DESCRIPTION = 15,
    STRUCTURE_CHANGE_DISABLED = 16,
    STRUCTURE_CHANGE_LENGTH = 17,
    STRUCTURE_CHANGE_LENGTH_DERIVED = 18,
    STRUCTURE_CHANGE_LENGTH_OFFSET = 19,
    STRUCTURE_CHANGE_LENGTH_OFFSET_DERIVED = 20,
    STRUCTURE_CHANGE_NAME = 21,
    STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT = 22,
    STRUCTURE_CHANGE_REPEAT_MIN = 23,
    STRUCTURE_CHANGE_REPEAT_MIN_DERIVED = 24,
    STRUCTURE_CHANGE_REPEAT_MAX = 25,
    STRUCTURE_CHANGE_REPEAT_MAX_DERIVED = 26,
    STRUCTURE_CHANGE_ORDER = 27,
    STRUCTURE_CHANGE_ORDER_DERIVED = 28,
    STRUCTURE_CHANGE_PARENT = 29,
    STRUCTURE_CHANGE_VALUE_EXPRESSION = 30,
    STRUCTURE_CHANGE_VALUE_EXPRESSION_DERIVED = 31,
    STRUCTURE_CHANGE_FILL_COLOR = 32,
    STRUCTURE_CHANGE_FILL_COLOR_DERIVED = 33,
    STRUCTURE_CHANGE_STROKE_COLOR = 34,
    STRUCTURE_CHANGE_STROKE_COLOR_DERIVED = 35,
    STRUCTURE_CHANGE_START_NODE = 36,
    STRUCTURE_CHANGE_ELEMENTS = 37,
    STRUCTURE_CHANGE_ELEMENT_COLOR = 38,
    STRUCTURE_CHANGE_ELEMENT_TEXT = 39,
    STRUCTURE_CHANGE_ELEMENT = 40,
} STRUCTURE_CHANGE;

typedef RC (*FNSTRUCTURECHANGE)(HSTRUCTURE structure, bool before, int32_t code);

// Lifecycle and references.
RC StructureCreate(HSTRUCTURE *structure, HGRAMMAR grammar);
RC StructureCreateReference(HSTRUCTURE *reference, HSTRUCTURE structure);
RC StructureCreateWeakReference(HSTRUCTURE *reference, HSTRUCTURE structure);
RC StructureDestroy(HSTRUCTURE structure);
RC StructureDestroyWeakReference(HSTRUCTURE structure);
RC StructureDestroyCallback(void *structure);
RC StructureDestroyWeakReferenceCallback(void *structure);

// Client object of the window layer.
RC StructureSetClient(HSTRUCTURE structure, void *client, FNDESTROY release, FNSTRUCTURECHANGE callback);
RC StructureQueryClient(HSTRUCTURE structure, void **client);

// Identity and links (no change events).
RC StructureQueryID(HSTRUCTURE structure, UNIQUE_ID *id);
RC StructureQueryGrammar(HSTRUCTURE structure, HGRAMMAR *grammar);
RC StructureQueryEnclosingStructure(HSTRUCTURE structure, HSTRUCTURE *enclosing);
RC StructureSetEnclosingStructure(HSTRUCTURE structure, HSTRUCTURE enclosing);
RC StructureQueryIsTopLevel(HSTRUCTURE structure, bool *topLevel);
RC StructureSetIsRootNode(HSTRUCTURE structure);
RC StructureQueryIsRootNode(HSTRUCTURE structure, bool *root);
RC StructureQueryIsStartNode(HSTRUCTURE structure, bool *start);
RC StructureSetIsPlaceholder(HSTRUCTURE structure, bool placeholder);
RC StructureQueryIsPlaceholder(HSTRUCTURE structure, bool *placeholder);
RC StructureQueryStructureElement(HSTRUCTURE structure, StructureElement **element);
RC StructureAddFloatingStructure(HSTRUCTURE structure, HSTRUCTURE floating);
// The array of Structure pointers itself, for reading.
RC StructureQueryFloatingStructures(HSTRUCTURE structure, const GROW_ARRAY **floating);

// Elements.
RC StructureQueryElementCount(HSTRUCTURE structure, int32_t *count);
RC StructureQueryElementByIndex(HSTRUCTURE structure, int32_t index, StructureElement **element);
RC StructureQueryElementByName(HSTRUCTURE structure, HSTRING name, StructureElement **element, bool *found);
RC StructureQueryIndexOfElement(HSTRUCTURE structure, StructureElement *element, int32_t *index, bool *found);
RC StructureAppendElement(HSTRUCTURE structure, StructureElement *element, int32_t *index);
RC StructureInsertElementAtIndex(HSTRUCTURE structure, StructureElement *element, int32_t index);
RC StructureAttachElement(HSTRUCTURE structure, StructureElement *element);
RC StructureDeleteElementAtIndex(HSTRUCTURE structure, int32_t index);
RC StructureDetachElement(HSTRUCTURE structure, StructureElement *element, bool merge, bool *found);
RC StructureDetachElementAtIndex(HSTRUCTURE structure, int32_t index, bool merge);
RC StructureRemoveElementAtIndex(HSTRUCTURE structure, int32_t index, bool release, bool merge);

// Counts the changes to every grammar model (structures and elements changed,
// elements and structures freed).  What a mapping run works out once from the
// grammar holds while this stays the same; scripts run during a mapping may
// change the grammar, and the run compares the count where it uses what it
// worked out.  Relaxed: the run and the scripts share one thread.
extern std::atomic<uint64_t> GrammarModelChanges;
inline uint64_t GrammarModelGeneration() { return GrammarModelChanges.load(std::memory_order_relaxed); }
inline void GrammarModelChanged() { GrammarModelChanges.fetch_add(1, std::memory_order_relaxed); }

// Change events.
RC StructureNotifyBeforeChange(HSTRUCTURE structure, int32_t code);
RC StructureNotifyAfterChange(HSTRUCTURE structure, int32_t code);
RC StructureChangeToGrammarChange(int32_t code, int32_t *grammarCode, int32_t *flags);

// Inheritable attributes: query (effective value), derived query, setter,
// derived setter.  The queries accept a null structure and give the default.
RC StructureQueryName(HSTRUCTURE structure, HSTRING *name);
RC StructureSetName(HSTRUCTURE structure, HSTRING name);

RC StructureQueryAlignment(HSTRUCTURE structure, int64_t *alignment);
RC StructureQueryAlignmentDerived(HSTRUCTURE structure, bool *derived);
RC StructureQueryAlignmentSet(HSTRUCTURE structure, bool *set);
RC StructureSetAlignment(HSTRUCTURE structure, int64_t alignment);
RC StructureSetAlignmentDerived(HSTRUCTURE structure, bool derived);

RC StructureQueryAlignmentElement(HSTRUCTURE structure, StructureElement **element);
RC StructureSetAlignmentElement(HSTRUCTURE structure, StructureElement *element);

RC StructureQueryDebug(HSTRUCTURE structure, bool *debug);
RC StructureQueryDebugDerived(HSTRUCTURE structure, bool *derived);
RC StructureSetDebug(HSTRUCTURE structure, bool debug);
RC StructureSetDebugDerived(HSTRUCTURE structure, bool derived);

// The canonical encoding name as the string layer keeps it (not owned).
RC StructureQueryDefaultEncoding(HSTRUCTURE structure, const char **encoding);
RC StructureQueryDefaultEncodingDerived(HSTRUCTURE structure, bool *derived);
RC StructureSetDefaultEncoding(HSTRUCTURE structure, const char *encoding);
RC StructureSetDefaultEncodingDerived(HSTRUCTURE structure, bool derived);

RC StructureQueryDefaultEndianness(HSTRUCTURE structure, ENDIAN_TYPE *endianness);
RC StructureQueryDefaultEndiannessDerived(HSTRUCTURE structure, bool *derived);
RC StructureSetDefaultEndianness(HSTRUCTURE structure, ENDIAN_TYPE endianness);
RC StructureSetDefaultEndiannessDerived(HSTRUCTURE structure, bool derived);

RC StructureQueryDefaultSigned(HSTRUCTURE structure, SIGNED_TYPE *signedType);
RC StructureQueryDefaultSignedDerived(HSTRUCTURE structure, bool *derived);
RC StructureSetDefaultSigned(HSTRUCTURE structure, SIGNED_TYPE signedType);
RC StructureSetDefaultSignedDerived(HSTRUCTURE structure, bool derived);

// Colours: a pointer into the structure that supplies the colour, or null.
RC StructureQueryFillColor(HSTRUCTURE structure, const RGBCOLOR **color);
RC StructureQueryFillColorDerived(HSTRUCTURE structure, bool *derived);
RC StructureSetFillColor(HSTRUCTURE structure, const RGBCOLOR *color);
RC StructureQueryStrokeColor(HSTRUCTURE structure, const RGBCOLOR **color);
RC StructureQueryStrokeColorDerived(HSTRUCTURE structure, bool *derived);
RC StructureSetStrokeColor(HSTRUCTURE structure, const RGBCOLOR *color);

RC StructureQueryLength(HSTRUCTURE structure, int64_t *number, HSTRING *text, Expression **expression,
                        LENGTH_UNIT *unit);
RC StructureQueryLengthDerived(HSTRUCTURE structure, bool *derived);
// The length in bytes when it is a fixed number of whole bytes; 0 when it is
// an expression, "remaining", "actual" or not set.
RC StructureQueryFixedLength(HSTRUCTURE structure, int64_t *bytes);
// The structure's own length record, set locally or not.
RC StructureQueryLengthData(HSTRUCTURE structure, LENGTH_DATA **length);
// unit LENGTH_UNIT_KEEP keeps the stored unit.
RC StructureSetLength(HSTRUCTURE structure, int64_t number, HSTRING text, int32_t unit);
RC StructureSetLengthDerived(HSTRUCTURE structure, bool derived);

RC StructureQueryLengthOffset(HSTRUCTURE structure, int32_t *offset);
RC StructureSetLengthOffset(HSTRUCTURE structure, int32_t offset);

RC StructureQueryOrder(HSTRUCTURE structure, ORDER_TYPE *order);
RC StructureQueryOrderDerived(HSTRUCTURE structure, bool *derived);
RC StructureSetOrder(HSTRUCTURE structure, ORDER_TYPE order);
RC StructureSetOrderDerived(HSTRUCTURE structure, bool derived);

RC StructureQueryRepeatMin(HSTRUCTURE structure, uint64_t *number, HSTRING *text, Expression **expression);
RC StructureQueryRepeatMinDerived(HSTRUCTURE structure, bool *derived);
RC StructureSetRepeatMin(HSTRUCTURE structure, uint64_t number, HSTRING text);
RC StructureSetRepeatMinDerived(HSTRUCTURE structure, bool derived);
RC StructureQueryRepeatMax(HSTRUCTURE structure, uint64_t *number, HSTRING *text, Expression **expression);
RC StructureQueryRepeatMaxDerived(HSTRUCTURE structure, bool *derived);
RC StructureSetRepeatMax(HSTRUCTURE structure, uint64_t number, HSTRING text);
RC StructureSetRepeatMaxDerived(HSTRUCTURE structure, bool derived);

RC StructureQueryValueExpression(HSTRUCTURE structure, HSTRING *expression);
RC StructureQueryValueExpressionDerived(HSTRUCTURE structure, bool *derived);
RC StructureSetValueExpression(HSTRUCTURE structure, HSTRING expression);
RC StructureSetValueExpressionDerived(HSTRUCTURE structure, bool derived);

// Plain attributes.
RC StructureQueryDescription(HSTRUCTURE structure, HSTRING *description);
RC StructureSetDescription(HSTRUCTURE structure, HSTRING description);
RC StructureQueryComment(HSTRUCTURE structure, HSTRING *comment);
RC StructureSetComment(HSTRUCTURE structure, HSTRING comment);
RC StructureQueryDisabled(HSTRUCTURE structure, bool *disabled);
RC StructureSetDisabled(HSTRUCTURE structure, bool disabled);
RC StructureQueryFloating(HSTRUCTURE structure, bool *floating);
RC StructureSetFloating(HSTRUCTURE structure, bool floating);
RC StructureQueryBuildingBlock(HSTRUCTURE structure, HSTRUCTURE *buildingBlock);
RC StructureSetBuildingBlock(HSTRUCTURE structure, HSTRUCTURE buildingBlock);
RC StructureQueryRepeatCountElement(HSTRUCTURE structure, StructureElement **element);
RC StructureSetRepeatCountElement(HSTRUCTURE structure, StructureElement *element);

// Parent link and derived elements.
RC StructureQueryParent(HSTRUCTURE structure, HSTRUCTURE *parent);
// Whether the structure has a parent and supplies none of the attributes it
// could inherit, so that every query of one gives what it gives for the
// parent (debug aside, which the enclosing structure may also give).
// Answered without walking the chain of parents.
bool StructureInheritsEverything(HSTRUCTURE structure);
RC StructureSetParent(HSTRUCTURE structure, HSTRUCTURE parent, bool fillElements);
RC StructureFillDerivedElements(HSTRUCTURE structure, HSTRING name, STRUCTURE_ELEMENT_TYPE kind,
                                StructureElement **element);
RC StructureDeleteUnchangedDerivedElements(HSTRUCTURE structure, HSTRUCTURE oldParent);
RC StructureCopyInheritedAttributes(HSTRUCTURE structure, HSTRUCTURE source);
RC StructureCopyAllInheritedAttributes(HSTRUCTURE structure, bool withElements);

// Editing operations.
RC StructureCreateUniqueElementName(HSTRUCTURE structure, const char *baseName, bool angleBrackets, HSTRING *name);
// elements: a GROW_ARRAY of StructureElement pointers.
RC StructureEncloseElements(HSTRUCTURE structure, int32_t index, const GROW_ARRAY *elements);
RC StructurePlaceElement(HSTRUCTURE structure, StructureElement *existing, StructureElement *element, int64_t offset);
RC StructureInsertNewElement(HSTRUCTURE structure, STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE referenced, HSCRIPT script,
                             HSTRING name, int32_t index);
RC StructureCopy(HSTRUCTURE *copy, HSTRUCTURE source);
int StructureCompare(HSTRUCTURE structure, HSTRUCTURE other);
RC StructureQueryIsAncestor(HSTRUCTURE structure, HSTRUCTURE other, bool *ancestor);
RC StructureQueryIsBuildingBlock(HSTRUCTURE structure, HSTRUCTURE other, bool *buildingBlock);
RC StructureQueryParentCandidateCount(HSTRUCTURE structure, int32_t *count);
RC StructureQueryParentCandidateByIndex(HSTRUCTURE structure, int32_t index, HSTRUCTURE *candidate);
RC StructureQueryBuildingBlockCandidateCount(HSTRUCTURE structure, int32_t *count);
RC StructureQueryBuildingBlockCandidateByIndex(HSTRUCTURE structure, int32_t index, HSTRUCTURE *candidate);
// Append every candidate (HSTRUCTURE, no references) in one walk of the
// grammar: going through the by-index queries walks it once per candidate.
RC StructureQueryParentCandidates(HSTRUCTURE structure, GROW_ARRAY *candidates);
RC StructureQueryBuildingBlockCandidates(HSTRUCTURE structure, GROW_ARRAY *candidates);
// Appends StructureElement pointers (no references) to the array.
RC StructureQueryRepeatCountCandidates(HSTRUCTURE structure, GROW_ARRAY *candidates);

#endif
