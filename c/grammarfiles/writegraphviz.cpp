/*
 * Walks a grammar depth first from its start structure and writes what it finds as DOT text.
 * GrammarWriteToGraphviz passes WriteGraph as a callback to FileWriteThroughTemporary; WriteGraph
 * opens the cgraph graph, declares its attributes, lets GraphvizWriterAddStructure recurse, and
 * has agwrite send the text through the GraphvizIo functions into the stream. The writer holds
 * what the recursion shares: the open graph, which WriteGraph sets and clears again, and the edge
 * counter. Nodes are named by structure ID, so the graph itself records which structures were met.
 */
#include "writegraphviz.h"

#include "element.h"
#include "elementoffset.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "fileutil.h"
#include "gio.h"
#include "mem.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "structure.h"

#include <graphviz/cgraph.h>

#include <cstdio>
#include <string>

namespace {

// cgraph takes non-const texts; it copies them into its own string pool.
char *Text(const char *text) { return const_cast<char *>(text); }

// Record labels give '<', '>', '|', '{', '}' and '\' their own meaning:
// structure and element names must not open ports or split fields.
const STRING_REPLACEMENT kLabelReplacements[] = {
    {"\\", "\\\\"}, {"<", "&lt;"}, {">", "&gt;"}, {"|", "\\|"}, {"{", "\\{"}, {"}", "\\}"},
};

// Adds the name to a record label with its special characters replaced: "a|b" is added as "a\|b".
// A null name adds nothing and succeeds, so an unnamed element still gets its field and port. On
// failure the label stays as it was.
RC AppendEscapedName(std::string *label, HSTRING name)
{
    if (!name)
        return 0;
    HSTRING escaped = nullptr;
    RC rc = StringCreateWithReplacements(&escaped, name, kLabelReplacements,
                                         sizeof kLabelReplacements / sizeof kLabelReplacements[0]);
    if (rc != 0)
        return FAIL(rc);
    // The text belongs to the escaped string, so it is appended before that string is destroyed.
    const char *text = nullptr;
    rc = StringQueryUTF8String(escaped, &text);
    if (rc == 0 && text)
        label->append(text);
    if (rc != 0)
        REPORT_RC(rc);
    StringDestroy(escaped);
    return rc;
}

// Writes a colour as "#rrggbb". Each component is scaled by 255 and cut, not rounded: 0.5 gives
// 127.5, then 127, then "7f". The mask holds each component to two digits. A null colour leaves
// the attribute at its declared default.
void SetColor(Agnode_t *node, const char *attribute, const RGBCOLOR *color)
{
    if (!color)
        return;
    char text[16];
    snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<unsigned>(static_cast<int>(color->red * 255) & 0xff),
             static_cast<unsigned>(static_cast<int>(color->green * 255) & 0xff),
             static_cast<unsigned>(static_cast<int>(color->blue * 255) & 0xff));
    // agset only works for an attribute declared on the graph, which WriteGraph does through
    // agattr before any node exists.
    agset(node, Text(attribute), text);
}

struct EdgeStyle {
    const char *style; // null: not set
    const char *label;
};

// The structure an element leads to, or null for kinds that lead nowhere.
RC QueryTarget(StructureElement *element, HSTRUCTURE *target, const EdgeStyle **style)
{
    // Static, because the caller keeps a pointer to the chosen style after the return.
    static const EdgeStyle contains = {"bold", "contains"};
    static const EdgeStyle offset = {"dotted", "offset"};
    static const EdgeStyle ref = {nullptr, "ref"};
    *target = nullptr;
    *style = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    if (rc != 0)
        return FAIL(rc);
    switch (kind) {
    case ELEMENT_STRUCTURE:
        *style = &contains;
        rc = StructureElementStructureQueryStructure(element, target);
        break;
    case ELEMENT_OFFSET:
        *style = &offset;
        rc = StructureElementOffsetQueryReferencedStructure(element, target);
        break;
    case ELEMENT_STRUCTURE_REF:
        *style = &ref;
        rc = StructureElementStructureRefQueryStructure(element, target);
        break;
    // Other kinds succeed with a null target; the caller then keeps the field and draws no edge.
    default:
        return 0;
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Carries both arguments through the single data pointer of the file callback.
struct ExportContext {
    GraphvizWriter *writer;
    HGRAMMAR grammar;
};

Agiodisc_t gIoDisc = {GraphvizIoRead, GraphvizIoPutString, GraphvizIoFlush};

RC WriteGraph(Gio *stream, void *data)
{
    auto *context = static_cast<ExportContext *>(data);
    GraphvizWriter *writer = context->writer;
    HSTRING name = nullptr;
    RC rc = GrammarQueryName(context->grammar, &name);
    if (rc != 0)
        return FAIL(rc);
    const char *graphName = nullptr;
    if (name && (rc = StringQueryUTF8String(name, &graphName)) != 0)
        return FAIL(rc);
    HSTRUCTURE start = nullptr;
    rc = GrammarQueryStartNode(context->grammar, &start);
    if (rc != 0)
        return FAIL(rc);
    // Checked before agopen, so this return has no graph to close.
    if (!start)
        return FAIL(RC_INVALID_PARAMETER);

    Agdisc_t discipline = {&AgMemDisc, &AgIdDisc, &gIoDisc};
    // The discipline struct may be a local because cgraph keeps the pointers in it, not the
    // struct; what they point at has static lifetime.
    writer->graph = agopen(Text(graphName ? graphName : ""), Agdirected, &discipline);
    if (!writer->graph) {
        TRACE_ERROR("Error opening GraphViz graph");
        return FAIL(RC_OUT_OF_MEMORY);
    }
    Agraph_t *graph = writer->graph;
    agattr(graph, AGRAPH, Text("rankdir"), Text("LR"));
    // Declared before the first node is made: agattr sets the default, and agset refuses a name
    // that was never declared.
    const char *nodeAttributes[] = {"color", "fontsize", "label", "shape", "root", "fillcolor"};
    for (const char *attribute : nodeAttributes)
        agattr(graph, AGNODE, Text(attribute), Text(""));
    const char *edgeAttributes[] = {"headport", "tailport", "label", "style"};
    for (const char *attribute : edgeAttributes)
        agattr(graph, AGEDGE, Text(attribute), Text(""));

    Agnode_t *root = nullptr;
    rc = GraphvizWriterAddStructure(writer, start, &root);
    if (rc == 0 && root)
        agset(root, Text("root"), Text("true"));
    // The graph is written only if the walk succeeded; either way control goes on to agclose, so a
    // failure does not leak the graph.
    if (rc == 0 && agwrite(graph, stream) != 0) {
        TRACE_ERROR("Error writing GraphViz graph");
        rc = FAIL(RC_FILE_WRITE);
    }
    agclose(graph);
    // Cleared so that GraphvizWriterDestroy does not close the graph a second time and
    // GraphvizWriterAddStructure rejects calls made outside an export.
    writer->graph = nullptr;
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

// The zeroed memory is the starting state: no graph, and edge names counting from 0. Release the
// writer with GraphvizWriterDestroy.
RC GraphvizWriterCreate(GraphvizWriter **writer)
{
    if (!writer)
        return FAIL(RC_INVALID_PARAMETER);
    *writer = static_cast<GraphvizWriter *>(MemAllocZeroed(sizeof(GraphvizWriter)));
    if (!*writer)
        return FAIL(RC_OUT_OF_MEMORY);
    return 0;
}

RC GraphvizWriterDestroy(GraphvizWriter *writer)
{
    if (!writer)
        return FAIL(RC_INVALID_PARAMETER);
    if (writer->graph)
        agclose(writer->graph);
    MemFree(writer);
    return 0;
}

RC GrammarWriteToGraphviz(GraphvizWriter *writer, struct _Grammar *grammar, struct _QorString *path)
{
    if (!writer || !grammar || !path)
        return FAIL(RC_INVALID_PARAMETER);
    // A graph is built and written in full before it replaces the old file.
    ExportContext context = {writer, grammar};
    RC rc = FileWriteThroughTemporary(path, WriteGraph, &context);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The node is created before the elements are visited, so a structure that leads back to itself
// finds its own node and stops there. Errors after that point are reported but do not fail the
// call: the node keeps the fields and edges gathered so far.
RC GraphvizWriterAddStructure(GraphvizWriter *writer, struct _Structure *structure, struct Agnode_s **node)
{
    if (!writer || !writer->graph || !structure || !node)
        return FAIL(RC_INVALID_PARAMETER);
    *node = nullptr;
    Agraph_t *graph = writer->graph;
    HSTRING name = nullptr;
    RC rc = StructureQueryName(structure, &name);
    if (rc != 0)
        return FAIL(rc);
    UNIQUE_ID id = 0;
    if ((rc = StructureQueryID(structure, &id)) != 0)
        return FAIL(rc);
    char nodeName[16];
    snprintf(nodeName, sizeof nodeName, "%d", static_cast<int>(id));
    // A node that exists ends the recursion, cycles included.
    Agnode_t *existing = agnode(graph, nodeName, 0);
    if (existing) {
        *node = existing;
        return 0;
    }
    Agnode_t *self = agnode(graph, nodeName, 1);
    if (!self) {
        TRACE_ERROR("Error creating graph for unique ID '%d'", static_cast<int>(id));
        return FAIL(RC_INVALID_PARAMETER);
    }
    agset(self, Text("shape"), Text("record"));
    // The grammar's root holds the shared defaults: a colour that comes from
    // there is no colour of the structure.
    HGRAMMAR grammar = nullptr;
    HSTRUCTURE root = nullptr;
    const RGBCOLOR *rootStroke = nullptr;
    const RGBCOLOR *rootFill = nullptr;
    // The comparisons below are of pointers, not of colour values. If the root cannot be found,
    // both root colours stay null and any colour the structure shows is set on the node.
    if (StructureQueryGrammar(structure, &grammar) == 0 && grammar && GrammarQueryRootNode(grammar, &root) == 0 &&
        root) {
        StructureQueryStrokeColor(root, &rootStroke);
        StructureQueryFillColor(root, &rootFill);
    }
    const RGBCOLOR *color = nullptr;
    if (StructureQueryStrokeColor(structure, &color) == 0 && color != rootStroke)
        SetColor(self, "color", color);
    color = nullptr;
    if (StructureQueryFillColor(structure, &color) == 0 && color != rootFill)
        SetColor(self, "fillcolor", color);

    // Field 0 holds the structure's name and field i + 1 the element at index i: a structure
    // Header with elements magic and size gets "<f0> Header | <f1> magic | <f2> size".
    std::string label = "<f0> ";
    rc = AppendEscapedName(&label, name);
    int32_t count = 0;
    if (rc == 0 && (rc = StructureQueryElementCount(structure, &count)) != 0)
        REPORT_RC(rc);
    for (int32_t i = 0; rc == 0 && i < count; ++i) {
        const int field = i + 1;
        StructureElement *element = nullptr;
        HSTRING elementName = nullptr;
        RC step = StructureQueryElementByIndex(structure, i, &element);
        if (step == 0)
            step = StructureElementQueryName(element, &elementName);
        if (step == 0) {
            label += " | <f" + std::to_string(field) + "> ";
            step = AppendEscapedName(&label, elementName);
        }
        if (step != 0) {
            // The fields so far stay in the label.
            REPORT_RC(step);
            break;
        }
        HSTRUCTURE target = nullptr;
        const EdgeStyle *style = nullptr;
        if (QueryTarget(element, &target, &style) != 0 || !target)
            continue;
        Agnode_t *targetNode = nullptr;
        // The node handed back may still be under construction further up the recursion; an edge
        // needs only its handle.
        step = GraphvizWriterAddStructure(writer, target, &targetNode);
        if (step != 0 || !targetNode) {
            REPORT_RC(step);
            continue;
        }
        char edgeName[16];
        // A distinct name per edge lets two elements that lead to the same structure have an edge
        // each; with equal names agedge would return the first one again. The counter is read
        // after the recursion, which may have raised it.
        snprintf(edgeName, sizeof edgeName, "%d", static_cast<int>(writer->edgeCounter));
        Agedge_t *edge = agedge(graph, self, targetNode, edgeName, 1);
        if (!edge) {
            TRACE_ERROR("Error creating graph edge '%s'", edgeName);
            continue;
        }
        char port[16];
        snprintf(port, sizeof port, "f%d", field);
        // The edge leaves from the element's own field and arrives at the target's name field: the
        // element at index 2 uses port f3.
        agset(edge, Text("tailport"), port);
        agset(edge, Text("headport"), Text("f0"));
        if (style->style)
            agset(edge, Text("style"), Text(style->style));
        agset(edge, Text("label"), Text(style->label));
        writer->edgeCounter++;
    }
    // Set last, when the fields are complete; cgraph copies the text, so the local string may go.
    agset(self, Text("label"), Text(label.c_str()));
    *node = self;
    return 0;
}

int GraphvizIoRead(void *channel, char *buffer, int size)
{
    if (!channel || !buffer || size < 0)
        return -1;
    uint64_t got = 0;
    RC rc = GioRead(static_cast<Gio *>(channel), buffer, static_cast<uint64_t>(size), &got);
    if (rc != 0) {
        REPORT_RC(rc);
        return -1;
    }
    return static_cast<int>(got);
}

// cgraph takes -1, its EOF, as a failed write and ends agwrite with it, which WriteGraph turns
// into RC_FILE_WRITE.
int GraphvizIoPutString(void *channel, const char *text)
{
    if (!channel || !text)
        return -1;
    RC rc = GioWriteString(static_cast<Gio *>(channel), text);
    if (rc != 0) {
        REPORT_RC(rc);
        return -1;
    }
    return 0;
}

// agwrite returns the result of its closing flush, so a failure here fails the export too.
int GraphvizIoFlush(void *channel)
{
    if (!channel)
        return -1;
    RC rc = GioFlush(static_cast<Gio *>(channel));
    if (rc != 0) {
        REPORT_RC(rc);
        return -1;
    }
    return 0;
}
