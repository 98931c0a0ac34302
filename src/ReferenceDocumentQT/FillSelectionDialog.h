// Asks for the pattern with which a binary document fills a range: typed as
// text in an encoding or as hexadecimal bytes, the two fields following each
// other.  OK reports the range and the pattern's bytes with sigFillOk; the
// dialog is hidden, not destroyed, between fills.
#ifndef TRELLAN_FILLSELECTIONDIALOG_H
#define TRELLAN_FILLSELECTIONDIALOG_H

#include <QByteArray>
#include <QDialog>

class QComboBox;
class QDialogButtonBox;
class QLineEdit;

class FillSelectionDialog : public QDialog {
    Q_OBJECT
public:
    explicit FillSelectionDialog(QWidget *parent = nullptr);

    void setRange(qint64 position, qint64 length);
    void setCurrentEncoding(const QString &encodingName);
    qint64 position() const { return m_position; }
    qint64 length() const { return m_length; }

    QLineEdit *textField() const { return m_text; }
    QLineEdit *hexField() const { return m_hex; }
    QComboBox *encodingBox() const { return m_encoding; }
    QDialogButtonBox *buttonBox() const { return m_buttons; }

signals:
    void sigFillOk(qint64 pos, qint64 nBytes, QByteArray bytes);

public slots:
    void slotTextChanged(const QString &newValue);
    void slotHexChanged(const QString &newValue);
    void slotEncodingChanged(int newIndex);
    void slotOkClicked();
    void slotCancelClicked();

private:
    QLineEdit *m_text;
    QComboBox *m_encoding;
    QLineEdit *m_hex;
    QDialogButtonBox *m_buttons;
    qint64 m_position = 0;
    qint64 m_length = 0;
};

#endif
