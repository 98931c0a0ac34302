/*
 * Builds a tool dialog for a grammar's descriptive fields and moves their values between the
 * widgets and the grammar core. setGrammar keeps the grammar handle and loads the widgets from it,
 * and nothing is written back until OK runs slotInfoOK, which stores the fields and signals the
 * new name and start structure. Cancel and closing the window just hide the dialog, so edits that
 * were given up stay in the widgets until the next setGrammar. The handle is kept between the two
 * calls and must therefore still be valid when OK is pressed.
 */
#include "GrammarDocumentQT/GrammarInfo.h"

#include "Helpers/QOstrixString.h"

#include "structure.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// Takes the core query as a function pointer, so one helper serves every text field. A non-zero
// return code gives a null QString, and the field then shows up empty.
QString textOf(RC (*query)(HGRAMMAR, HSTRING *), HGRAMMAR grammar)
{
    HSTRING text = nullptr;
    if (query(grammar, &text))
        return QString();
    return QOstrixString(text).text();
}

void setText(RC (*set)(HGRAMMAR, HSTRING), HGRAMMAR grammar, const QString &text)
{
    // The wrapper is a named local so that the core string exists until the setter has returned.
    QOstrixString core(text);
    set(grammar, core.coreString());
}

} // namespace

GrammarInfo::GrammarInfo(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("GrammarInfo"));
    setWindowTitle(tr("Grammar Info"));
    resize(374, 380);
    // CustomizeWindowHint turns off the default title bar buttons, leaving the title and the close
    // button named here.
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);

    auto *layout = new QVBoxLayout(this);
    auto *grid = new QGridLayout;
    lineEditName = new QLineEdit(this);
    textEditDescription = new QTextEdit(this);
    lineEditAuthor = new QLineEdit(this);
    lineEditEmail = new QLineEdit(this);
    comboBoxStart = new QComboBox(this);
    lineEditUTI = new QLineEdit(this);
    // One table drives the grid: the order of the entries is the order of the rows, and a new
    // field needs an entry here as well as in the tab order below.
    const struct {
        const char *label;
        QWidget *field;
    } rows[] = {{"Name:", lineEditName},     {"Description", textEditDescription}, {"Author:", lineEditAuthor},
                {"Email:", lineEditEmail},   {"Start:", comboBoxStart},            {"UTI:", lineEditUTI}};
    int row = 0;
    for (const auto &entry : rows) {
        // Top alignment keeps the label level with the first line of the tall description box.
        grid->addWidget(new QLabel(tr(entry.label), this), row, 0, Qt::AlignRight | Qt::AlignTop);
        grid->addWidget(entry.field, row++, 1);
    }
    layout->addLayout(grid);

    auto *frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto *frameGrid = new QGridLayout(frame);
    lineEditMIMEType = new QLineEdit(frame);
    lineEditExtension = new QLineEdit(frame);
    frameGrid->addWidget(new QLabel(tr("MIME Type:"), frame), 0, 0, Qt::AlignRight);
    frameGrid->addWidget(lineEditMIMEType, 0, 1);
    frameGrid->addWidget(new QLabel(tr("Extension:"), frame), 1, 0, Qt::AlignRight);
    frameGrid->addWidget(lineEditExtension, 1, 1);
    layout->addWidget(frame);

    checkBoxGrammarComplete = new QCheckBox(tr("Grammar is complete"), this);
    layout->addWidget(checkBoxGrammarComplete);
    buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttonBox);

    // Tab order follows this array, pair by pair: nine widgets give eight setTabOrder calls, so
    // the loop starts at 1.
    QWidget *order[] = {lineEditName,  textEditDescription, lineEditAuthor,    lineEditEmail,          comboBoxStart,
                        lineEditUTI, lineEditMIMEType,    lineEditExtension, checkBoxGrammarComplete};
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i)
        setTabOrder(order[i - 1], order[i]);
    // Without this, Tab would insert a tab character in the description and the chain would stop
    // there.
    textEditDescription->setTabChangesFocus(true);

    connect(buttonBox, &QDialogButtonBox::accepted, this, &GrammarInfo::slotInfoOK);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &GrammarInfo::slotInfoCancel);
}

void GrammarInfo::setGrammar(HGRAMMAR grammar)
{
    // Stored before the null test, so a null grammar leaves an emptied dialog whose OK writes
    // nothing and just hides it.
    m_grammar = grammar;
    lineEditName->clear();
    textEditDescription->clear();
    lineEditAuthor->clear();
    lineEditEmail->clear();
    comboBoxStart->clear();
    lineEditUTI->clear();
    lineEditExtension->clear();
    checkBoxGrammarComplete->setChecked(false);
    if (!grammar)
        return;
    lineEditName->setText(textOf(GrammarQueryName, grammar));
    textEditDescription->setPlainText(textOf(GrammarQueryDescription, grammar));
    lineEditAuthor->setText(textOf(GrammarQueryAuthor, grammar));
    lineEditEmail->setText(textOf(GrammarQueryEmail, grammar));
    // The start node is recognised by its name while the list is filled.
    const QString start = textOf(GrammarQueryStartNodeName, grammar);
    int32_t count = 0;
    int current = 0;
    if (!GrammarQueryNodeCount(grammar, &count)) {
        for (int32_t i = 0; i < count; ++i) {
            HSTRUCTURE structure = nullptr;
            HSTRING name = nullptr;
            // A node whose handle or name can't be read is left out, so combo box positions may
            // differ from node indexes.
            if (GrammarQueryNodeByIndex(grammar, i, &structure) || StructureQueryName(structure, &name))
                continue;
            const QString text = QOstrixString(name).text();
            // Takes the position the entry is about to get, not i. With nodes 0 to 2, node 1
            // skipped and node 2 the start, current becomes 1.
            if (text == start)
                current = comboBoxStart->count();
            // The handle travels with the entry as a void pointer, and slotInfoOK casts it back to
            // HSTRUCTURE.
            comboBoxStart->addItem(text, QVariant::fromValue(static_cast<void *>(structure)));
        }
    }
    // If no name matched, current is still 0 and the first structure is selected.
    if (comboBoxStart->count())
        comboBoxStart->setCurrentIndex(current);
    lineEditUTI->setText(textOf(GrammarQueryUTI, grammar));
    lineEditExtension->setText(textOf(GrammarQueryFileExtension, grammar));
    bool complete = false;
    GrammarQueryComplete(grammar, &complete);
    checkBoxGrammarComplete->setChecked(complete);
}

void GrammarInfo::slotInfoOK()
{
    if (m_grammar) {
        const QString name = lineEditName->text();
        setText(GrammarSetName, m_grammar, name);
        // Sent right after the name is stored, so directly connected slots run before the other
        // fields are written.
        emit sigGrammarNameChanged(m_grammar, name);
        setText(GrammarSetDescription, m_grammar, textEditDescription->toPlainText());
        setText(GrammarSetAuthor, m_grammar, lineEditAuthor->text());
        setText(GrammarSetEmail, m_grammar, lineEditEmail->text());
        auto *start = static_cast<HSTRUCTURE>(comboBoxStart->currentData().value<void *>());
        GrammarSetStartNode(m_grammar, start);
        setText(GrammarSetUTI, m_grammar, lineEditUTI->text());
        setText(GrammarSetFileExtension, m_grammar, lineEditExtension->text());
        GrammarSetComplete(m_grammar, checkBoxGrammarComplete->isChecked());
        emit sigSetStartStructureBold();
    }
    hide();
}

void GrammarInfo::slotInfoCancel() { hide(); }

void GrammarInfo::closeEvent(QCloseEvent *event)
{
    slotInfoCancel();
    event->accept();
}
