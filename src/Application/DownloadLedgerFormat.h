// The ledger's text: a header line, then one line per event, its kind and
// its fields "name=value" parted by single blanks, each value
// percent-encoded but for a few plain bytes, so that no address or name can
// change how the file is read.  A line is read where it lies, with no copy
// but of the two texts a fetch keeps.
#ifndef TRELLAN_DOWNLOADLEDGERFORMAT_H
#define TRELLAN_DOWNLOADLEDGERFORMAT_H

#include "Application/DownloadLedgerIndex.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace LedgerFormat {

extern const QByteArray header;

// " name=<the value encoded>".
QByteArray field(const char *name, const QString &value);
// A key the ledger can hold.
bool validKey(const QString &key);

enum Kind { Fetched, Allowed, Withdrawn, Unplaced };

struct Line {
    Kind kind = Fetched;
    // A fetch's; the key and contents of an answer or a take-back; the
    // contents of a withdrawal.
    LedgerLine fields;
    qint64 at = 0; // where it is in the text, and its length
    int length = 0;
};

// False for a line that is none of the ledger's.  The line may be one read
// before: its texts keep their room.
bool parse(const char *text, int length, Line *line);
// What the line (no take-back) makes of the lines before it.
void apply(const Line &line, LedgerLayerBuilder *builder);
// The lines in their order, each take-back taking back the latest fetch of
// its key and contents before it that is not taken back yet.
void replay(std::vector<Line> *lines, LedgerLayerBuilder *builder);

} // namespace LedgerFormat

#endif
