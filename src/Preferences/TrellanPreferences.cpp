/*
 * Keeps the preferences in one QSettings store and hands them out as plain typed values. A getter
 * fetches the raw value by key, takes the entry from a table of defaults if the key is absent, and
 * converts the result, so that a value of an unexpected type still gives something usable. A
 * setter writes first and emits its change signal afterwards. The constructor has the settings
 * file checked before it reads the first value, and then sees to it that a hex editor font is
 * stored. The two update-check preferences go to UpdateChecker instead and have no entry in the
 * table.
 */
#include "Preferences/TrellanPreferences.h"

#include "Application/TrellanApplication.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/SettingsFileCheck.h"
#include "Helpers/WindowHelpers.h"
#include "Platform/UpdateChecker.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QSettings>

namespace {

// Only a real boolean or its usual text counts; anything else reads as false.
bool toStrictBool(const QVariant &value)
{
    // A value set in this run, or taken from the table of defaults, is still a boolean here.
    if (value.type() == QVariant::Bool)
        return value.toBool();
    // An INI file gives a boolean back as text, so "true" has to count as well. Case and outer
    // blanks are ignored: " TRUE " is true, while "yes", "2" and an empty text are false.
    const QString text = value.toString().trimmed().toLower();
    return text == QLatin1String("true") || text == QLatin1String("1");
}

// Numbers kept as text are accepted, so "16" from an INI file reads as 16. Text that is no number,
// such as "wide", gives 0 and not the default of the key.
int toStrictInt(const QVariant &value)
{
    // toInt() also returns 0 on failure; the flag makes that fallback explicit, so changing the
    // fallback value means changing only the return below.
    bool ok = false;
    const int number = value.toInt(&ok);
    return ok ? number : 0;
}

// An invalid QColor is the sign of an unusable value here; callers can tell it by isValid().
QColor toColor(const QVariant &value)
{
    // The test looks at the type and not at the content. Text passes it, so "#FFFF00" becomes
    // yellow, and text that names no colour passes too but comes out as an invalid colour.
    if (value.canConvert<QColor>())
        return value.value<QColor>();
    return QColor();
}

// Accepts a real font value or the text form that QFont::toString() writes; whatever else is
// stored gives the application's default font.
QFont toFont(const QVariant &value)
{
    // This must be asked before the text form is tried, because a font set through
    // setHexEditorFont() is stored as a font value and not as text.
    if (value.userType() == QMetaType::QFont)
        return value.value<QFont>();
    QFont font;
    // The type test comes first so that fromString() sees only real text and not a number or a
    // list turned into text.
    if (value.type() == QVariant::String && font.fromString(value.toString()))
        return font;
    return QFont();
}

// Pairs a key with a function that builds its default. A function is used in place of a finished
// value because the table is set up before main() runs, when no application object exists yet and
// a QFont should not be created.
struct KeyDefault {
    // Points to a string literal, so nothing has to be freed. The text must be Latin-1, since it
    // is read as such in defaultValue() and keys().
    const char *key;
    // The lambdas in the table capture nothing, which is what lets them convert to this plain
    // function pointer. One that captured a variable would not compile.
    QVariant (*value)();
};

// The spelling of a key must match the text used in its getter and setter exactly, as nothing ties
// them together at compile time. With a misspelt entry the getter would find no default and read
// as false, 0, empty or invalid. The order of the entries is the order keys() returns, and for a
// doubled key the first entry would win. Enum defaults are cast to int because the setters store
// them as int too.
const KeyDefault kDefaults[] = {
    {"ApplyGrammarsWithoutAsking", [] { return QVariant(false); }},
    {"CopyBytesAsText", [] { return QVariant(true); }},
    {"DisplayPrefix", [] { return QVariant(true); }},
    {"DisplayTextWithResults", [] { return QVariant(true); }},
    {"DownloadUpdatesAuto", [] { return QVariant(false); }},
    {"HexViewConnectedToResults", [] { return QVariant(true); }},
    {"HideCompleteGrammars", [] { return QVariant(false); }},
    {"InsertSpaces", [] { return QVariant(false); }},
    {"MsgErrorEnabled", [] { return QVariant(true); }},
    {"MsgFatalEnabled", [] { return QVariant(true); }},
    {"MsgInfoEnabled", [] { return QVariant(false); }},
    {"MsgVerboseEnabled", [] { return QVariant(false); }},
    {"MsgWarningEnabled", [] { return QVariant(false); }},
    {"ParseFilesOnGrammarChangesAuto", [] { return QVariant(true); }},
    {"ResultsConnectedToHexView", [] { return QVariant(true); }},
    {"ResultsIndexColumnVisible", [] { return QVariant(true); }},
    {"ResultsLengthColumnVisible", [] { return QVariant(true); }},
    {"ResultsNameColumnVisible", [] { return QVariant(true); }},
    {"ResultsOffsetColumnVisible", [] { return QVariant(true); }},
    {"ResultsPositionColumnVisible", [] { return QVariant(true); }},
    {"ResultsValueColumnVisible", [] { return QVariant(true); }},
    {"SendSystemProfileWhenCheckingForUpdates", [] { return QVariant(true); }},
    {"ShowGrammarsAvailableOnTheWebsite", [] { return QVariant(true); }},
    {"ShowWelcomePanel", [] { return QVariant(true); }},
    {"SuggestGrammars", [] { return QVariant(true); }},
    {"BytesPerColumn", [] { return QVariant(4); }},
    {"BytesPerLine", [] { return QVariant(-1); }},
    {"LineNumberFormat", [] { return QVariant(int(LINE_NUMBER_FORMAT_HEX)); }},
    {"LogPositionFormat", [] { return QVariant(int(LINE_NUMBER_FORMAT_HEX)); }},
    {"MsgShowIn", [] { return QVariant(0); }},
    {"ResultOffsetDisplayType", [] { return QVariant(int(NUMBER_DISPLAY_DECIMAL)); }},
    {"ResultPosDisplayType", [] { return QVariant(int(NUMBER_DISPLAY_HEX)); }},
    {"SelectionEndDisplayType", [] { return QVariant(int(NUMBER_DISPLAY_HEX)); }},
    {"SelectionLengthDisplayType", [] { return QVariant(int(NUMBER_DISPLAY_DECIMAL)); }},
    {"SelectionPosDisplayType", [] { return QVariant(int(NUMBER_DISPLAY_HEX)); }},
    {"CurrentEncoding", [] { return QVariant(QStringLiteral("ISO-8859-1")); }},
    {"DiffAlgorithm", [] { return QVariant(QStringLiteral("0")); }},
    {"BackgroundColor", [] { return QVariant(QColor(QStringLiteral("#FFFFFF"))); }},
    {"TextColor", [] { return QVariant(QColor(QStringLiteral("#000000"))); }},
    {"LineColor", [] { return QVariant(QColor(QStringLiteral("#CBCBCB"))); }},
    {"LineOffsetColor", [] { return QVariant(QColor(QStringLiteral("#B1B1B1"))); }},
    {"MainSelectionFillColor", [] { return QVariant(QColor(QStringLiteral("#A6CAFE"))); }},
    {"MainSelectionStrokeColor", [] { return QVariant(QColor(QStringLiteral("#000000"))); }},
    {"SecondarySelectionFillColor", [] { return QVariant(QColor(QStringLiteral("#A6D8FF"))); }},
    {"SecondarySelectionStrokeColor", [] { return QVariant(QColor(QStringLiteral("#333333"))); }},
    {"SearchHighlightColor", [] { return QVariant(QColor(QStringLiteral("#FFFF00"))); }},
    {"DiffEqualColor", [] { return QVariant(QColor(QStringLiteral("#66FF66"))); }},
    {"DiffDifferentColor", [] { return QVariant(QColor(QStringLiteral("#FF6666"))); }},
    {"DiffInsertedColor", [] { return QVariant(QColor(QStringLiteral("#66FFFF"))); }},
    {"DiffDeletedColor", [] { return QVariant(QColor(QStringLiteral("#FFFF66"))); }},
    {"DiffNotMatchedColor", [] { return QVariant(QColor(QStringLiteral("#CCCCCC"))); }},
    {"HexEditorFont", [] { return QVariant(QFont()); }},
};

} // namespace

TrellanPreferences *TrellanPreferences::instance()
{
    // The initialiser of a local static runs once, even if several threads arrive together. The
    // portable folder is therefore looked at on the first call only, and a later change of it does
    // not move the store.
    static TrellanPreferences *preferences = [] {
        // An empty folder stands for "not portable", which is why the same string serves as the
        // test and as the path below.
        const QString folder = TrellanApplication::portableFolder();
        // The object is left to live until the process ends, so the QSettings destructor, which
        // would write pending changes, does not run for it. Call sync() where a change must have
        // reached the disk.
        return new TrellanPreferences(openSettings(!folder.isEmpty(), folder));
    }();
    return preferences;
}

// The application name, and for the native store the organisation name, are read at the time of
// the call. They must be set on QCoreApplication before this runs, or the store is opened under
// other names.
std::unique_ptr<QSettings> TrellanPreferences::openSettings(bool portable, const QString &programFolder)
{
    if (portable && !programFolder.isEmpty()) {
        QString folder = programFolder;
        // Adds the separator only if it is missing: with an application called Tool, both
        // "/opt/tool" and "/opt/tool/" lead to "/opt/tool/Tool.ini".
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        return std::make_unique<QSettings>(folder + QCoreApplication::applicationName() + QStringLiteral(".ini"),
                                           QSettings::IniFormat);
    }
    // Reached for a normal installation and also for portable mode with an empty folder, where the
    // path above would otherwise start at the root directory.
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

// Takes over the store and may replace it with a newly opened one, so a caller should not keep a
// raw pointer to the object it passed in. The pointer must not be null, as it is used at once.
TrellanPreferences::TrellanPreferences(std::unique_ptr<QSettings> settings) : m_settings(std::move(settings))
{
    // Comes before the first value is read from the store.
    registerTrellanMetaTypes();
    // QSettings has only read the file's bytes so far; values are decoded on
    // first use.  Colours and fonts are all the preferences keep as such values.
    const QString path = m_settings->fileName();
    // The path is copied beforehand because m_settings is already empty when it is needed again
    // below. A preference that stores a further type in this encoded form would need its type
    // added to this list.
    const SettingsFileCheck check = DropUnreadableSettings(path, {QMetaType::QFont, QMetaType::QColor});
    // Either sign is enough to open the store anew: a copy that was kept, or a check that did not
    // end well. Otherwise the store passed in stays in use.
    if (!check.keptCopy.isEmpty() || !check.safe) {
        m_settings.reset(); // first: the new one must read the file as it is now
        m_settings = SettingsAfterCheck(check, path, "The settings file");
    }
    // A stored family that is not installed and stands in for a
    // proportional font (an earlier default, "Courier", on a system without
    // it) is no choice of the user's: it is chosen again.
    const QFont stored = hexEditorFont();
    if (!m_settings->contains(QStringLiteral("HexEditorFont")) ||
        (!QFontDatabase().families().contains(stored.family()) && !QFontInfo(stored).fixedPitch()))
        chooseHexEditorFont();
}

// Defined here, where QSettings is a complete type. The header only declares that class, and a
// unique_ptr cannot delete an incomplete type. Destroying the store also writes its pending
// changes.
TrellanPreferences::~TrellanPreferences() = default;

// Tries the family name alone first, then two style hints, and stops changing the hints once the
// font that the system really supplies has a fixed pitch.
void TrellanPreferences::chooseHexEditorFont()
{
    QFont font(QStringLiteral("Monospace"));
    // QFontInfo describes the font actually found and not the one asked for. It does not follow
    // later changes to the QFont, so each test has to build a new one.
    if (!QFontInfo(font).fixedPitch())
        font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    // Reached with the first hint already set; this one replaces it, as a font holds a single
    // style hint.
    if (!QFontInfo(font).fixedPitch())
        font.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    // Runs whether or not one of the tries succeeded, and before the family is resolved below, so
    // that the name stored belongs to the final font.
    font = withFixedPitch(font);
    // Stored under the family it resolves to: an alias such as "Monospace"
    // is no entry of the font dialog, which would open at another font.
    font.setFamily(QFontInfo(font).family());
    // Going through the setter makes the key present, so the next start finds it and normally
    // leaves the font alone.
    setHexEditorFont(font);
}

// QSettings also takes in changes that other processes made to the same store. Getters can return
// new values afterwards although no change signal was emitted.
void TrellanPreferences::sync() { m_settings->sync(); }

// Searches the table from the top and compares with case, so "insertspaces" finds nothing. The
// value is built anew on each call.
QVariant TrellanPreferences::defaultValue(const QString &key)
{
    for (const KeyDefault &entry : kDefaults)
        if (key == QLatin1String(entry.key))
            return entry.value();
    return QVariant();
}

// The update-check preferences are not among these names, so code that walks the list to copy or
// reset preferences has to handle them separately.
QStringList TrellanPreferences::keys()
{
    QStringList names;
    for (const KeyDefault &entry : kDefaults)
        names << QString::fromLatin1(entry.key);
    return names;
}

// The default stands in for an absent key only. If CopyBytesAsText holds the text "maybe", that
// text is returned and the getter makes it false, although the default is true.
QVariant TrellanPreferences::stored(const char *key) const
{
    const QString name = QString::fromLatin1(key);
    // contains() is asked first because an invalid QVariant from value() would not tell an absent
    // key from an empty one.
    if (!m_settings->contains(name))
        return defaultValue(name);
    return m_settings->value(name);
}

// Neither checks the value nor compares it with the present one. The change is visible to getters
// at once, while QSettings writes it to disk later or on sync().
void TrellanPreferences::store(const char *key, const QVariant &value)
{
    m_settings->setValue(QString::fromLatin1(key), value);
}

// The pattern for the boolean getters: with no key stored the table gives false, with "1" in the
// file the result is true. Nothing is cached, so a change made directly through settings() shows
// on the next call.
bool TrellanPreferences::applyGrammarsWithoutAsking() const { return toStrictBool(stored("ApplyGrammarsWithoutAsking")); }
void TrellanPreferences::setApplyGrammarsWithoutAsking(bool value)
{
    // Storing comes before the signal so that a slot which calls the getter already sees the new
    // value. The other setters keep the same order.
    store("ApplyGrammarsWithoutAsking", QVariant(value));
    emit applyGrammarsWithoutAskingChanged(value);
}

bool TrellanPreferences::copyBytesAsText() const { return toStrictBool(stored("CopyBytesAsText")); }
void TrellanPreferences::setCopyBytesAsText(bool value)
{
    store("CopyBytesAsText", QVariant(value));
    emit copyBytesAsTextChanged(value);
}

bool TrellanPreferences::displayPrefix() const { return toStrictBool(stored("DisplayPrefix")); }
void TrellanPreferences::setDisplayPrefix(bool value)
{
    store("DisplayPrefix", QVariant(value));
    emit displayPrefixChanged(value);
}

bool TrellanPreferences::displayTextWithResults() const { return toStrictBool(stored("DisplayTextWithResults")); }
void TrellanPreferences::setDisplayTextWithResults(bool value)
{
    store("DisplayTextWithResults", QVariant(value));
    emit displayTextWithResultsChanged(value);
}

bool TrellanPreferences::downloadUpdatesAuto() const { return toStrictBool(stored("DownloadUpdatesAuto")); }
void TrellanPreferences::setDownloadUpdatesAuto(bool value)
{
    store("DownloadUpdatesAuto", QVariant(value));
    emit downloadUpdatesAutoChanged(value);
}

bool TrellanPreferences::hexViewConnectedToResults() const { return toStrictBool(stored("HexViewConnectedToResults")); }
void TrellanPreferences::setHexViewConnectedToResults(bool value)
{
    store("HexViewConnectedToResults", QVariant(value));
    emit hexViewConnectedToResultsChanged(value);
}

bool TrellanPreferences::hideCompleteGrammars() const { return toStrictBool(stored("HideCompleteGrammars")); }
void TrellanPreferences::setHideCompleteGrammars(bool value)
{
    store("HideCompleteGrammars", QVariant(value));
    emit hideCompleteGrammarsChanged(value);
}

bool TrellanPreferences::insertSpaces() const { return toStrictBool(stored("InsertSpaces")); }
void TrellanPreferences::setInsertSpaces(bool value)
{
    store("InsertSpaces", QVariant(value));
    emit insertSpacesChanged(value);
}

bool TrellanPreferences::msgErrorEnabled() const { return toStrictBool(stored("MsgErrorEnabled")); }
void TrellanPreferences::setMsgErrorEnabled(bool value)
{
    store("MsgErrorEnabled", QVariant(value));
    emit msgErrorEnabledChanged(value);
}

bool TrellanPreferences::msgFatalEnabled() const { return toStrictBool(stored("MsgFatalEnabled")); }
void TrellanPreferences::setMsgFatalEnabled(bool value)
{
    store("MsgFatalEnabled", QVariant(value));
    emit msgFatalEnabledChanged(value);
}

// Information, verbose and warning messages are off until a value is stored, whereas error and
// fatal messages are on.
bool TrellanPreferences::msgInfoEnabled() const { return toStrictBool(stored("MsgInfoEnabled")); }
void TrellanPreferences::setMsgInfoEnabled(bool value)
{
    store("MsgInfoEnabled", QVariant(value));
    emit msgInfoEnabledChanged(value);
}

bool TrellanPreferences::msgVerboseEnabled() const { return toStrictBool(stored("MsgVerboseEnabled")); }
void TrellanPreferences::setMsgVerboseEnabled(bool value)
{
    store("MsgVerboseEnabled", QVariant(value));
    emit msgVerboseEnabledChanged(value);
}

bool TrellanPreferences::msgWarningEnabled() const { return toStrictBool(stored("MsgWarningEnabled")); }
void TrellanPreferences::setMsgWarningEnabled(bool value)
{
    store("MsgWarningEnabled", QVariant(value));
    emit msgWarningEnabledChanged(value);
}

bool TrellanPreferences::parseFilesOnGrammarChangesAuto() const { return toStrictBool(stored("ParseFilesOnGrammarChangesAuto")); }
void TrellanPreferences::setParseFilesOnGrammarChangesAuto(bool value)
{
    store("ParseFilesOnGrammarChangesAuto", QVariant(value));
    // Connections must use this name with its "sig" prefix; the notify entry of the property names
    // it too.
    emit sigParseFilesOnGrammarChangesAutoChanged(value);
}

bool TrellanPreferences::resultsConnectedToHexView() const { return toStrictBool(stored("ResultsConnectedToHexView")); }
void TrellanPreferences::setResultsConnectedToHexView(bool value)
{
    store("ResultsConnectedToHexView", QVariant(value));
    emit resultsConnectedToHexViewChanged(value);
}

bool TrellanPreferences::resultsIndexColumnVisible() const { return toStrictBool(stored("ResultsIndexColumnVisible")); }
void TrellanPreferences::setResultsIndexColumnVisible(bool value)
{
    store("ResultsIndexColumnVisible", QVariant(value));
    emit resultsIndexColumnVisibleChanged(value);
}

bool TrellanPreferences::resultsLengthColumnVisible() const { return toStrictBool(stored("ResultsLengthColumnVisible")); }
void TrellanPreferences::setResultsLengthColumnVisible(bool value)
{
    store("ResultsLengthColumnVisible", QVariant(value));
    emit resultsLengthColumnVisibleChanged(value);
}

bool TrellanPreferences::resultsNameColumnVisible() const { return toStrictBool(stored("ResultsNameColumnVisible")); }
void TrellanPreferences::setResultsNameColumnVisible(bool value)
{
    store("ResultsNameColumnVisible", QVariant(value));
    emit resultsNameColumnVisibleChanged(value);
}

bool TrellanPreferences::resultsOffsetColumnVisible() const { return toStrictBool(stored("ResultsOffsetColumnVisible")); }
void TrellanPreferences::setResultsOffsetColumnVisible(bool value)
{
    store("ResultsOffsetColumnVisible", QVariant(value));
    emit resultsOffsetColumnVisibleChanged(value);
}

bool TrellanPreferences::resultsPositionColumnVisible() const { return toStrictBool(stored("ResultsPositionColumnVisible")); }
void TrellanPreferences::setResultsPositionColumnVisible(bool value)
{
    store("ResultsPositionColumnVisible", QVariant(value));
    emit resultsPositionColumnVisibleChanged(value);
}

bool TrellanPreferences::resultsValueColumnVisible() const { return toStrictBool(stored("ResultsValueColumnVisible")); }
void TrellanPreferences::setResultsValueColumnVisible(bool value)
{
    store("ResultsValueColumnVisible", QVariant(value));
    emit resultsValueColumnVisibleChanged(value);
}

bool TrellanPreferences::sendSystemProfileWhenCheckingForUpdates() const { return toStrictBool(stored("SendSystemProfileWhenCheckingForUpdates")); }
void TrellanPreferences::setSendSystemProfileWhenCheckingForUpdates(bool value)
{
    store("SendSystemProfileWhenCheckingForUpdates", QVariant(value));
    emit sendSystemProfileWhenCheckingForUpdatesChanged(value);
}

bool TrellanPreferences::showGrammarsAvailableOnTheWebsite() const { return toStrictBool(stored("ShowGrammarsAvailableOnTheWebsite")); }
void TrellanPreferences::setShowGrammarsAvailableOnTheWebsite(bool value)
{
    store("ShowGrammarsAvailableOnTheWebsite", QVariant(value));
    emit showGrammarsAvailableOnTheWebsiteChanged(value);
}

bool TrellanPreferences::showWelcomePanel() const { return toStrictBool(stored("ShowWelcomePanel")); }
void TrellanPreferences::setShowWelcomePanel(bool value)
{
    store("ShowWelcomePanel", QVariant(value));
    emit showWelcomePanelChanged(value);
}

bool TrellanPreferences::suggestGrammars() const { return toStrictBool(stored("SuggestGrammars")); }
void TrellanPreferences::setSuggestGrammars(bool value)
{
    store("SuggestGrammars", QVariant(value));
    emit suggestGrammarsChanged(value);
}

// Gives 4 with no key stored but 0 if the stored text is no number, so a caller that divides by it
// must allow for 0.
int TrellanPreferences::bytesPerColumn() const { return toStrictInt(stored("BytesPerColumn")); }
void TrellanPreferences::setBytesPerColumn(int value)
{
    store("BytesPerColumn", QVariant(value));
    emit bytesPerColumnChanged(value);
}

// The default is -1, so the result can be negative. No range is enforced in either direction.
int TrellanPreferences::bytesPerLine() const { return toStrictInt(stored("BytesPerLine")); }
void TrellanPreferences::setBytesPerLine(int value)
{
    store("BytesPerLine", QVariant(value));
    emit bytesPerLineChanged(value);
}

// The cast does not check that the number belongs to an enumerator. A hand-edited file can yield
// any number, and unreadable text yields the one with value 0, not the hexadecimal default.
LINE_NUMBER_FORMAT TrellanPreferences::lineNumberFormat() const { return static_cast<LINE_NUMBER_FORMAT>(toStrictInt(stored("LineNumberFormat"))); }
void TrellanPreferences::setLineNumberFormat(LINE_NUMBER_FORMAT value)
{
    // Stored as a plain number, which stays readable in an INI file and needs no stream operators
    // for the enum. Renumbering the enumerators would change the meaning of files already written.
    store("LineNumberFormat", QVariant(int(value)));
    emit lineNumberFormatChanged(value);
}

LINE_NUMBER_FORMAT TrellanPreferences::logPositionFormat() const { return static_cast<LINE_NUMBER_FORMAT>(toStrictInt(stored("LogPositionFormat"))); }
void TrellanPreferences::setLogPositionFormat(LINE_NUMBER_FORMAT value)
{
    store("LogPositionFormat", QVariant(int(value)));
    emit logPositionFormatChanged(value);
}

int TrellanPreferences::msgShowIn() const { return toStrictInt(stored("MsgShowIn")); }
void TrellanPreferences::setMsgShowIn(int value)
{
    store("MsgShowIn", QVariant(value));
    emit msgShowInChanged(value);
}

// Offsets and lengths default to decimal, positions and ends to hexadecimal; each has its own key,
// so changing one leaves the others as they are.
NUMBER_DISPLAY_TYPE TrellanPreferences::resultOffsetDisplayType() const { return static_cast<NUMBER_DISPLAY_TYPE>(toStrictInt(stored("ResultOffsetDisplayType"))); }
void TrellanPreferences::setResultOffsetDisplayType(NUMBER_DISPLAY_TYPE value)
{
    store("ResultOffsetDisplayType", QVariant(int(value)));
    emit resultOffsetDisplayTypeChanged(value);
}

NUMBER_DISPLAY_TYPE TrellanPreferences::resultPosDisplayType() const { return static_cast<NUMBER_DISPLAY_TYPE>(toStrictInt(stored("ResultPosDisplayType"))); }
void TrellanPreferences::setResultPosDisplayType(NUMBER_DISPLAY_TYPE value)
{
    store("ResultPosDisplayType", QVariant(int(value)));
    emit resultPosDisplayTypeChanged(value);
}

NUMBER_DISPLAY_TYPE TrellanPreferences::selectionEndDisplayType() const { return static_cast<NUMBER_DISPLAY_TYPE>(toStrictInt(stored("SelectionEndDisplayType"))); }
void TrellanPreferences::setSelectionEndDisplayType(NUMBER_DISPLAY_TYPE value)
{
    store("SelectionEndDisplayType", QVariant(int(value)));
    emit selectionEndDisplayTypeChanged(value);
}

NUMBER_DISPLAY_TYPE TrellanPreferences::selectionLengthDisplayType() const { return static_cast<NUMBER_DISPLAY_TYPE>(toStrictInt(stored("SelectionLengthDisplayType"))); }
void TrellanPreferences::setSelectionLengthDisplayType(NUMBER_DISPLAY_TYPE value)
{
    store("SelectionLengthDisplayType", QVariant(int(value)));
    emit selectionLengthDisplayTypeChanged(value);
}

NUMBER_DISPLAY_TYPE TrellanPreferences::selectionPosDisplayType() const { return static_cast<NUMBER_DISPLAY_TYPE>(toStrictInt(stored("SelectionPosDisplayType"))); }
void TrellanPreferences::setSelectionPosDisplayType(NUMBER_DISPLAY_TYPE value)
{
    store("SelectionPosDisplayType", QVariant(int(value)));
    emit selectionPosDisplayTypeChanged(value);
}

// Returns the stored text unchecked; whether an encoding of that name exists is for the caller to
// find out.
QString TrellanPreferences::currentEncoding() const { return stored("CurrentEncoding").toString(); }
void TrellanPreferences::setCurrentEncoding(const QString & value)
{
    store("CurrentEncoding", QVariant(value));
    emit currentEncodingChanged(value);
}

// Kept as text although the default "0" looks like a number, so callers compare or convert a
// string.
QString TrellanPreferences::diffAlgorithm() const { return stored("DiffAlgorithm").toString(); }
void TrellanPreferences::setDiffAlgorithm(const QString & value)
{
    store("DiffAlgorithm", QVariant(value));
    emit diffAlgorithmChanged(value);
}

// White is returned only if the key is absent. Text that is no colour gives an invalid QColor, as
// for the other colours.
QColor TrellanPreferences::backgroundColor() const { return toColor(stored("BackgroundColor")); }
void TrellanPreferences::setBackgroundColor(const QColor & value)
{
    // QSettings writes a colour to an INI file in its encoded variant form, which is why the
    // constructor names QColor in its check of the file.
    store("BackgroundColor", QVariant(value));
    emit backgroundColorChanged(value);
}

QColor TrellanPreferences::textColor() const { return toColor(stored("TextColor")); }
void TrellanPreferences::setTextColor(const QColor & value)
{
    store("TextColor", QVariant(value));
    emit textColorChanged(value);
}

QColor TrellanPreferences::lineColor() const { return toColor(stored("LineColor")); }
void TrellanPreferences::setLineColor(const QColor & value)
{
    store("LineColor", QVariant(value));
    emit lineColorChanged(value);
}

QColor TrellanPreferences::lineOffsetColor() const { return toColor(stored("LineOffsetColor")); }
void TrellanPreferences::setLineOffsetColor(const QColor & value)
{
    store("LineOffsetColor", QVariant(value));
    emit lineOffsetColorChanged(value);
}

QColor TrellanPreferences::mainSelectionFillColor() const { return toColor(stored("MainSelectionFillColor")); }
void TrellanPreferences::setMainSelectionFillColor(const QColor & value)
{
    store("MainSelectionFillColor", QVariant(value));
    emit mainSelectionFillColorChanged(value);
}

QColor TrellanPreferences::mainSelectionStrokeColor() const { return toColor(stored("MainSelectionStrokeColor")); }
void TrellanPreferences::setMainSelectionStrokeColor(const QColor & value)
{
    store("MainSelectionStrokeColor", QVariant(value));
    emit mainSelectionStrokeColorChanged(value);
}

QColor TrellanPreferences::secondarySelectionFillColor() const { return toColor(stored("SecondarySelectionFillColor")); }
void TrellanPreferences::setSecondarySelectionFillColor(const QColor & value)
{
    store("SecondarySelectionFillColor", QVariant(value));
    emit secondarySelectionFillColorChanged(value);
}

QColor TrellanPreferences::secondarySelectionStrokeColor() const { return toColor(stored("SecondarySelectionStrokeColor")); }
void TrellanPreferences::setSecondarySelectionStrokeColor(const QColor & value)
{
    store("SecondarySelectionStrokeColor", QVariant(value));
    emit secondarySelectionStrokeColorChanged(value);
}

QColor TrellanPreferences::searchHighlightColor() const { return toColor(stored("SearchHighlightColor")); }
void TrellanPreferences::setSearchHighlightColor(const QColor & value)
{
    store("SearchHighlightColor", QVariant(value));
    emit searchHighlightColorChanged(value);
}

QColor TrellanPreferences::diffEqualColor() const { return toColor(stored("DiffEqualColor")); }
void TrellanPreferences::setDiffEqualColor(const QColor & value)
{
    store("DiffEqualColor", QVariant(value));
    emit diffEqualColorChanged(value);
}

QColor TrellanPreferences::diffDifferentColor() const { return toColor(stored("DiffDifferentColor")); }
void TrellanPreferences::setDiffDifferentColor(const QColor & value)
{
    store("DiffDifferentColor", QVariant(value));
    emit diffDifferentColorChanged(value);
}

QColor TrellanPreferences::diffInsertedColor() const { return toColor(stored("DiffInsertedColor")); }
void TrellanPreferences::setDiffInsertedColor(const QColor & value)
{
    store("DiffInsertedColor", QVariant(value));
    emit diffInsertedColorChanged(value);
}

QColor TrellanPreferences::diffDeletedColor() const { return toColor(stored("DiffDeletedColor")); }
void TrellanPreferences::setDiffDeletedColor(const QColor & value)
{
    store("DiffDeletedColor", QVariant(value));
    emit diffDeletedColorChanged(value);
}

QColor TrellanPreferences::diffNotMatchedColor() const { return toColor(stored("DiffNotMatchedColor")); }
void TrellanPreferences::setDiffNotMatchedColor(const QColor & value)
{
    store("DiffNotMatchedColor", QVariant(value));
    emit diffNotMatchedColorChanged(value);
}

// After construction the key is normally present, so the plain QFont() from the table matters only
// until then or after the key was removed through settings().
QFont TrellanPreferences::hexEditorFont() const { return toFont(stored("HexEditorFont")); }
void TrellanPreferences::setHexEditorFont(const QFont & value)
{
    store("HexEditorFont", QVariant(value));
    emit hexEditorFontChanged(value);
}

// Takes an int so that a number outside the enum can be passed: 9 gives 604800, the same as
// Weekly.
qint64 TrellanPreferences::intervalSeconds(int choice)
{
    switch (choice) {
    case Hourly:
        return 3600;
    case Daily:
        return 86400;
    case Weekly:
        return 604800;
    case Monthly:
        return 18144000;
    default:
        return 604800;
    }
}

// Finds the longest choice that is not longer than the given time, so 5400 gives Hourly and 200000
// gives Daily. For each of the four choices it undoes intervalSeconds().
TrellanPreferences::CheckForUpdatesInterval TrellanPreferences::intervalChoice(qint64 seconds)
{
    // The limits must be tested from the largest down. Starting with 3600 would turn 604800 into
    // Hourly.
    if (seconds >= 18144000)
        return Monthly;
    if (seconds >= 604800)
        return Weekly;
    if (seconds >= 86400)
        return Daily;
    if (seconds >= 3600)
        return Hourly;
    // Anything under an hour, including 0 and negative numbers, falls back to the same choice that
    // intervalSeconds() uses for an unknown one.
    return Weekly;
}

// Asks the update checker each time, so this object holds no second copy that could differ from
// it.
bool TrellanPreferences::checkForUpdatesAuto() const { return UpdateChecker::instance().automaticCheckForUpdates(); }

void TrellanPreferences::setCheckForUpdatesAuto(bool value)
{
    UpdateChecker::instance().setAutomaticCheckForUpdates(value);
    // Passes on the value that was asked for; it is not read back from the update checker.
    emit checkForUpdatesAutoChanged(value);
}

TrellanPreferences::CheckForUpdatesInterval TrellanPreferences::checkForUpdatesInterval() const
{
    // The checker may hold a number of seconds that matches no choice, 100000 for instance; it is
    // then shown as Daily, and the number itself stays unchanged.
    return intervalChoice(UpdateChecker::instance().updateCheckInterval());
}

void TrellanPreferences::setCheckForUpdatesInterval(int value)
{
    // The choice becomes seconds here and goes back to a choice for the signal, so a call with 9
    // stores 604800 and reports Weekly.
    const qint64 seconds = intervalSeconds(value);
    UpdateChecker::instance().setUpdateCheckInterval(seconds);
    // What was stored, as a choice: a number beyond the choices is none of them.
    emit checkForUpdatesIntervalChanged(intervalChoice(seconds));
}
