#include "ReferenceDocumentQT/ByteArrayWriter.h"

#include "Helpers/ProgressWork.h"
#include "Helpers/SaveFileGioAdapter.h"

#include <QApplication>
#include <QFile>

#include "giofile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

uint64_t gDirectLimit = 32ull << 20;

std::atomic<void (*)(int)> gProgressHook{nullptr};

RC reportProgress(void *context, double percent, bool *cancel)
{
    auto *progress = static_cast<WorkProgress *>(context);
    progress->permille.store(static_cast<int>(percent * 10.0), std::memory_order_relaxed);
    if (void (*hook)(int) = gProgressHook.load(std::memory_order_acquire))
        hook(static_cast<int>(percent * 10.0));
    *cancel = progress->cancel.load(std::memory_order_relaxed);
    return 0;
}

// The system's words for the last failure of a call, for the user.
void noteSystemFailure(Gio *stream)
{
    SaveFileGioAdapter::noteFailure(stream, QString::fromLocal8Bit(std::strerror(errno)));
}

// A read of a file that failed while this thread copied: the system's
// reason, as the core's file reader noted it.
void noteReadFailure(Gio *stream, RC rc)
{
    if (rc != RC_FILE_READ)
        return;
    if (const int error = GioFileQueryReadError())
        SaveFileGioAdapter::noteFailure(
            stream, QApplication::translate("ByteArrayWriter", "the file this window reads its bytes from could not be "
                                                               "read: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(error))));
}

// Copies the range through a view of its own; the caller releases nothing.
RC copyRange(ByteArray *array, const BYTEARRAYRANGE *range, Gio *stream, WorkProgress *progress)
{
    ByteView *view = nullptr;
    RC rc = ByteViewCreate(&view, array);
    if (!rc)
        rc = ByteViewCopyToGio(view, range, stream, progress ? reportProgress : nullptr, progress);
    if (view && ByteViewDestroy(view))
        REPORT_DESTROY("byte view", "ByteViewDestroy");
    return rc;
}

// The progress of one piece as a share of the whole write.
struct PieceProgress {
    WorkProgress *progress;
    uint64_t before;
    uint64_t length;
    uint64_t total;
};

RC reportPieceProgress(void *context, double percent, bool *cancel)
{
    auto *piece = static_cast<PieceProgress *>(context);
    const double done = static_cast<double>(piece->before) + percent / 100.0 * static_cast<double>(piece->length);
    return reportProgress(piece->progress, piece->total ? done * 100.0 / static_cast<double>(piece->total) : 100.0,
                          cancel);
}

// The source file opened again, when it still is the file the storage reads.
int openSource(const ByteArrayWriter::FileSource &source)
{
    const int fd = ::open(QFile::encodeName(source.path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && static_cast<quint64>(status.st_dev) == source.device &&
        static_cast<quint64>(status.st_ino) == source.inode)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The source file ended before the bytes the window reads from it: they
// are not there to be copied, and nothing stands in for them.
RC sourceEndedShort(Gio *stream)
{
    SaveFileGioAdapter::noteFailure(stream, QApplication::translate("ByteArrayWriter",
                                                                    "the file this window "
                                                                    "reads its bytes from has become shorter"));
    TRACE_ERROR("The file ended before its last piece");
    return RC_FILE_READ;
}

// Whether a file that pieces of the range read from now ends before the
// bytes they read: those bytes are gone, whichever way they would be copied.
bool filesEndShort(ByteArray *array, const BYTEARRAYRANGE &range)
{
    uint64_t count = 0;
    if (ByteArrayQueryPieceCount(array, &count))
        return false;
    std::vector<std::pair<ByteStorage *, uint64_t>> lengths;
    const uint64_t end = range.pos + range.len;
    for (uint64_t i = 0; i < count; ++i) {
        BYTEPIECE_INFO piece{};
        if (ByteArrayQueryPiece(array, i, &piece))
            return false;
        if (piece.position >= end)
            break;
        if (piece.storageType != BYTE_STORAGE_FILE || piece.position + piece.length <= range.pos)
            continue;
        const uint64_t needed = piece.offset + (std::min(end, piece.position + piece.length) - piece.position);
        auto known =
            std::find_if(lengths.begin(), lengths.end(), [&piece](const std::pair<ByteStorage *, uint64_t> &entry) {
                return entry.first == piece.storage;
            });
        if (known == lengths.end()) {
            uint64_t length = 0;
            if (ByteStorageQueryLength(piece.storage, &length))
                continue;
            known = lengths.insert(lengths.end(), {piece.storage, length});
        }
        if (known->second < needed)
            return true;
    }
    return false;
}

// Copies length bytes from offset of the source into the save file in the
// kernel.  copied says how far it got; unsupported is set when the file
// systems cannot copy this way, so that the caller goes the slow way.
RC copyInKernel(int sourceFd, uint64_t offset, uint64_t length, Gio *stream, const PieceProgress &share,
                uint64_t *copied, bool *unsupported)
{
    *copied = 0;
    *unsupported = false;
    const int target = SaveFileGioAdapter::descriptor(stream);
    if (target < 0)
        return RC_FILE_WRITE;
    loff_t from = static_cast<loff_t>(offset);
    const uint64_t step = 64u << 20;
    bool holesKnown = true;
    while (*copied < length) {
        bool cancel = false;
        PieceProgress at = share;
        at.before += *copied;
        at.length = 0;
        reportPieceProgress(&at, 0, &cancel);
        if (cancel)
            return RC_CANCELED;
        uint64_t ask = std::min(step, length - *copied);
        // A hole of a sparse file stays a hole: the target skips it instead
        // of getting its zeros written out.
        if (holesKnown) {
            const uint64_t end = offset + length;
            off_t data = ::lseek(sourceFd, from, SEEK_DATA);
            if (data < 0 && errno == ENXIO) {
                // In a hole that runs to the end of the file, or past the
                // end: only the file's size as it is now tells which.
                struct stat status {};
                if (::fstat(sourceFd, &status) != 0) {
                    noteSystemFailure(stream);
                    TRACE_ERROR("Error reading the file's size: '%s'", std::strerror(errno));
                    return RC_FILE_READ;
                }
                if (status.st_size <= from)
                    return sourceEndedShort(stream);
                data = status.st_size;
            }
            if (data < 0) {
                holesKnown = false;
            } else if (static_cast<uint64_t>(data) > static_cast<uint64_t>(from)) {
                const uint64_t hole =
                    std::min<uint64_t>(static_cast<uint64_t>(data), end) - static_cast<uint64_t>(from);
                if (::lseek(target, static_cast<off_t>(hole), SEEK_CUR) < 0) {
                    noteSystemFailure(stream);
                    TRACE_ERROR("Error seeking in the temp file: '%s'", std::strerror(errno));
                    return RC_FILE_WRITE;
                }
                from += static_cast<loff_t>(hole);
                *copied += hole;
                continue;
            } else {
                const off_t holeStart = ::lseek(sourceFd, from, SEEK_HOLE);
                if (holeStart > from)
                    ask = std::min<uint64_t>(ask, static_cast<uint64_t>(holeStart - from));
            }
        }
        const ssize_t n = ::copy_file_range(sourceFd, &from, target, nullptr, static_cast<size_t>(ask), 0);
        if (n < 0) {
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                *unsupported = true;
                return 0;
            }
            noteSystemFailure(stream);
            TRACE_ERROR("Error copying into the temp file: '%s'", std::strerror(errno));
            return RC_FILE_WRITE;
        }
        if (n == 0)
            return sourceEndedShort(stream);
        *copied += static_cast<uint64_t>(n);
        // Start writing this step to the disk now, so that the sync before
        // the commit finds little left to do.
        const off_t end = ::lseek(target, 0, SEEK_CUR);
        if (end >= n)
            ::sync_file_range(target, end - n, n, SYNC_FILE_RANGE_WRITE);
    }
    return 0;
}

// The snapshot piece by piece: the source file's pieces in the kernel, the
// others through a view.
RC copyPieces(ByteArray *array, Gio *stream, const ByteArrayWriter::FileSource &source, int sourceFd,
              WorkProgress *progress)
{
    BYTEARRAYLENGTH total = 0;
    uint64_t count = 0;
    ByteView *view = nullptr;
    RC rc = ByteArrayQueryLength(array, &total);
    if (!rc)
        rc = ByteArrayQueryPieceCount(array, &count);
    if (!rc)
        rc = ByteViewCreate(&view, array);
    bool inKernel = true;
    for (uint64_t i = 0; !rc && i < count; ++i) {
        BYTEPIECE_INFO piece{};
        rc = ByteArrayQueryPiece(array, i, &piece);
        if (rc)
            break;
        PieceProgress share{progress, piece.position, piece.length, total};
        uint64_t copied = 0;
        if (inKernel && piece.storage == source.storage && piece.storageType == BYTE_STORAGE_FILE) {
            bool unsupported = false;
            rc = copyInKernel(sourceFd, piece.offset, piece.length, stream, share, &copied, &unsupported);
            inKernel = !unsupported;
            if (rc || copied == piece.length)
                continue;
        }
        const BYTEARRAYRANGE rest{piece.position + copied, piece.length - copied};
        share.before += copied;
        share.length = rest.len;
        rc = ByteViewCopyToGio(view, &rest, stream, reportPieceProgress, &share);
    }
    if (view && ByteViewDestroy(view))
        REPORT_DESTROY("byte view", "ByteViewDestroy");
    return rc;
}

// Writes the ranges of the array into the file at the same offsets and
// syncs it; *error is the system's errno of a failure.
RC writeRanges(ByteArray *array, const std::vector<BYTEARRAYRANGE> &ranges, int fd, WorkProgress *progress, int *error)
{
    uint64_t total = 0;
    for (const BYTEARRAYRANGE &range : ranges)
        total += range.len;
    ByteView *view = nullptr;
    RC rc = ByteViewCreate(&view, array);
    uint64_t done = 0;
    for (size_t i = 0; !rc && i < ranges.size(); ++i) {
        for (uint64_t at = 0; !rc && at < ranges[i].len;) {
            bool cancel = false;
            if (progress)
                reportProgress(progress, total ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 100.0,
                               &cancel);
            const BYTEARRAYRANGE chunk{ranges[i].pos + at, std::min<uint64_t>(ranges[i].len - at, 4u << 20)};
            const uint8_t *bytes = nullptr;
            rc = ByteViewAccess(view, &chunk, &bytes);
            for (uint64_t written = 0; !rc && written < chunk.len;) {
                const ssize_t n = ::pwrite(fd, bytes + written, static_cast<size_t>(chunk.len - written),
                                           static_cast<off_t>(chunk.pos + written));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    *error = n < 0 ? errno : EIO;
                    rc = RC_FILE_WRITE;
                    break;
                }
                written += static_cast<uint64_t>(n);
            }
            at += chunk.len;
            done += chunk.len;
        }
    }
    if (view && ByteViewDestroy(view))
        REPORT_DESTROY("byte view", "ByteViewDestroy");
    if (!rc) {
        *error = SaveFileGioAdapter::sync(fd, false);
        if (*error)
            rc = RC_FILE_FLUSH;
    }
    return rc;
}

} // namespace

uint64_t ByteArrayWriter::directLimit() { return gDirectLimit; }

void ByteArrayWriter::setDirectLimit(uint64_t bytes) { gDirectLimit = bytes; }

void ByteArrayWriter::setProgressHook(void (*hook)(int permille))
{
    gProgressHook.store(hook, std::memory_order_release);
}

void ByteArrayWriter::write(QWidget *parent, ByteArray *array, const BYTEARRAYRANGE *range, Gio *stream,
                            const QString &label, const FileSource *source, std::function<void(Result)> done)
{
    BYTEARRAYLENGTH arrayLength = 0;
    RC rc = ByteArrayQueryLength(array, &arrayLength);
    if (rc) {
        REPORT_RC(rc);
        done(Failed);
        return;
    }
    const BYTEARRAYRANGE whole = range ? *range : BYTEARRAYRANGE{0, arrayLength};
    if (whole.pos > arrayLength || whole.len > arrayLength - whole.pos) {
        TRACE_ERROR("Range to write lies outside the array");
        done(Failed);
        return;
    }
    // Checked before anything is written, and again after a failed copy
    // (cut while it ran): the same reason on both sides of the direct limit.
    if (filesEndShort(array, whole)) {
        sourceEndedShort(stream);
        done(Failed);
        return;
    }
    if (whole.len <= gDirectLimit) {
        GioFileClearReadError();
        rc = copyRange(array, &whole, stream, nullptr);
        if (rc) {
            noteReadFailure(stream, rc);
            failed(stream, rc, array, whole);
        }
        done(rc ? Failed : Written);
        return;
    }

    // The worker reads its own array of the same pieces: edits of the
    // document cannot move what it reads.  It goes once the worker is done.
    const std::shared_ptr<ByteArray> held = snapshot(array, whole, &rc);
    if (!held) {
        REPORT_RC(rc);
        done(Failed);
        return;
    }
    const BYTEARRAYRANGE all{0, whole.len};
    const FileSource file = source ? *source : FileSource();
    startUnderProgressDialog(
        parent, label, QApplication::translate("ByteArrayWriter", "Cancel"),
        [snapshot = held.get(), all, stream, file](WorkProgress *progress) {
            const int sourceFd = file.storage ? openSource(file) : -1;
            GioFileClearReadError();
            RC rc = sourceFd < 0 ? copyRange(snapshot, &all, stream, progress)
                                 : copyPieces(snapshot, stream, file, sourceFd, progress);
            noteReadFailure(stream, rc);
            if (sourceFd >= 0)
                ::close(sourceFd);
            // The bytes go to the disk here, not in the commit on the GUI thread
            // (which syncs the file again, with its details, before it replaces
            // the target): a failure is the save's, even when a later sync of
            // the same file would not tell of it.
            const int target = rc ? -1 : SaveFileGioAdapter::descriptor(stream);
            // A hole skipped at the end leaves the file short of its length.
            struct stat written {};
            const off_t end = target >= 0 ? ::lseek(target, 0, SEEK_CUR) : -1;
            if (end >= 0 && ::fstat(target, &written) == 0 && written.st_size < end && ::ftruncate(target, end) != 0) {
                noteSystemFailure(stream);
                TRACE_ERROR("Error extending the temp file: '%s'", std::strerror(errno));
                rc = RC_FILE_WRITE;
            }
            if (!rc && target >= 0) {
                const int error = SaveFileGioAdapter::sync(target, true);
                if (error) {
                    SaveFileGioAdapter::noteFailure(stream, QString::fromLocal8Bit(std::strerror(error)));
                    TRACE_ERROR("Error syncing the temp file: '%s'", std::strerror(error));
                    rc = RC_FILE_FLUSH;
                }
            }
            return rc;
        },
        [held, array, whole, stream, done](int rc) {
            if (rc == RC_CANCELED) {
                done(Cancelled);
                return;
            }
            if (rc)
                failed(stream, rc, array, whole);
            done(rc ? Failed : Written);
        });
}

// A failure whose reason the stream does not know yet (the bytes could not
// be read) is said in the core's words.
void ByteArrayWriter::failed(Gio *stream, RC rc, ByteArray *array, const BYTEARRAYRANGE &range)
{
    REPORT_RC(rc);
    if (filesEndShort(array, range))
        sourceEndedShort(stream);
    const char *text = nullptr;
    if (!RCQueryText(rc, &text) && text)
        SaveFileGioAdapter::noteFailure(stream, QString::fromUtf8(text));
}

bool ByteArrayWriter::sourceEndsShort(ByteArray *array)
{
    BYTEARRAYLENGTH length = 0;
    return !ByteArrayQueryLength(array, &length) && filesEndShort(array, BYTEARRAYRANGE{0, length});
}

bool ByteArrayWriter::changedRanges(ByteArray *array, ByteStorage *storage, uint64_t fileLength,
                                    std::vector<BYTEARRAYRANGE> *ranges)
{
    ranges->clear();
    BYTEARRAYLENGTH length = 0;
    uint64_t count = 0;
    if (ByteArrayQueryLength(array, &length) || length != fileLength || ByteArrayQueryPieceCount(array, &count))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        BYTEPIECE_INFO piece{};
        if (ByteArrayQueryPiece(array, i, &piece))
            return false;
        if (piece.storage == storage) {
            // Bytes of the file at another offset: written in place they
            // would overwrite bytes that other pieces still read.
            if (piece.offset != piece.position)
                return false;
            continue;
        }
        if (!ranges->empty() && ranges->back().pos + ranges->back().len == piece.position)
            ranges->back().len += piece.length;
        else
            ranges->push_back({piece.position, piece.length});
    }
    return true;
}

void ByteArrayWriter::writeInPlace(QWidget *parent, ByteArray *array, const std::vector<BYTEARRAYRANGE> &ranges,
                                   int descriptor, const QString &label,
                                   std::function<void(Result, const QString &reason)> done)
{
    const auto finish = [done](RC rc, int error) {
        if (!rc) {
            done(Written, QString());
            return;
        }
        REPORT_RC(rc);
        const char *text = nullptr;
        done(Failed, error ? QString::fromLocal8Bit(std::strerror(error))
                           : (!RCQueryText(rc, &text) && text ? QString::fromUtf8(text) : QString()));
    };
    uint64_t total = 0;
    for (const BYTEARRAYRANGE &range : ranges)
        total += range.len;
    int error = 0;
    if (total <= gDirectLimit) {
        const RC rc = writeRanges(array, ranges, descriptor, nullptr, &error);
        finish(rc, error);
        return;
    }
    // No Cancel: stopped midway, the file would hold part of the change.
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteArrayQueryLength(array, &length);
    const std::shared_ptr<ByteArray> held = rc ? nullptr : snapshot(array, BYTEARRAYRANGE{0, length}, &rc);
    if (!held) {
        finish(rc, 0);
        return;
    }
    // What the worker fills in, read once it is done.
    const auto failure = std::make_shared<int>(0);
    startUnderProgressDialog(
        parent, label, QString(),
        [made = held.get(), ranges, descriptor, failure](WorkProgress *progress) {
            return writeRanges(made, ranges, descriptor, progress, failure.get());
        },
        [held, failure, finish](int rc) { finish(rc, *failure); });
}

std::shared_ptr<ByteArray> ByteArrayWriter::snapshot(ByteArray *array, const BYTEARRAYRANGE &range, RC *rc)
{
    ByteArray *made = nullptr;
    *rc = ByteArrayCreateFromRange(&made, &range, array);
    if (*rc)
        return nullptr;
    return std::shared_ptr<ByteArray>(made, [](ByteArray *held) {
        if (ByteArrayDestroy(held))
            REPORT_DESTROY("byte array", "ByteArrayDestroy");
    });
}
