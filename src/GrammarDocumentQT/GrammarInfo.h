// The grammar's descriptive fields (name, description, author, e-mail, start
// structure, UTI, file extension, complete flag), written back into the
// grammar when the user confirms.  One per grammar document, filled anew
// before every opening.
#ifndef TRELLAN_GRAMMARINFO_H
#define TRELLAN_GRAMMARINFO_H

#include "qogrammar.h"

#include <QDialog>
#include <QSharedPointer>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class QTextEdit;

struct GrammarInfoDelegate;

class GrammarInfo : public QDialog {
    Q_OBJECT
public:
    explicit GrammarInfo(QWidget *parent = nullptr);

    void setGrammar(HGRAMMAR grammar);

    QLineEdit *lineEditName = nullptr;
    QTextEdit *textEditDescription = nullptr;
    QLineEdit *lineEditAuthor = nullptr;
    QLineEdit *lineEditEmail = nullptr;
    QComboBox *comboBoxStart = nullptr;
    QLineEdit *lineEditUTI = nullptr;
    QLineEdit *lineEditMIMEType = nullptr;
    QLineEdit *lineEditExtension = nullptr;
    QCheckBox *checkBoxGrammarComplete = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

public slots:
    void slotInfoOK();
    void slotInfoCancel();

signals:
    void sigGrammarInfoSet(QSharedPointer<GrammarInfoDelegate> grammarInfoDelegate);
    void sigSetStartStructureBold();
    void sigGrammarNameChanged(HGRAMMAR grammar, QString newName);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    HGRAMMAR m_grammar = nullptr;
};

#endif
