// FindWorker: runs the find dialog's searches on the application's thread
// pool.  Each search reads a snapshot of the byte array's pieces, so edits
// made while it runs neither disturb it nor mix old and new bytes.  A new
// search cancels the running one without waiting for it; only the newest
// search reports progress, counts and hits.
#ifndef TRELLAN_FINDDIALOG_FINDWORKER_H
#define TRELLAN_FINDDIALOG_FINDWORKER_H

#include "Helpers/MetaTypes.h"
#include "qortypes.h"
#include "sortcol.h"

#include <QFuture>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

struct _ByteArray;
typedef struct _ByteArray ByteArray;
class StringFactoryQT;

class FindWorker : public QObject
{
    Q_OBJECT

public:
    struct stringsSettings {
        unsigned minimumLength = 8;
        bool andLonger = true;
        QString encoding;
    };

    // A search stops with a message once it holds this many hits: each
    // costs about 50 bytes, and no table of more is of use.
    static constexpr uint32_t maximumHits = 1000000;

    explicit FindWorker(QObject *parent = nullptr);
    ~FindWorker() override;

    void setByteArray(ByteArray *array);
    void setFile(const QString &path) { filePath = path; }

    void findText(const QString &hex);
    void findHex(const QString &hex);
    void findMask(const QString &hex);
    void findStrings(const stringsSettings &settings);

    // Cancels every search still running and waits until they have ended.
    void cancelAndWait();
    bool isRunning() const;
    FIND_TYPE lastFindType() const { return findType; }

    // The bytes of a hex field, or an empty array and a message (blanks are
    // ignored; other characters and an odd number of digits are refused).
    static QByteArray patternFromHex(const QString &hex, QString *message);
    // Hits are kept in a collection of this kind (key and value are one
    // allocated range).
    static HSORTCOL createHitCollection();

    // One search's own state (public for the core's progress callback).
    struct Task;

signals:
    void sigFindResultsReady(HSORTCOL hColResults, FIND_TYPE findType);
    void sigFindProgress(int progress);
    void sigResultCount(int newResultCount);
    // A new search began: hits shown so far belong to an older value.
    void sigSearchStarted();
    // A refused value or a search stopped at the cap; empty: no message.
    void sigFindMessage(const QString &message);

private:
    void startSearch(FIND_TYPE type, const QByteArray &pattern, const stringsSettings *settings);
    void cancelRunning();
    void taskEnded(const std::shared_ptr<Task> &task);
    static void runTask(const std::shared_ptr<Task> &task);

    ByteArray *byteArray = nullptr;
    QString filePath;
    FIND_TYPE findType = FIND_TYPE_TEXT;
    quint64 generation = 0;
    std::shared_ptr<Task> current;
    QList<QFuture<void>> running;
    std::unique_ptr<StringFactoryQT> strings;
};

#endif
