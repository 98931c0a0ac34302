/*
 * Keeps a text field and a hexadecimal field as two forms of one pattern: an edit of either is
 * converted in the chosen encoding and written into the other, whose signals are held back so that
 * the change does not echo. The hexadecimal field is the one that counts, since OK converts that
 * field alone to bytes. The range plays no part in the conversion: setRange stores it and OK hands
 * it back with the bytes.
 */
#include "ReferenceDocumentQT/FillSelectionDialog.h"

#include "Helpers/HexStrConverter.h"
#include "Helpers/SignalBlocker.h"
#include "Helpers/StringFactoryQT.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

FillSelectionDialog::FillSelectionDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("FillSelectionDialog"));
    resize(352, 150);
    setWindowTitle(tr("Fill X bytes at position Y"));
    auto *layout = new QVBoxLayout(this);
    auto *grid = new QGridLayout;
    m_text = new QLineEdit(this);
    m_text->setObjectName(QStringLiteral("lineEditText"));
    m_encoding = new QComboBox(this);
    m_encoding->setObjectName(QStringLiteral("comboBoxEncoding"));
    m_hex = new QLineEdit(this);
    m_hex->setObjectName(QStringLiteral("lineEditHex"));
    m_hex->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    grid->addWidget(new QLabel(tr("Text:"), this), 0, 0);
    grid->addWidget(m_text, 0, 1);
    grid->addWidget(new QLabel(tr("Encoding:"), this), 1, 0);
    grid->addWidget(m_encoding, 1, 1);
    grid->addWidget(new QLabel(tr("Hex:"), this), 2, 0);
    grid->addWidget(m_hex, 2, 1);
    layout->addLayout(grid);
    layout->addStretch(1);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttons->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(m_buttons);

    // Filled before the connections below: the first item added to an empty box becomes current
    // and would already call slotEncodingChanged.
    m_encoding->addItems(StringFactoryQT().availableEncodings());
    connect(m_text, &QLineEdit::textChanged, this, &FillSelectionDialog::slotTextChanged);
    connect(m_hex, &QLineEdit::textChanged, this, &FillSelectionDialog::slotHexChanged);
    // In Qt 5 the signal also has a QString overload, so the int one must be picked by name.
    connect(m_encoding, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &FillSelectionDialog::slotEncodingChanged);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &FillSelectionDialog::slotCancelClicked);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &FillSelectionDialog::slotOkClicked);
}

void FillSelectionDialog::setRange(qint64 position, qint64 length)
{
    m_position = position;
    m_length = length;
    setWindowTitle(tr("Fill %1 bytes at position %2").arg(length).arg(position));
}

void FillSelectionDialog::setCurrentEncoding(const QString &encodingName)
{
    // An unknown name gives -1 and leaves the encoding as it was.
    const int index = m_encoding->findText(encodingName);
    if (index >= 0)
        m_encoding->setCurrentIndex(index);
}

void FillSelectionDialog::slotTextChanged(const QString &newValue)
{
    // Without the blocker, setText would emit textChanged, and slotHexChanged would rewrite the
    // field being typed in.
    SignalBlocker blocker(m_hex);
    m_hex->setText(HexStrConverter::textToHex(newValue, m_encoding->currentText()));
}

void FillSelectionDialog::slotHexChanged(const QString &newValue)
{
    SignalBlocker blocker(m_text);
    m_text->setText(HexStrConverter::hexToText(newValue, m_encoding->currentText(), true));
}

void FillSelectionDialog::slotEncodingChanged(int)
{
    // The text leads: it stays while its bytes change, as é is E9 in Latin-1 but C3 A9 in UTF-8.
    // Reading the new hex back then shows what the bytes stand for in this encoding. The second
    // call is explicit because the first one changes the hex field with its signals blocked.
    slotTextChanged(m_text->text());
    slotHexChanged(m_hex->text());
}

void FillSelectionDialog::slotOkClicked()
{
    emit sigFillOk(m_position, m_length, HexStrConverter::hexToBytes(m_hex->text()));
    hide();
}

void FillSelectionDialog::slotCancelClicked() { hide(); }
