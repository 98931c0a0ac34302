// The dialog in which a script is created (name, language, type,
// description; the source starts from the embedded sample of that type and
// language) or an existing script's information is edited.
#ifndef TRELLAN_SCRIPTINFO_H
#define TRELLAN_SCRIPTINFO_H

#include "Helpers/MetaTypes.h"

#include "log.h"
#include "qogrammar.h"
#include "qoscript.h"

#include <QDialog>

#include <memory>

namespace Ui {
class ScriptInfo;
}

// The editor's embedded images and sample scripts; once per process.
void initScriptEditorResources();

class ScriptInfo : public QDialog
{
    Q_OBJECT
public:
    ScriptInfo(Log *log, QWidget *parent);
    ~ScriptInfo() override;

    void setScript(HSCRIPT script);
    void setScriptType(SCRIPT_TYPE type);
    void setNewScript(bool newScript);
    void setGrammar(HGRAMMAR grammar);
    HGRAMMAR grammar() const { return m_grammar; }

    // The type combo box's index for a type and back (Element scripts are not offered).
    static int typeIndex(SCRIPT_TYPE type);
    static SCRIPT_TYPE typeForIndex(int index);
    // The embedded sample of a type and language, ":/SampleScripts/<prefix><language>.script";
    // empty when there is none.
    static QString samplePath(SCRIPT_TYPE type, SCRIPT_LANGUAGE language);
    // Copies the sample's source into the script; false when it could not (reported).
    bool copySampleSource(HSCRIPT script, SCRIPT_LANGUAGE language, SCRIPT_TYPE type);

    Ui::ScriptInfo *form() const { return m_ui.get(); }

signals:
    void sigScriptAdded(HSCRIPT script, HGRAMMAR hGrammar);
    void sigScriptEdited(HSCRIPT script);

public slots:
    void slotOkClicked();
    void slotCancelClicked();

protected:
    void showEvent(QShowEvent *event) override;

private:
    bool applyFields(HSCRIPT script);

    std::unique_ptr<Ui::ScriptInfo> m_ui;
    Log *m_log;
    bool m_newScript = false;
    SCRIPT_TYPE m_fixedType = SCRIPT_TYPE(0);
    HSCRIPT m_script = nullptr;
    HGRAMMAR m_grammar = nullptr;
};

#endif
