// FindDialog: the binary document's search window.  It searches as the user
// types (text in an encoding, numbers, bit masks, embedded strings) and
// shows the hits in a table; the document paints them into its hex view.
#ifndef TRELLAN_FINDDIALOG_FINDDIALOG_H
#define TRELLAN_FINDDIALOG_FINDDIALOG_H

#include "FindDialog/FindWorker.h"
#include "FindDialog/SearchHits.h"

#include <QDialog>
#include <QModelIndex>

#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTabWidget;
class QTableView;
class SearchResultsModel;
class FindResultItemDelegate;
struct NumberFormat;

class FindDialog : public QDialog
{
    Q_OBJECT

public:
    explicit FindDialog(QWidget *parent = nullptr);
    ~FindDialog() override;

    void setByteArray(ByteArray *array);
    void setEncoding(const QString &name);
    // "Find using Selection": a text search for these bytes, at most
    // maximumSearchBytes() of them.
    void setSearchBytes(const unsigned char *bytes, int length);
    // The most bytes whose text the search fields hold whole (hexadecimal
    // pairs with a blank between).
    static int maximumSearchBytes();
    HSORTCOL searchResults() const;
    // The bytes were edited (an insertion at range.pos, or the range deleted;
    // not the reading of a file): the hits shown follow, and so will those
    // of a search still running on the bytes as they were.
    void followEdit(bool insertion, const BYTEARRAYRANGE &range);
    // The bytes changed as a whole (the file was read again, or another
    // program changed it): the hits go, and the window says why.
    void dropHits(const QString &why);
    SearchResultsModel *resultsModel() const { return model; }
    FindWorker *findWorker() { return &worker; }

    // The form's widgets, named as in the form.
    QTabWidget *tabWidgetStrings = nullptr;
    QLineEdit *lineEditTextValue = nullptr;
    QComboBox *comboBoxTextEncoding = nullptr;
    QLineEdit *lineEditTextHex = nullptr;
    QLineEdit *lineEditNumberValue = nullptr;
    QComboBox *comboBoxNumberFormatBit = nullptr;
    QComboBox *comboBoxNumberFormatSign = nullptr;
    QComboBox *comboBoxNumberFormatEndianness = nullptr;
    QLineEdit *lineEditNumberHex = nullptr;
    QLineEdit *lineEditMaskHex = nullptr;
    QLineEdit *lineEditMaskBinary = nullptr;
    QComboBox *comboBoxStringsLength = nullptr;
    QCheckBox *checkBoxStringsAndLonger = nullptr;
    QComboBox *comboBoxStringsEncoding = nullptr;
    QTableView *tableViewSearchResults = nullptr;
    QLabel *labelResults = nullptr;
    QLabel *labelSearchResultsCount = nullptr;
    QLabel *labelFindMessage = nullptr;
    QProgressBar *progressBarFindProgress = nullptr;

    // Blanks removed, then one after every `group` characters.
    static QString grouped(const QString &text, int group);

signals:
    void sigHexEditorGotoPosition(FILEPOS position);
    void sigSearchResultsChanged();
    void sigShowInTableInterrupted();

public slots:
    void slotSetFile(const QString &newSeachInFilePath);
    void slotUpdateProgress(int progress);
    void slotUpdateResultCount(int newResultCount);
    void slotFindResultsReady(HSORTCOL hColResults, FIND_TYPE findType);
    void slotResultDoubleClicked(const QModelIndex &index);
    void slotCurrentTabChanged(int index);
    void slotShowInTableInterrupted();

    void slotTextValueChanged(const QString &value);
    void slotTextValueEdited(const QString &value);
    void slotTextHexChanged(const QString &value);
    void slotTextHexEdited(const QString &value);
    void slotTextEncodingChanged(const QString &value);
    void slotNumberValueChanged(const QString &value);
    void slotNumberValueEdited(const QString &value);
    void slotNumberHexChanged(const QString &value);
    void slotNumberHexEdited(const QString &value);
    void slotNumberFormatChanged(const QString &value);
    void slotMaskHexChanged(const QString &value);
    void slotMaskHexEdited(const QString &value);
    void slotMaskBinaryChanged(const QString &value);
    void slotMaskBinaryEdited(const QString &value);
    void slotStringsLengthChanged(const QString &value);
    void slotStringsAndLongerChanged(bool selected);
    void slotStringsEncodingChanged(const QString &value);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildForm();
    void connectFields();
    void connectText(QComboBox *combo, void (FindDialog::*slot)(const QString &));
    void startStringsSearch();
    void focusSearchField();
    void setGrouped(QLineEdit *field, const QString &text, int group);
    void pickNumberWidth();
    NumberFormat numberFormat() const;
    void slotSearchStarted();
    void slotFindMessage(const QString &message);

    FindWorker worker;
    SearchResultsModel *model = nullptr;
    FindResultItemDelegate *delegate = nullptr;
    // A search runs on a snapshot of the bytes: the edits made since it
    // started are applied to its hits when they arrive.
    bool searchPending = false;
    std::vector<SearchHits::Edit> editsSinceSearch;
    bool lastTextEdit = false;
    int lastNumberEdit = 2;
    QString filePath;
};

#endif
