#include "gioxml.h"

#include "gio.h"

int GioXmlReadCallback(void *context, char *buffer, int length)
{
    if (!context || !buffer || length <= 0)
        return 0;
    uint64_t got = 0;
    RC rc = GioRead(static_cast<Gio *>(context), buffer, static_cast<uint64_t>(length), &got);
    // A file stream reports its end as a failed read; that is how the
    // document ends, not a failure worth a report.
    if (rc == RC_FILE_READ)
        return 0;
    if (rc) {
        REPORT_RC(rc);
        return 0;
    }
    return static_cast<int>(got);
}

int GioXmlCloseCallback(void *context)
{
    if (!context)
        return 0;
    RC rc = GioClose(static_cast<Gio *>(context));
    if (rc) {
        REPORT_RC(rc);
        return 1;
    }
    return 0;
}
