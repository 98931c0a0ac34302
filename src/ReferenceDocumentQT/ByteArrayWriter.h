// Writes a range of a byte array to a stream.  A short range is written at
// once; a long one is written on a worker thread from a snapshot of the
// array's pieces (no byte copied), while a window-modal progress dialog over
// the parent shows how far it got and offers Cancel.  The GUI thread goes on
// serving events meanwhile, and the result follows as a call on it; the
// window cannot be edited while the dialog is up.
#ifndef TRELLAN_BYTEARRAYWRITER_H
#define TRELLAN_BYTEARRAYWRITER_H

#include "bytearray.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QWidget;

class ByteArrayWriter {
public:
    enum Result { Written, Failed, Cancelled };

    // The file that the array's pieces of one storage read.  When a long
    // write goes to a save file and the path still names that very file
    // (same device and inode), those pieces are copied in the kernel, as cp
    // copies, instead of through the view.
    struct FileSource {
        ByteStorage *storage = nullptr;
        QString path;
        quint64 device = 0;
        quint64 inode = 0;
    };

    // range null: the whole array.  done follows, at once for a short
    // range; the stream must stay open until it has.
    static void write(QWidget *parent, ByteArray *array, const BYTEARRAYRANGE *range, Gio *stream, const QString &label,
                      const FileSource *source, std::function<void(Result)> done);

    // The ranges where the array holds other bytes than the file that the
    // storage reads, at the same offsets (merged, in order).  False when the
    // array cannot be written into that file in place: its length is not
    // the file's, or it reads bytes of the file from other offsets (an
    // insertion or deletion moved them).
    static bool changedRanges(ByteArray *array, ByteStorage *storage, uint64_t fileLength,
                              std::vector<BYTEARRAYRANGE> *ranges);
    // Writes those ranges of the array into the file open at the
    // descriptor, at their offsets, and syncs it; a long write runs on a
    // worker under a progress dialog without Cancel.  done follows, at once
    // for a short one; Failed: reason says why in the system's words, and
    // the file may hold part of the ranges.  The descriptor must stay open
    // until done has run.
    static void writeInPlace(QWidget *parent, ByteArray *array, const std::vector<BYTEARRAYRANGE> &ranges,
                             int descriptor, const QString &label,
                             std::function<void(Result, const QString &reason)> done);

    // Whether a file that pieces of the array read from now ends before the
    // bytes they read: another program cut it short.
    static bool sourceEndsShort(ByteArray *array);

    // An array of the same pieces as the range of the array (no byte
    // copied), for a worker to read while the document is edited; it goes
    // with its last holder.  Null, with *rc, when it could not be made.
    static std::shared_ptr<ByteArray> snapshot(ByteArray *array, const BYTEARRAYRANGE &range, RC *rc);

    // Ranges up to this size are written on the GUI thread: they take a few
    // tens of milliseconds at most.
    static uint64_t directLimit();
    // Tests lower it to see the worker and the dialog on small files.
    static void setDirectLimit(uint64_t bytes);
    // Tests: called on the worker with the share written so far, in per
    // mille, before each step of a write; null unsets it.
    static void setProgressHook(void (*hook)(int permille));

private:
    // Notes why the write failed: the file the pieces read ended short, or
    // the core's words for rc.
    static void failed(Gio *stream, RC rc, ByteArray *array, const BYTEARRAYRANGE &range);
};

#endif
