// The user's preferences: one process-wide object over one QSettings store.
// Every key is a property named like the key with a lower-case first letter,
// with a getter of that name, a setter "set" + key that writes and always
// emits, and a change signal property + "Changed" (the key
// ParseFilesOnGrammarChangesAuto signals sigParseFilesOnGrammarChangesAutoChanged).
// Getters read the store on every call; a key that is absent gives its
// default, a stored value of the wrong type reads as false, 0, an empty text,
// an invalid colour or a default font.
#ifndef TRELLAN_TRELLANPREFERENCES_H
#define TRELLAN_TRELLANPREFERENCES_H

#include "Helpers/MetaTypes.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>

#include <memory>

// A declaration is enough for the pointer member and the signatures below, and keeps the QSettings
// header out of files that include this one. Code that uses the store itself must include it.
class QSettings;

// Holds no preference values of its own, only the store they are read from. The property list
// makes them reachable by name through Qt's meta-object system, and each entry has to agree with
// the getter, setter and signal declared further down. A new preference needs all four, together
// with an entry in the table of defaults in the source file.
class TrellanPreferences : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool applyGrammarsWithoutAsking READ applyGrammarsWithoutAsking WRITE setApplyGrammarsWithoutAsking NOTIFY applyGrammarsWithoutAskingChanged)
    Q_PROPERTY(bool copyBytesAsText READ copyBytesAsText WRITE setCopyBytesAsText NOTIFY copyBytesAsTextChanged)
    Q_PROPERTY(bool displayPrefix READ displayPrefix WRITE setDisplayPrefix NOTIFY displayPrefixChanged)
    Q_PROPERTY(bool displayTextWithResults READ displayTextWithResults WRITE setDisplayTextWithResults NOTIFY displayTextWithResultsChanged)
    Q_PROPERTY(bool downloadUpdatesAuto READ downloadUpdatesAuto WRITE setDownloadUpdatesAuto NOTIFY downloadUpdatesAutoChanged)
    Q_PROPERTY(bool hexViewConnectedToResults READ hexViewConnectedToResults WRITE setHexViewConnectedToResults NOTIFY hexViewConnectedToResultsChanged)
    Q_PROPERTY(bool hideCompleteGrammars READ hideCompleteGrammars WRITE setHideCompleteGrammars NOTIFY hideCompleteGrammarsChanged)
    Q_PROPERTY(bool insertSpaces READ insertSpaces WRITE setInsertSpaces NOTIFY insertSpacesChanged)
    Q_PROPERTY(bool msgErrorEnabled READ msgErrorEnabled WRITE setMsgErrorEnabled NOTIFY msgErrorEnabledChanged)
    Q_PROPERTY(bool msgFatalEnabled READ msgFatalEnabled WRITE setMsgFatalEnabled NOTIFY msgFatalEnabledChanged)
    Q_PROPERTY(bool msgInfoEnabled READ msgInfoEnabled WRITE setMsgInfoEnabled NOTIFY msgInfoEnabledChanged)
    Q_PROPERTY(bool msgVerboseEnabled READ msgVerboseEnabled WRITE setMsgVerboseEnabled NOTIFY msgVerboseEnabledChanged)
    Q_PROPERTY(bool msgWarningEnabled READ msgWarningEnabled WRITE setMsgWarningEnabled NOTIFY msgWarningEnabledChanged)
    Q_PROPERTY(bool parseFilesOnGrammarChangesAuto READ parseFilesOnGrammarChangesAuto WRITE setParseFilesOnGrammarChangesAuto NOTIFY sigParseFilesOnGrammarChangesAutoChanged)
    Q_PROPERTY(bool resultsConnectedToHexView READ resultsConnectedToHexView WRITE setResultsConnectedToHexView NOTIFY resultsConnectedToHexViewChanged)
    Q_PROPERTY(bool resultsIndexColumnVisible READ resultsIndexColumnVisible WRITE setResultsIndexColumnVisible NOTIFY resultsIndexColumnVisibleChanged)
    Q_PROPERTY(bool resultsLengthColumnVisible READ resultsLengthColumnVisible WRITE setResultsLengthColumnVisible NOTIFY resultsLengthColumnVisibleChanged)
    Q_PROPERTY(bool resultsNameColumnVisible READ resultsNameColumnVisible WRITE setResultsNameColumnVisible NOTIFY resultsNameColumnVisibleChanged)
    Q_PROPERTY(bool resultsOffsetColumnVisible READ resultsOffsetColumnVisible WRITE setResultsOffsetColumnVisible NOTIFY resultsOffsetColumnVisibleChanged)
    Q_PROPERTY(bool resultsPositionColumnVisible READ resultsPositionColumnVisible WRITE setResultsPositionColumnVisible NOTIFY resultsPositionColumnVisibleChanged)
    Q_PROPERTY(bool resultsValueColumnVisible READ resultsValueColumnVisible WRITE setResultsValueColumnVisible NOTIFY resultsValueColumnVisibleChanged)
    Q_PROPERTY(bool sendSystemProfileWhenCheckingForUpdates READ sendSystemProfileWhenCheckingForUpdates WRITE setSendSystemProfileWhenCheckingForUpdates NOTIFY sendSystemProfileWhenCheckingForUpdatesChanged)
    Q_PROPERTY(bool showGrammarsAvailableOnTheWebsite READ showGrammarsAvailableOnTheWebsite WRITE setShowGrammarsAvailableOnTheWebsite NOTIFY showGrammarsAvailableOnTheWebsiteChanged)
    Q_PROPERTY(bool showWelcomePanel READ showWelcomePanel WRITE setShowWelcomePanel NOTIFY showWelcomePanelChanged)
    Q_PROPERTY(bool suggestGrammars READ suggestGrammars WRITE setSuggestGrammars NOTIFY suggestGrammarsChanged)
    Q_PROPERTY(int bytesPerColumn READ bytesPerColumn WRITE setBytesPerColumn NOTIFY bytesPerColumnChanged)
    Q_PROPERTY(int bytesPerLine READ bytesPerLine WRITE setBytesPerLine NOTIFY bytesPerLineChanged)
    Q_PROPERTY(LINE_NUMBER_FORMAT lineNumberFormat READ lineNumberFormat WRITE setLineNumberFormat NOTIFY lineNumberFormatChanged)
    Q_PROPERTY(LINE_NUMBER_FORMAT logPositionFormat READ logPositionFormat WRITE setLogPositionFormat NOTIFY logPositionFormatChanged)
    Q_PROPERTY(int msgShowIn READ msgShowIn WRITE setMsgShowIn NOTIFY msgShowInChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE resultOffsetDisplayType READ resultOffsetDisplayType WRITE setResultOffsetDisplayType NOTIFY resultOffsetDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE resultPosDisplayType READ resultPosDisplayType WRITE setResultPosDisplayType NOTIFY resultPosDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE selectionEndDisplayType READ selectionEndDisplayType WRITE setSelectionEndDisplayType NOTIFY selectionEndDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE selectionLengthDisplayType READ selectionLengthDisplayType WRITE setSelectionLengthDisplayType NOTIFY selectionLengthDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE selectionPosDisplayType READ selectionPosDisplayType WRITE setSelectionPosDisplayType NOTIFY selectionPosDisplayTypeChanged)
    Q_PROPERTY(QString currentEncoding READ currentEncoding WRITE setCurrentEncoding NOTIFY currentEncodingChanged)
    Q_PROPERTY(QString diffAlgorithm READ diffAlgorithm WRITE setDiffAlgorithm NOTIFY diffAlgorithmChanged)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY backgroundColorChanged)
    Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY textColorChanged)
    Q_PROPERTY(QColor lineColor READ lineColor WRITE setLineColor NOTIFY lineColorChanged)
    Q_PROPERTY(QColor lineOffsetColor READ lineOffsetColor WRITE setLineOffsetColor NOTIFY lineOffsetColorChanged)
    Q_PROPERTY(QColor mainSelectionFillColor READ mainSelectionFillColor WRITE setMainSelectionFillColor NOTIFY mainSelectionFillColorChanged)
    Q_PROPERTY(QColor mainSelectionStrokeColor READ mainSelectionStrokeColor WRITE setMainSelectionStrokeColor NOTIFY mainSelectionStrokeColorChanged)
    Q_PROPERTY(QColor secondarySelectionFillColor READ secondarySelectionFillColor WRITE setSecondarySelectionFillColor NOTIFY secondarySelectionFillColorChanged)
    Q_PROPERTY(QColor secondarySelectionStrokeColor READ secondarySelectionStrokeColor WRITE setSecondarySelectionStrokeColor NOTIFY secondarySelectionStrokeColorChanged)
    Q_PROPERTY(QColor searchHighlightColor READ searchHighlightColor WRITE setSearchHighlightColor NOTIFY searchHighlightColorChanged)
    Q_PROPERTY(QColor diffEqualColor READ diffEqualColor WRITE setDiffEqualColor NOTIFY diffEqualColorChanged)
    Q_PROPERTY(QColor diffDifferentColor READ diffDifferentColor WRITE setDiffDifferentColor NOTIFY diffDifferentColorChanged)
    Q_PROPERTY(QColor diffInsertedColor READ diffInsertedColor WRITE setDiffInsertedColor NOTIFY diffInsertedColorChanged)
    Q_PROPERTY(QColor diffDeletedColor READ diffDeletedColor WRITE setDiffDeletedColor NOTIFY diffDeletedColorChanged)
    Q_PROPERTY(QColor diffNotMatchedColor READ diffNotMatchedColor WRITE setDiffNotMatchedColor NOTIFY diffNotMatchedColorChanged)
    Q_PROPERTY(QFont hexEditorFont READ hexEditorFont WRITE setHexEditorFont NOTIFY hexEditorFontChanged)
    Q_PROPERTY(bool checkForUpdatesAuto READ checkForUpdatesAuto WRITE setCheckForUpdatesAuto NOTIFY checkForUpdatesAutoChanged)
    Q_PROPERTY(CheckForUpdatesInterval checkForUpdatesInterval READ checkForUpdatesInterval WRITE setCheckForUpdatesInterval NOTIFY checkForUpdatesIntervalChanged)

public:
    // How often the update checker looks; its seconds are 3600, 86400, 604800 and 18144000.
    enum CheckForUpdatesInterval { Hourly = 0, Daily = 1, Weekly = 2, Monthly = 3 };
    // Registers the names of the enumerators with the meta-object, so the property of this type
    // can be read and shown by name. It has to follow the enum.
    Q_ENUM(CheckForUpdatesInterval)

    // The one instance, made on first use over the store that the portable
    // test picks; never destroyed.
    static TrellanPreferences *instance();

    // The store: in portable mode the INI file named after the application
    // in the program's folder, otherwise the user's native settings of the
    // organisation and application names.  An empty program folder also
    // means the native settings.
    static std::unique_ptr<QSettings> openSettings(bool portable, const QString &programFolder);

    // A preferences object over a store of its own (the instance uses
    // openSettings); stores a fixed-pitch HexEditorFont when none is there.
    explicit TrellanPreferences(std::unique_ptr<QSettings> settings);
    // Declared here and defined in the source file, because deleting the store needs the full
    // QSettings type.
    ~TrellanPreferences() override;

    // The store stays owned by this object, so the pointer must not be deleted or used after it.
    // Writing through the pointer skips the change signals, and views that listen to them will not
    // notice.
    QSettings *settings() const { return m_settings.get(); }
    // Writes pending changes to the store.
    void sync();

    // The default of a stored key (an invalid QVariant for an unknown key).
    static QVariant defaultValue(const QString &key);
    // Every stored key, in the order above.
    static QStringList keys();

    // The boolean getters accept a real boolean or the text "true" or "1". Each call goes to the
    // store, so code that needs a value many times in a loop may want to fetch it once.
    bool applyGrammarsWithoutAsking() const;
    bool copyBytesAsText() const;
    bool displayPrefix() const;
    bool displayTextWithResults() const;
    bool downloadUpdatesAuto() const;
    bool hexViewConnectedToResults() const;
    bool hideCompleteGrammars() const;
    bool insertSpaces() const;
    bool msgErrorEnabled() const;
    // The message switches are independent of each other: turning one on or off does not change
    // the rest.
    bool msgFatalEnabled() const;
    bool msgInfoEnabled() const;
    bool msgVerboseEnabled() const;
    bool msgWarningEnabled() const;
    bool parseFilesOnGrammarChangesAuto() const;
    bool resultsConnectedToHexView() const;
    // The column switches have separate keys and are all on by default; nothing here prevents all
    // of them from being off.
    bool resultsIndexColumnVisible() const;
    bool resultsLengthColumnVisible() const;
    bool resultsNameColumnVisible() const;
    bool resultsOffsetColumnVisible() const;
    bool resultsPositionColumnVisible() const;
    bool resultsValueColumnVisible() const;
    bool sendSystemProfileWhenCheckingForUpdates() const;
    bool showGrammarsAvailableOnTheWebsite() const;
    bool showWelcomePanel() const;
    bool suggestGrammars() const;
    // The integer getters return the stored number without a range check, and 0 for text that is
    // no number.
    int bytesPerColumn() const;
    int bytesPerLine() const;
    // The enum getters cast whatever number is stored, so a switch over the result needs a branch
    // for values that match no enumerator.
    LINE_NUMBER_FORMAT lineNumberFormat() const;
    LINE_NUMBER_FORMAT logPositionFormat() const;
    int msgShowIn() const;
    // Like the line number formats, these are stored as int and cast back when read.
    NUMBER_DISPLAY_TYPE resultOffsetDisplayType() const;
    NUMBER_DISPLAY_TYPE resultPosDisplayType() const;
    NUMBER_DISPLAY_TYPE selectionEndDisplayType() const;
    NUMBER_DISPLAY_TYPE selectionLengthDisplayType() const;
    NUMBER_DISPLAY_TYPE selectionPosDisplayType() const;
    // Text preferences are handed out as stored. Numbers kept under these keys come back as their
    // text.
    QString currentEncoding() const;
    QString diffAlgorithm() const;
    // A colour may be invalid if the stored value could not be understood, so check isValid()
    // where painting depends on it.
    QColor backgroundColor() const;
    QColor textColor() const;
    QColor lineColor() const;
    QColor lineOffsetColor() const;
    QColor mainSelectionFillColor() const;
    QColor mainSelectionStrokeColor() const;
    QColor secondarySelectionFillColor() const;
    QColor secondarySelectionStrokeColor() const;
    QColor searchHighlightColor() const;
    // The comparison colours are stored one by one like the others; there is no setter for the
    // group, so changing all five sends five signals.
    QColor diffEqualColor() const;
    QColor diffDifferentColor() const;
    QColor diffInsertedColor() const;
    QColor diffDeletedColor() const;
    QColor diffNotMatchedColor() const;
    // The constructor stores a choice when the key is absent, which is why this normally gives a
    // font resolved for the system and not the empty default.
    QFont hexEditorFont() const;
    // This and the interval below come from the update checker. They do not appear in keys(), and
    // defaultValue() knows nothing of them.
    bool checkForUpdatesAuto() const;
    // Derived from a number of seconds, so two different stored intervals can give the same
    // choice: 86400 and 100000 are both Daily.
    CheckForUpdatesInterval checkForUpdatesInterval() const;

    // Accepts any int; a number that is no choice counts as Weekly, so the result is never 0 or
    // negative.
    static qint64 intervalSeconds(int choice);
    // The inverse for the four choices, and a rounding down for times between them. Less than 3600
    // seconds gives Weekly.
    static CheckForUpdatesInterval intervalChoice(qint64 seconds);

public slots:
    // The setters do not compare with the old value, so setting the same value twice emits twice.
    // A slot connected to a change signal must not call the same setter without a test of its own,
    // or the two would call each other without end.
    void setApplyGrammarsWithoutAsking(bool value);
    void setCopyBytesAsText(bool value);
    void setDisplayPrefix(bool value);
    void setDisplayTextWithResults(bool value);
    void setDownloadUpdatesAuto(bool value);
    void setHexViewConnectedToResults(bool value);
    void setHideCompleteGrammars(bool value);
    void setInsertSpaces(bool value);
    // Being slots, the setters can be connected straight to a signal that carries a matching
    // argument, such as the toggled(bool) of a check box.
    void setMsgErrorEnabled(bool value);
    void setMsgFatalEnabled(bool value);
    void setMsgInfoEnabled(bool value);
    void setMsgVerboseEnabled(bool value);
    void setMsgWarningEnabled(bool value);
    void setParseFilesOnGrammarChangesAuto(bool value);
    void setResultsConnectedToHexView(bool value);
    void setResultsIndexColumnVisible(bool value);
    void setResultsLengthColumnVisible(bool value);
    void setResultsNameColumnVisible(bool value);
    void setResultsOffsetColumnVisible(bool value);
    void setResultsPositionColumnVisible(bool value);
    void setResultsValueColumnVisible(bool value);
    void setSendSystemProfileWhenCheckingForUpdates(bool value);
    void setShowGrammarsAvailableOnTheWebsite(bool value);
    void setShowWelcomePanel(bool value);
    void setSuggestGrammars(bool value);
    // Numbers are stored as given, including 0 and negative ones, so a limit has to be applied
    // before the call.
    void setBytesPerColumn(int value);
    void setBytesPerLine(int value);
    // Takes the enum and not an int, so a number from a combo box has to be cast by the caller.
    void setLineNumberFormat(LINE_NUMBER_FORMAT value);
    void setLogPositionFormat(LINE_NUMBER_FORMAT value);
    void setMsgShowIn(int value);
    void setResultOffsetDisplayType(NUMBER_DISPLAY_TYPE value);
    void setResultPosDisplayType(NUMBER_DISPLAY_TYPE value);
    void setSelectionEndDisplayType(NUMBER_DISPLAY_TYPE value);
    void setSelectionLengthDisplayType(NUMBER_DISPLAY_TYPE value);
    void setSelectionPosDisplayType(NUMBER_DISPLAY_TYPE value);
    // The text is stored without a look at its content; an empty text is kept as such and does not
    // bring back the default.
    void setCurrentEncoding(const QString & value);
    void setDiffAlgorithm(const QString & value);
    // An invalid colour is stored too. To return to the default, pass the result of defaultValue()
    // converted to a colour, or remove the key through settings().
    void setBackgroundColor(const QColor & value);
    void setTextColor(const QColor & value);
    void setLineColor(const QColor & value);
    void setLineOffsetColor(const QColor & value);
    void setMainSelectionFillColor(const QColor & value);
    void setMainSelectionStrokeColor(const QColor & value);
    void setSecondarySelectionFillColor(const QColor & value);
    void setSecondarySelectionStrokeColor(const QColor & value);
    void setSearchHighlightColor(const QColor & value);
    void setDiffEqualColor(const QColor & value);
    void setDiffDifferentColor(const QColor & value);
    void setDiffInsertedColor(const QColor & value);
    void setDiffDeletedColor(const QColor & value);
    void setDiffNotMatchedColor(const QColor & value);
    // Does not insist on a fixed pitch; that is only looked after when the constructor chooses a
    // font itself.
    void setHexEditorFont(const QFont & value);
    // Changes the update checker directly, so sync() on this object's store is not what makes the
    // change last.
    void setCheckForUpdatesAuto(bool value);
    // Takes int although the property has the enum type; the enum converts to int by itself, so
    // writing the property still works. An unknown number is stored as the seconds of Weekly.
    void setCheckForUpdatesInterval(int value);

signals:
    // The signals carry the value handed to the setter, so a slot need not call the getter. They
    // are sent for calls to the setters only, not for changes made through settings() or taken in
    // by sync().
    void applyGrammarsWithoutAskingChanged(bool value);
    void copyBytesAsTextChanged(bool value);
    void displayPrefixChanged(bool value);
    void displayTextWithResultsChanged(bool value);
    void downloadUpdatesAutoChanged(bool value);
    void hexViewConnectedToResultsChanged(bool value);
    void hideCompleteGrammarsChanged(bool value);
    void insertSpacesChanged(bool value);
    void msgErrorEnabledChanged(bool value);
    void msgFatalEnabledChanged(bool value);
    void msgInfoEnabledChanged(bool value);
    void msgVerboseEnabledChanged(bool value);
    void msgWarningEnabledChanged(bool value);
    // The one signal whose name differs from the pattern of the others; a connection by name has
    // to spell the prefix.
    void sigParseFilesOnGrammarChangesAutoChanged(bool value);
    void resultsConnectedToHexViewChanged(bool value);
    void resultsIndexColumnVisibleChanged(bool value);
    void resultsLengthColumnVisibleChanged(bool value);
    void resultsNameColumnVisibleChanged(bool value);
    void resultsOffsetColumnVisibleChanged(bool value);
    void resultsPositionColumnVisibleChanged(bool value);
    void resultsValueColumnVisibleChanged(bool value);
    void sendSystemProfileWhenCheckingForUpdatesChanged(bool value);
    void showGrammarsAvailableOnTheWebsiteChanged(bool value);
    void showWelcomePanelChanged(bool value);
    void suggestGrammarsChanged(bool value);
    // Carries the number as it was set, without any correction.
    void bytesPerColumnChanged(int value);
    void bytesPerLineChanged(int value);
    // A connection across threads, or one made by name, needs this argument type known to Qt's
    // type system.
    void lineNumberFormatChanged(LINE_NUMBER_FORMAT value);
    void logPositionFormatChanged(LINE_NUMBER_FORMAT value);
    void msgShowInChanged(int value);
    void resultOffsetDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void resultPosDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void selectionEndDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void selectionLengthDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void selectionPosDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void currentEncodingChanged(const QString & value);
    void diffAlgorithmChanged(const QString & value);
    void backgroundColorChanged(const QColor & value);
    void textColorChanged(const QColor & value);
    void lineColorChanged(const QColor & value);
    void lineOffsetColorChanged(const QColor & value);
    void mainSelectionFillColorChanged(const QColor & value);
    void mainSelectionStrokeColorChanged(const QColor & value);
    void secondarySelectionFillColorChanged(const QColor & value);
    void secondarySelectionStrokeColorChanged(const QColor & value);
    void searchHighlightColorChanged(const QColor & value);
    void diffEqualColorChanged(const QColor & value);
    void diffDifferentColorChanged(const QColor & value);
    void diffInsertedColorChanged(const QColor & value);
    void diffDeletedColorChanged(const QColor & value);
    void diffNotMatchedColorChanged(const QColor & value);
    // Also sent while the constructor chooses a font, at a time when nobody can be connected. Read
    // the getter once after connecting instead of waiting for a first signal.
    void hexEditorFontChanged(const QFont & value);
    void checkForUpdatesAutoChanged(bool value);
    // The type is written with its class name because Qt compares signatures as text, so a
    // connection by name must spell it the same way. The argument is the choice that took effect,
    // which differs from the number passed in if that was no choice.
    void checkForUpdatesIntervalChanged(TrellanPreferences::CheckForUpdatesInterval value);

private:
    // Returns the raw value or the default, before conversion; the getters of the stored
    // preferences go through it.
    QVariant stored(const char *key) const;
    // Writes without emitting, so a setter that calls it has to send its own signal.
    void store(const char *key, const QVariant &value);
    // Replaces whatever font is stored. Call it only once m_settings is in place, as it ends in
    // the setter.
    void chooseHexEditorFont();

    // Sole owner of the store. It is empty for a moment while the constructor reopens the file,
    // and nothing may read a preference in between.
    std::unique_ptr<QSettings> m_settings;
};

#endif
