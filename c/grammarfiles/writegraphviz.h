// Graphviz export: a grammar's structures as a directed DOT graph of record
// nodes, one field per element, with edges for contained, referenced and
// offset-pointed structures; built with cgraph and written through a Gio.
#ifndef TRELLAN_WRITEGRAPHVIZ_H
#define TRELLAN_WRITEGRAPHVIZ_H

#include "qortypes.h"

struct _Grammar;
struct _Structure;
struct _QorString;
struct Agraph_s;
struct Agnode_s;

typedef struct _GraphvizWriter {
    struct Agraph_s *graph; // null before GrammarWriteToGraphviz
    int32_t edgeCounter;    // the name of the next edge
} GraphvizWriter;

RC GraphvizWriterCreate(GraphvizWriter **writer);
RC GraphvizWriterDestroy(GraphvizWriter *writer);
// Writes the graph of the structures reachable from the start structure to
// the file at the path.  A grammar without start structure: RC_INVALID_PARAMETER (the file is
// created empty).
RC GrammarWriteToGraphviz(GraphvizWriter *writer, struct _Grammar *grammar, struct _QorString *path);
// Adds the structure's node and, recursively, what is reachable from it; a
// structure met again hands out its existing node.
RC GraphvizWriterAddStructure(GraphvizWriter *writer, struct _Structure *structure, struct Agnode_s **node);

// cgraph's I/O discipline over a Gio (the channel is the stream).
int GraphvizIoRead(void *channel, char *buffer, int size);
int GraphvizIoPutString(void *channel, const char *text);
int GraphvizIoFlush(void *channel);

#endif
