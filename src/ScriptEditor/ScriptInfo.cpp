/*
 * Moves a script's details between the core script API and a form. setScript loads an existing
 * script's fields, and slotOkClicked writes the form back through applyFields. With m_newScript
 * set, it first creates the script, then fills in a sample source and announces it with
 * sigScriptAdded; otherwise it changes the script held in m_script and emits sigScriptEdited. The
 * mode, script and grammar are read only when OK is pressed, so they must be set before that. The
 * type combo box and the core types are tied together by the order of kTypesByIndex.
 */
#include "ScriptEditor/ScriptInfo.h"

#include "Helpers/QOstrixString.h"
#include "Helpers/SlotGuard.h"
#include "Platform/RuntimeFolder.h"
#include "ui_ScriptInfo.h"

#include "qorstring.h"
#include "rc.h"
#include "scripts.h"

#include <QFile>
#include <QShowEvent>
#include <QTemporaryFile>

namespace {
// The combo box's items in order, by SCRIPT_TYPE.
const SCRIPT_TYPE kTypesByIndex[] = {SCRIPT_TYPE_DATA_TYPE, SCRIPT_TYPE_FILE,  SCRIPT_TYPE_GENERIC,
                                     SCRIPT_TYPE_GRAMMAR,   SCRIPT_TYPE_PROCESS_RESULTS, SCRIPT_TYPE_SELECTION};
// Follows the table, so an added entry widens the bounds in typeIndex and typeForIndex; with six
// entries the valid rows are 0 to 5.
constexpr int kTypeCount = int(sizeof kTypesByIndex / sizeof kTypesByIndex[0]);

// The text is the first part of an embedded file's name, so it must match the resource exactly;
// null tells samplePath that the type has no sample.
const char *samplePrefix(SCRIPT_TYPE type)
{
    switch (type) {
    case SCRIPT_TYPE_GENERIC:
        return "GenericScript";
    case SCRIPT_TYPE_GRAMMAR:
        return "GrammarScript";
    case SCRIPT_TYPE_FILE:
        return "FileScript";
    case SCRIPT_TYPE_PROCESS_RESULTS:
        return "ProcessResultsScript";
    case SCRIPT_TYPE_DATA_TYPE:
        return "DataTypeScript";
    case SCRIPT_TYPE_SELECTION:
        return "SelectionScript";
    default:
        return nullptr;
    }
}
} // namespace

// Outside the anonymous namespace: the resource's initialiser is a global function.
void initScriptEditorResources()
{
    // The static's initialiser runs on the first call only, so building further dialogs does not
    // register the resource again.
    static const bool done = [] {
        Q_INIT_RESOURCE(ScriptEditor);
        return true;
    }();
    (void)done;
}

ScriptInfo::ScriptInfo(Log *log, QWidget *parent) : QDialog(parent), m_ui(std::make_unique<Ui::ScriptInfo>()), m_log(log)
{
    initScriptEditorResources();
    m_ui->setupUi(this);
    m_ui->typeComboBox->setCurrentIndex(0);
    connect(m_ui->buttonBox, &QDialogButtonBox::accepted, this, &ScriptInfo::slotOkClicked);
    connect(m_ui->buttonBox, &QDialogButtonBox::rejected, this, &ScriptInfo::slotCancelClicked);
}

ScriptInfo::~ScriptInfo() = default;

// Searches the table for the row, so SCRIPT_TYPE_GENERIC gives 2. A type not listed is traced and
// gives 0, which is also the row of SCRIPT_TYPE_DATA_TYPE.
int ScriptInfo::typeIndex(SCRIPT_TYPE type)
{
    for (int i = 0; i < kTypeCount; ++i)
        if (kTypesByIndex[i] == type)
            return i;
    TRACE_ERROR("Unknown script type : '%d'", int(type));
    return 0;
}

SCRIPT_TYPE ScriptInfo::typeForIndex(int index)
{
    // A combo box with nothing selected reports -1, which ends here too.
    if (index < 0 || index >= kTypeCount) {
        TRACE_ERROR("Unknown script type index: '%d'", index);
        return SCRIPT_TYPE(0);
    }
    return kTypesByIndex[index];
}

QString ScriptInfo::samplePath(SCRIPT_TYPE type, SCRIPT_LANGUAGE language)
{
    const char *prefix = samplePrefix(type);
    if (!prefix) {
        TRACE_ERROR("Unknown script type '%d'!", int(type));
        return QString();
    }
    const char *languageName = language == SCRIPT_LANGUAGE_LUA      ? "Lua"
                               : language == SCRIPT_LANGUAGE_PYTHON ? "Python"
                                                                    : nullptr;
    if (!languageName) {
        TRACE_ERROR("Unknown script engine type '%d'!", int(language));
        return QString();
    }
    // For example, SCRIPT_TYPE_GRAMMAR with SCRIPT_LANGUAGE_PYTHON gives
    // ":/SampleScripts/GrammarScriptPython.script".
    return QStringLiteral(":/SampleScripts/%1%2.script").arg(QLatin1String(prefix), QLatin1String(languageName));
}

// Null empties the form and selects the default rows. Otherwise the fields load in the order name,
// language, type, description, and a failed query is reported and ends the load there.
void ScriptInfo::setScript(HSCRIPT script)
{
    m_script = script;
    if (!script) {
        m_ui->nameLineEdit->clear();
        m_ui->descriptionTextEdit->clear();
        m_ui->languageComboBox->setCurrentIndex(1);
        m_ui->typeComboBox->setCurrentIndex(0);
        return;
    }
    HSTRING name = nullptr;
    RC rc = ScriptQueryName(script, &name);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_ui->nameLineEdit->setText(QOstrixString(name));
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    rc = ScriptQueryLanguage(script, &language);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // Row 0 stands for Lua, and every other language shows row 1.
    m_ui->languageComboBox->setCurrentIndex(language == SCRIPT_LANGUAGE_LUA ? 0 : 1);
    SCRIPT_TYPE type = SCRIPT_TYPE(0);
    rc = ScriptQueryType(script, &type);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_ui->typeComboBox->setCurrentIndex(typeIndex(type));
    HSTRING description = nullptr;
    rc = ScriptQueryDescription(script, &description);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_ui->descriptionTextEdit->setPlainText(QOstrixString(description));
}

// Zero leaves the choice to the user; any other type is selected and locked. setScript also sets
// the row, so the later of the two calls decides which type is shown.
void ScriptInfo::setScriptType(SCRIPT_TYPE type)
{
    m_fixedType = type;
    m_ui->typeComboBox->setEnabled(type == SCRIPT_TYPE(0));
    if (type != SCRIPT_TYPE(0))
        m_ui->typeComboBox->setCurrentIndex(typeIndex(type));
}

void ScriptInfo::setNewScript(bool newScript) { m_newScript = newScript; }

void ScriptInfo::setGrammar(HGRAMMAR grammar) { m_grammar = grammar; }

// Stops at the first setter that fails, with the fields before it already stored in the script.
// That is why slotOkClicked destroys a new script when this returns false.
bool ScriptInfo::applyFields(HSCRIPT script)
{
    QOstrixString name(m_ui->nameLineEdit->text());
    HSTRING coreName = name.coreString();
    RC rc = coreName ? ScriptSetName(script, coreName) : RC_OUT_OF_MEMORY;
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    const QString languageText = m_ui->languageComboBox->currentText();
    // Matched by the visible text and not by the row, so the form's items must read exactly "Lua"
    // and "Python".
    if (languageText == QLatin1String("Lua"))
        language = SCRIPT_LANGUAGE_LUA;
    else if (languageText == QLatin1String("Python"))
        language = SCRIPT_LANGUAGE_PYTHON;
    else
        TRACE_ERROR("Unknown script engine: '%s'", languageText.toUtf8().constData());
    rc = ScriptSetLanguage(script, language);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    rc = ScriptSetType(script, typeForIndex(m_ui->typeComboBox->currentIndex()));
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    QOstrixString description(m_ui->descriptionTextEdit->toPlainText());
    HSTRING coreDescription = description.coreString();
    rc = coreDescription ? ScriptSetDescription(script, coreDescription) : RC_OUT_OF_MEMORY;
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    return true;
}

// Reads the sample into a scratch script and takes over only its source, so the name, type and
// description already set in the target stay as they are.
bool ScriptInfo::copySampleSource(HSCRIPT script, SCRIPT_LANGUAGE language, SCRIPT_TYPE type)
{
    const QString sample = samplePath(type, language);
    if (sample.isEmpty())
        return false;
    QFile resource(sample);
    if (!resource.open(QIODevice::ReadOnly)) {
        TRACE_ERROR("Error opening sample script '%s'", sample.toUtf8().constData());
        return false;
    }
    // The script reader reads files: the sample goes through a private temporary copy.
    QTemporaryFile copy(RuntimeFolder::filePath(QStringLiteral("sample-XXXXXX.script")));
    // The flush puts the buffered bytes in the file before the reader opens it by name, and the
    // size comparison catches a short write. The temporary file is removed when copy goes out of
    // scope, so the reading has to happen within this function.
    if (!copy.open() || copy.write(resource.readAll()) != resource.size() || !copy.flush()) {
        TRACE_ERROR("Error copying sample script '%s': '%s'", sample.toUtf8().constData(),
                    copy.errorString().toUtf8().constData());
        return false;
    }
    Script *fresh = nullptr;
    RC rc = ScriptCreate(&fresh);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    QOstrixString path(copy.fileName());
    HSTRING corePath = path.coreString();
    rc = corePath ? ScriptReadFromFile(fresh, corePath, m_log) : RC_OUT_OF_MEMORY;
    HSTRING source = nullptr;
    // Each step runs only while rc is still success, so the first failure is the one reported, and
    // the clean-up below runs either way.
    if (!rc)
        rc = ScriptQuerySource(fresh, &source);
    HSTRING copied = nullptr;
    if (!rc)
        rc = StringCreateCopy(&copied, source);
    if (!rc)
        rc = ScriptSetSource(script, copied);
    if (rc)
        REPORT_RC(rc);
    if (copied)
        StringDestroy(copied);
    if (ScriptDestroy(fresh))
        REPORT_DESTROY("Script", "ScriptDestroy");
    return rc == RC_SUCCESS;
}

void ScriptInfo::slotOkClicked()
{
    guardSlot("ScriptInfo::slotOkClicked", nullptr, [&] {
        HSCRIPT script = m_script;
        if (m_newScript) {
            script = nullptr;
            RC rc = ScriptCreate(&script);
            if (rc) {
                REPORT_RC(rc);
                hide();
                return;
            }
        }
        if (!applyFields(script)) {
            if (m_newScript)
                ScriptDestroy(script);
            hide();
            return;
        }
        if (m_newScript) {
            SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
            SCRIPT_TYPE type = SCRIPT_TYPE(0);
            // Asked of the script and not of the form, so the sample fits what was actually
            // stored.
            ScriptQueryLanguage(script, &language);
            ScriptQueryType(script, &type);
            copySampleSource(script, language, type);
            // Both members change before the signal goes out, so pressing OK again edits this
            // script instead of creating a second one.
            m_script = script;
            m_newScript = false;
            hide();
            emit sigScriptAdded(script, m_grammar);
        } else {
            hide();
            emit sigScriptEdited(script);
        }
    });
    // However it ended, the dialog is closed.
    if (isVisible())
        hide();
    setResult(QDialog::Accepted);
}

void ScriptInfo::slotCancelClicked()
{
    // Only the OK path writes to a script, so there is nothing to undo here.
    hide();
    setResult(QDialog::Rejected);
}

void ScriptInfo::showEvent(QShowEvent *event)
{
    // Done at every showing, because the dialog is hidden rather than destroyed and may be shown
    // again with the focus elsewhere.
    m_ui->nameLineEdit->setFocus();
    event->accept();
}
