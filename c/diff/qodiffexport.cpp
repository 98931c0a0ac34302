// The export of a Diff as an XML document with root element "diff": one
// element per entry, lengths in bytes where they are whole bytes.
#include "qodiff.h"

#include "qoxmlwriter.h"

namespace {

// Carries the writer through the untyped context pointer of DiffWalkEntries.
struct ExportContext {
    XmlWriter *writer;
};

// Writes the reference and candidate lengths with their unit.
RC WriteLengths(XmlWriter *writer, const char *first, uint64_t a, const char *second, uint64_t b)
{
    // One unit serves both lengths, so a single odd length puts both in bits: 16 and 24 are
    // written as 2 and 3 with "byte", 16 and 12 unchanged with "bit". A caller with one length
    // passes 0 for the other, which does not affect the choice.
    const bool bytes = a % 8 == 0 && b % 8 == 0;
    RC rc = XmlWriterWriteInt64Attribute(writer, first, static_cast<int64_t>(bytes ? a / 8 : a));
    if (rc == RC_SUCCESS && second)
        rc = XmlWriterWriteInt64Attribute(writer, second, static_cast<int64_t>(bytes ? b / 8 : b));
    if (rc == RC_SUCCESS)
        rc = XmlWriterWriteAttribute(writer, "unit", bytes ? "byte" : "bit");
    return rc;
}

// Called back by DiffWalkEntries with one entry at a time. It writes one element and hands the
// first failing code back to the walk.
RC WriteEntry(DiffEntry *entry, void *context)
{
    if (!entry)
        return FAIL(RC_INVALID_PARAMETER);
    XmlWriter *writer = static_cast<ExportContext *>(context)->writer;
    int32_t type = 0;
    uint64_t first = 0, second = 0;
    RC rc = DiffEntryQueryType(entry, &type);
    if (rc == RC_SUCCESS)
        rc = DiffEntryQueryLengths(entry, &first, &second);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // An equal entry has the same length on both sides, so the first one is enough.
    if (type == DIFF_ENTRY_EQUAL) {
        rc = XmlWriterStartElement(writer, "equal");
        if (rc == RC_SUCCESS)
            rc = WriteLengths(writer, "length", first, nullptr, 0);
    } else if (type == DIFF_ENTRY_DIFFERENCE) {
        rc = XmlWriterStartElement(writer, "difference");
        if (rc == RC_SUCCESS)
            rc = WriteLengths(writer, "reference", first, "candidate", second);
    } else {
        // Entries of another type leave no element and do not count as an error.
        return RC_SUCCESS;
    }
    if (rc == RC_SUCCESS)
        rc = XmlWriterEndElement(writer);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

// Returns directly only while no writer exists. Once it is created, each step runs only if the
// ones before it succeeded, and every path reaches the destruction at the end.
RC DiffExportToStream(Diff *diff, Gio *stream)
{
    if (!diff || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    const DIFF_STATISTICS *statistics = nullptr;
    RC rc = DiffQueryStatistics(diff, &statistics);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    XmlWriter *writer = nullptr;
    rc = XmlWriterCreate(&writer);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = XmlWriterOpenGio(writer, stream, false);
    if (rc == RC_SUCCESS)
        rc = XmlWriterStartDocument(writer);
    if (rc == RC_SUCCESS)
        rc = XmlWriterStartElement(writer, "diff");
    // The root carries the lengths of both sides that the entries cover.
    if (rc == RC_SUCCESS)
        rc = WriteLengths(writer, "reference", statistics->referenceBits, "candidate", statistics->candidateBits);
    ExportContext context{writer};
    if (rc == RC_SUCCESS)
        rc = DiffWalkEntries(diff, WriteEntry, &context);
    if (rc == RC_SUCCESS)
        rc = XmlWriterEndDocument(writer);
    if (rc == RC_SUCCESS)
        rc = XmlWriterClose(writer);
    // Reports without returning, so that the writer is still destroyed.
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    // A failed destruction is reported but leaves the result of the export as it was.
    if (XmlWriterDestroy(writer) != RC_SUCCESS)
        REPORT_DESTROY("XmlWriter", "DiffExportToStream");
    return rc;
}
