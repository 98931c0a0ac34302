// Edits one bit mask of a number element: its name, its value as
// hexadecimal and as binary digits, and its named values.  The document owns
// one dialog and prepares it for a new or an existing mask.  Every change of
// the named values goes into the core mask at once, bracketed by the
// element's change notices; name and value are taken on OK.
#ifndef TRELLAN_FIXEDVALUESDIALOG_H
#define TRELLAN_FIXEDVALUESDIALOG_H

#include "Helpers/MetaTypes.h"

#include "element.h"
#include "mask.h"

#include <QDialog>

class QDialogButtonBox;
class QLineEdit;
class QPushButton;
class QTableWidget;

class FixedValuesDialog : public QDialog {
    Q_OBJECT
public:
    explicit FixedValuesDialog(QWidget *parent = nullptr);
    ~FixedValuesDialog() override;

    // The element's existing mask, or a new one for a null mask.
    void setMask(StructureElement *element, HMASK mask);
    HMASK mask() const { return m_mask; }
    bool isEditingExisting() const { return m_editingExisting; }

    QLineEdit *nameLineEdit = nullptr;
    QLineEdit *hexLineEdit = nullptr;
    QLineEdit *binaryLineEdit = nullptr;
    QTableWidget *tableWidget = nullptr;
    QPushButton *pushButtonAdd = nullptr;
    QPushButton *pushButtonDel = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

signals:
    void sigValueAdded(HMASK mask);
    void sigValueModified(HMASK mask);

public slots:
    void slotNameEdited(const QString &str);
    void slotHexEdited(const QString &str);
    void slotBinaryEdited(const QString &str);
    void slotCellChanged(int row, int col);
    void slotItemSelectionChangedChanged();
    void slotAddClicked();
    void slotDelClicked();
    void slotOKClicked();
    void slotCancelClicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fillTable();
    // Groups of digits from the right, a blank between them.
    static QString grouped(const QString &digits, int group);
    void releaseMask();

    StructureElement *m_element = nullptr;
    HMASK m_mask = nullptr;
    bool m_editingExisting = false;
};


#endif
