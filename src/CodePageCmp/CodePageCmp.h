// The encoding comparison: one text and its bytes side by side in every code
// page the program knows.  The user edits the text, or the bytes as
// hexadecimal, or switches the code page in which the two stay in step;
// each change starts a comparison on the application's thread pool.  A
// change while one runs asks it to stop and starts again from its end, so
// the latest input always wins and the table shows only whole results.
//
// Attach: created by the binary document with itself as parent;
// setEncoding(the document's encoding), setBytes(the first bytes of the
// selection), activateAndShow.  Closing hides it.
#ifndef TRELLAN_CODEPAGECMP_CODEPAGECMP_H
#define TRELLAN_CODEPAGECMP_CODEPAGECMP_H

#include "CodePageCmp/CodePageComparison.h"
#include "Helpers/StringFactoryQT.h"

#include <QFutureWatcher>
#include <QHash>
#include <QMainWindow>

#include <atomic>
#include <memory>
#include <mutex>

namespace Ui {
class CodePageCmp;
}
class QComboBox;
class QLineEdit;
class QTableWidget;
class QTableWidgetItem;
class TableColumnFit;

class CodePageCmp : public QMainWindow {
    Q_OBJECT
public:
    explicit CodePageCmp(QWidget *parent = nullptr);
    ~CodePageCmp() override;

    void setEncoding(const QString &codePage);
    void setBytes(const unsigned char *bytes, int count);

    bool isComparing() const { return m_running; }
    QTableWidget *resultsTable() const;
    QLineEdit *textField() const;
    QLineEdit *hexField() const;
    QComboBox *encodingBox() const;

signals:
    void sigThreadFinished();

public slots:
    void slotTextEdited(QString newStr);
    void slotHexEdited(QString newStr);
    void slotHexChanged(QString newStr);
    void slotEncodingChanged(QString newEncoding);
    void slotThreadFinished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    QString encoding() const;
    QString hexDigits() const;
    QString decodeHex(const QString &hex, const QString &codePage) const;
    void startComparison();
    // The comparison itself, on a thread of the pool.
    QVector<CodePageRow> setCodepageCompare(QString text, QString hexStr);
    void showRows(const QVector<CodePageRow> &rows);
    // Wide enough for every column's title beside the code pages' names.
    void fitWidthToTitles();

    std::unique_ptr<Ui::CodePageCmp> m_ui;
    StringFactoryQT m_factory;
    QStringList m_codePages;
    CodepageDetector *m_detector = nullptr;
    // Held by the running comparison while it uses the detector, and by the
    // destructor before it destroys it.
    std::mutex m_detectorLock;
    QHash<QString, QTableWidgetItem *> m_rowOf; // code page -> its "Code page" cell
    TableColumnFit *m_columnFit = nullptr;
    QFutureWatcher<QVector<CodePageRow>> m_watcher;
    bool m_running = false;
    bool m_restart = false;
    // Read by the running comparison between code pages.
    std::atomic<bool> m_stop{false};
    // Before either side was set, a change of code page re-reads the bytes.
    bool m_hexEditedLast = true;
    bool m_hexActive = false;
};

#endif
