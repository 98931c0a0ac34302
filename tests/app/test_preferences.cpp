// The preferences store: every key's default, setter, change signal and
// persistence, in the native settings and in portable mode (an INI file in
// the program's folder), each in a temporary folder; the update checker's
// two properties in the registry store.
#include "AppTestSupport.h"

#include "Helpers/SettingsFileCheck.h"
#include "Helpers/WindowHelpers.h"
#include "HexEditor/QorHexEditor.h"
#include "Platform/RegistryStore.h"
#include "Platform/UpdateChecker.h"
#include "Preferences/TrellanPreferences.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMetaProperty>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

namespace {

// A value that differs from the key's default, of the key's type.
QVariant otherValue(const QVariant &defaultValue)
{
    switch (static_cast<int>(defaultValue.type())) {
    case QVariant::Bool:
        return !defaultValue.toBool();
    case QVariant::Int:
        return defaultValue.toInt() == 2 ? 5 : 2;
    case QVariant::String:
        return defaultValue.toString() + QStringLiteral("-x");
    case QVariant::Color:
        return QColor(QStringLiteral("#123456"));
    case QVariant::Font:
        return QFont(QStringLiteral("DejaVu Serif"), 17);
    default:
        return QVariant();
    }
}

// Font files of Debian's packages that scripts/deps.sh installs.
const QString kDejaVu = QStringLiteral("/usr/share/fonts/truetype/dejavu/");
const QString kNoto = QStringLiteral("/usr/share/fonts/truetype/noto/");

struct FontTool {
    int code = -1;
    QStringList lines;
};

// fontconfig's own tools under a configuration: what the program's font
// database is checked against.
FontTool runFontTool(const QString &tool, const QStringList &arguments, const QString &configuration)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FONTCONFIG_FILE"), configuration);
    process.setProcessEnvironment(environment);
    process.start(tool, arguments);
    FontTool result;
    if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit)
        result.code = process.exitCode();
    result.lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    result.lines.removeDuplicates();
    return result;
}

QMetaProperty propertyOf(const QString &key)
{
    const QByteArray name = key.left(1).toLower().toLatin1() + key.mid(1).toLatin1();
    const QMetaObject &meta = TrellanPreferences::staticMetaObject;
    return meta.property(meta.indexOfProperty(name.constData()));
}

} // namespace

class PreferencesTest : public QObject
{
    Q_OBJECT
private slots:
    void everyKey_data();
    void everyKey();
    void signalNamesAndTypes();
    void hexEditorFont();
    void windowFonts();
    void hexEditorFontUnderFontConfigurations_data();
    void hexEditorFontUnderFontConfigurations();
    void wrongTypesReadAsEmpty();
    void unreadableValues_data();
    void unreadableValues();
    void damagedFileIsMendedAndKept();
    void portableModeWritesOnlyTheIniFile();
    void updateCheckInterval_data();
    void updateCheckInterval();
    void registryStore();
};

void PreferencesTest::everyKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("portable");
    for (const QString &key : TrellanPreferences::keys()) {
        QTest::newRow(qPrintable(key + QStringLiteral(" native"))) << key << false;
        QTest::newRow(qPrintable(key + QStringLiteral(" portable"))) << key << true;
    }
}

// Absent gives the default; the setter stores, always signals with the
// value, and the value is read back from the file by a new store object.
void PreferencesTest::everyKey()
{
    QFETCH(QString, key);
    QFETCH(bool, portable);
    const QString folder = TestEnvironment::path(QStringLiteral("program-%1").arg(key));
    QDir().mkpath(folder);
    QString file;
    {
        TrellanPreferences preferences(TrellanPreferences::openSettings(portable, folder));
        file = preferences.settings()->fileName();
        if (key != QLatin1String("HexEditorFont")) {
            preferences.settings()->remove(key);
            QCOMPARE(preferences.property(propertyOf(key).name()), TrellanPreferences::defaultValue(key));
        }
        const QVariant value = otherValue(TrellanPreferences::defaultValue(key));
        QVERIFY2(value.isValid(), qPrintable(key));
        const QMetaProperty property = propertyOf(key);
        QVERIFY(property.isValid());
        QSignalSpy changed(&preferences, property.notifySignal());
        for (int round = 0; round < 2; ++round) // the same value again signals again
            QVERIFY(property.write(&preferences, value));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.at(1).at(0), value);
        preferences.sync();
    }
    if (portable)
        QCOMPARE(file, folder + QStringLiteral("/Trellan.ini"));
    else
        QCOMPARE(file, TestEnvironment::path(QStringLiteral("config/Ostrix/Trellan.conf")));
    TrellanPreferences again(TrellanPreferences::openSettings(portable, folder));
    QCOMPARE(again.property(propertyOf(key).name()), otherValue(TrellanPreferences::defaultValue(key)));
    again.settings()->remove(key);
}

void PreferencesTest::signalNamesAndTypes()
{
    const QMetaObject &meta = TrellanPreferences::staticMetaObject;
    for (const char *signature :
         {"hexEditorFontChanged(QFont)", "bytesPerLineChanged(int)",
          "selectionPosDisplayTypeChanged(NUMBER_DISPLAY_TYPE)", "logPositionFormatChanged(LINE_NUMBER_FORMAT)",
          "sigParseFilesOnGrammarChangesAutoChanged(bool)", "suggestGrammarsChanged(bool)",
          "checkForUpdatesIntervalChanged(TrellanPreferences::CheckForUpdatesInterval)"})
        QVERIFY2(meta.indexOfSignal(signature) >= 0, signature);
    QCOMPARE(TrellanPreferences::keys().size(), 52);
    QCOMPARE(TrellanPreferences::defaultValue(QStringLiteral("BytesPerLine")), QVariant(-1));
    QCOMPARE(TrellanPreferences::defaultValue(QStringLiteral("DiffAlgorithm")), QVariant(QStringLiteral("0")));
    QCOMPARE(TrellanPreferences::defaultValue(QStringLiteral("ResultPosDisplayType")), QVariant(3));
}

// With the machine's fonts, or run by hexEditorFontUnderFontConfigurations
// under a font configuration of its own, which says what is expected: the
// families that may be chosen and whether the font is of fixed pitch.
void PreferencesTest::hexEditorFont()
{
    const QStringList accepted =
        qEnvironmentVariable("TRELLAN_TEST_FONT_FAMILIES").split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const bool fixedPitch = qEnvironmentVariable("TRELLAN_TEST_FONT_FIXED", QStringLiteral("1")) == QLatin1String("1");
    const QString folder = TestEnvironment::path(QStringLiteral("font"));
    QDir().mkpath(folder);
    QFont stored;
    {
        TrellanPreferences preferences(TrellanPreferences::openSettings(true, folder));
        QVERIFY(preferences.settings()->contains(QStringLiteral("HexEditorFont")));
        stored = preferences.hexEditorFont();
        QVERIFY2(QFontInfo(stored).fixedPitch() == fixedPitch, qPrintable(stored.family()));
        if (!accepted.isEmpty())
            QVERIFY2(accepted.contains(stored.family()), qPrintable(stored.family() + QStringLiteral(" is none of: ") +
                                                                    accepted.join(QStringLiteral(", "))));
        // An installed family, as the font dialog lists it, not an alias.
        QCOMPARE(stored.family(), QFontInfo(stored).family());
        QVERIFY(QFontDatabase().families().contains(stored.family()));
        // A proportional font the user chose stays.
        preferences.setHexEditorFont(QFont(QStringLiteral("DejaVu Sans"), 11));
        preferences.sync();
    }
    {
        TrellanPreferences again(TrellanPreferences::openSettings(true, folder));
        QCOMPARE(again.hexEditorFont().family(), QStringLiteral("DejaVu Sans"));
        // A family that is not installed and stands in for a proportional
        // font is chosen again at the next start.
        again.setHexEditorFont(QFont(QStringLiteral("No Such Family"), 11));
        again.sync();
    }
    TrellanPreferences chosen(TrellanPreferences::openSettings(true, folder));
    QCOMPARE(chosen.hexEditorFont().family(), stored.family());
}

// The hex view's own font, before a document gives it the preference's,
// and the fixed font of digests and scripts: of fixed pitch where a family
// is, like the preference.
void PreferencesTest::windowFonts()
{
    const bool fixedPitch = qEnvironmentVariable("TRELLAN_TEST_FONT_FIXED", QStringLiteral("1")) == QLatin1String("1");
    QorHexEditor view;
    QCOMPARE(QFontInfo(view.font()).fixedPitch(), fixedPitch);
    QCOMPARE(view.font().pointSize(), 10);
    QCOMPARE(QFontInfo(fixedPitchFont()).fixedPitch(), fixedPitch);
}

void PreferencesTest::hexEditorFontUnderFontConfigurations_data()
{
    QTest::addColumn<QStringList>("fontFiles");
    QTest::addColumn<QString>("monospace");    // the family fontconfig's alias names first, if any
    QTest::addColumn<bool>("aliasFixedPitch"); // what the alias resolves to is of fixed pitch
    QTest::addColumn<bool>("fixedPitch");      // some installed family is
    const QStringList dejaVu = {
        kDejaVu + QStringLiteral("DejaVuSans.ttf"),     kDejaVu + QStringLiteral("DejaVuSans-Bold.ttf"),
        kDejaVu + QStringLiteral("DejaVuSansMono.ttf"), kDejaVu + QStringLiteral("DejaVuSansMono-Bold.ttf"),
        kDejaVu + QStringLiteral("DejaVuSerif.ttf"),    kDejaVu + QStringLiteral("DejaVuSerif-Bold.ttf")};
    const QStringList notoSansMono = {kNoto + QStringLiteral("NotoSansMono-Regular.ttf"),
                                      kNoto + QStringLiteral("NotoSansMono-Bold.ttf")};
    QTest::newRow("DejaVu, monospace is DejaVu Sans Mono")
        << dejaVu << QStringLiteral("DejaVu Sans Mono") << true << true;
    // Without the alias "monospace" resolves to DejaVu Sans.
    QTest::newRow("DejaVu, no monospace alias") << dejaVu << QString() << false << true;
    // A usual desktop: the alias names a family Qt does not take as fixed pitch.
    QTest::newRow("DejaVu and Noto Mono, monospace is Noto Sans Mono")
        << dejaVu + notoSansMono + QStringList{kNoto + QStringLiteral("NotoMono-Regular.ttf")}
        << QStringLiteral("Noto Sans Mono") << false << true;
    // Nothing of fixed pitch: the family the alias names is the best there
    // is (it looks even, though not marked so), not the first in the list.
    QTest::newRow("no fixed-pitch family")
        << QStringList{kDejaVu + QStringLiteral("DejaVuSans.ttf"), kDejaVu + QStringLiteral("DejaVuSerif.ttf")} +
               notoSansMono
        << QStringLiteral("Noto Sans Mono") << false << false;
}

// The first start's font under font configurations of the test's own: this
// program again, running hexEditorFont and windowFonts in a process of its own (fontconfig
// is read once, when Qt's font database starts), against what fontconfig's
// tools say of the same configuration.
void PreferencesTest::hexEditorFontUnderFontConfigurations()
{
    QFETCH(QStringList, fontFiles);
    QFETCH(QString, monospace);
    QFETCH(bool, aliasFixedPitch);
    QFETCH(bool, fixedPitch);
    const QString base = TestEnvironment::path(QStringLiteral("fontconfig-%1").arg(QTest::currentDataTag()));
    QDir(base).removeRecursively();
    QVERIFY(QDir().mkpath(base + QStringLiteral("/fonts")));
    for (const QString &file : fontFiles) {
        QVERIFY2(QFileInfo(file).isFile(),
                 qPrintable(file + QStringLiteral(" is missing: scripts/deps.sh installs it")));
        QVERIFY(QFile::link(file, base + QStringLiteral("/fonts/") + QFileInfo(file).fileName()));
    }
    QByteArray configuration = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                               "<fontconfig>\n<dir>" +
                               base.toUtf8() + "/fonts</dir>\n<cachedir>" + base.toUtf8() + "/cache</cachedir>\n";
    if (!monospace.isEmpty())
        configuration +=
            "<alias><family>monospace</family><prefer><family>" + monospace.toUtf8() + "</family></prefer></alias>\n";
    configuration += "</fontconfig>\n";
    const QString file = base + QStringLiteral("/fonts.conf");
    writeFile(file, configuration);

    const FontTool fixed =
        runFontTool(QStringLiteral("fc-list"), {QStringLiteral(":spacing=mono"), QStringLiteral("family")}, file);
    const FontTool cells =
        runFontTool(QStringLiteral("fc-list"), {QStringLiteral(":spacing=charcell"), QStringLiteral("family")}, file);
    QCOMPARE(fixed.code, 0);
    QCOMPARE(cells.code, 0);
    const FontTool alias =
        runFontTool(QStringLiteral("fc-match"),
                    {QStringLiteral("-f"), QStringLiteral("%{family[0]}"), QStringLiteral("monospace")}, file);
    QCOMPARE(alias.code, 0);
    if (!monospace.isEmpty())
        QCOMPARE(alias.lines, QStringList{monospace});
    const QStringList fixedFamilies = fixed.lines + cells.lines;
    // What makes the row, as fontconfig sees it.
    QCOMPARE(fixedFamilies.contains(alias.lines.value(0)), aliasFixedPitch);
    QCOMPARE(!fixedFamilies.isEmpty(), fixedPitch);

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FONTCONFIG_FILE"), file);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TRELLAN_TEST_FONT_FAMILIES"),
                       (fixedPitch ? fixedFamilies : alias.lines).join(QLatin1Char('\n')));
    environment.insert(QStringLiteral("TRELLAN_TEST_FONT_FIXED"),
                       fixedPitch ? QStringLiteral("1") : QStringLiteral("0"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("hexEditorFont"), QStringLiteral("windowFonts")});
    QVERIFY(child.waitForFinished(120000));
    const QByteArray said = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, said.constData());
    QVERIFY2(said.contains("Totals: 4 passed, 0 failed, 0 skipped"), said.constData());
}

void PreferencesTest::wrongTypesReadAsEmpty()
{
    const QString folder = TestEnvironment::path(QStringLiteral("wrong"));
    QDir().mkpath(folder);
    writeFile(folder + QStringLiteral("/Trellan.ini"),
              "[General]\nShowWelcomePanel=maybe\nBytesPerColumn=many\nBackgroundColor=not a colour\n"
              "DisplayPrefix=false\nBytesPerLine=16\n");
    TrellanPreferences preferences(TrellanPreferences::openSettings(true, folder));
    QCOMPARE(preferences.showWelcomePanel(), false);
    QCOMPARE(preferences.bytesPerColumn(), 0);
    QVERIFY(!preferences.backgroundColor().isValid());
    QCOMPARE(preferences.displayPrefix(), false);
    QCOMPARE(preferences.bytesPerLine(), 16);
    QCOMPARE(preferences.suggestGrammars(), true); // absent: its default
}

void PreferencesTest::unreadableValues_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("unreadable");
    // Colours (67) and fonts (64) are what the preferences write in this form.
    QTest::newRow("colour") << QByteArray("TextColor=@Variant(\\0\\0\\0\\x43\\x1\\xff\\xff)") << false;
    QTest::newRow("font") << QByteArray("HexEditorFont=@Variant(\\0\\0\\0@\\0\\0\\0\\x12)") << false;
    QTest::newRow("plain text") << QByteArray("CurrentEncoding=UTF-8") << false;
    QTest::newRow("escaped @") << QByteArray("CurrentEncoding=@@Variant(x)") << false;
    QTest::newRow("too short to name a type") << QByteArray("A=@Variant(\\0\\0)") << false;
    QTest::newRow("polygon") << QByteArray("A=@Variant(\\0\\0\\0G\\x7f\\xff\\xff\\xff)") << true;
    QTest::newRow("user type") << QByteArray("A=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x5)") << true;
    QTest::newRow("date and time") << QByteArray("A=@DateTime(\\0\\0\\0\\x10)") << true;
    QTest::newRow("prefix spelled with an escape") << QByteArray("A=@\\x56\\x61riant(\\0\\0\\0G)") << true;
    QTest::newRow("prefix split by quotes") << QByteArray("A=@Var\"\"iant(\\0\\0\\0G)") << true;
    QTest::newRow("type in octal") << QByteArray("A=@Variant(\\0\\0\\0\\107)") << true;
    QTest::newRow("second item of a list") << QByteArray("A=x, @Variant(\\0\\0\\0G)") << true;
    QTest::newRow("wide character reads as ?") << QByteArray("A=@Variant(\\0\\0\\0\\x143)") << true;
}

void PreferencesTest::unreadableValues()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, unreadable);
    QCOMPARE(SettingsLineUnreadable(line, {QMetaType::QFont, QMetaType::QColor}), unreadable);
}

// A settings file that a crash or another program damaged: the values Qt
// cannot decode safely go, the rest is read, and the file as it was is kept.
void PreferencesTest::damagedFileIsMendedAndKept()
{
    const QString folder = TestEnvironment::path(QStringLiteral("damaged"));
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/Trellan.ini");
    const QByteArray damaged = "[General]\n"
                               "BytesPerLine=16\n"
                               "Courier=@Variant(\\0\\0\\0G\\x7f\\xff\\xff\\xff)\n"
                               "Other=@Vari\\\n"
                               "ant(\\0\\0\\0G\\x7f\\xff\\xff\\xff)\n"
                               "CurrentEncoding=UTF-8\n";
    writeFile(path, damaged);
    {
        TrellanPreferences preferences(TrellanPreferences::openSettings(true, folder));
        QCOMPARE(preferences.bytesPerLine(), 16);
        QCOMPARE(preferences.currentEncoding(), QStringLiteral("UTF-8"));
        preferences.setDisplayPrefix(false);
        preferences.sync();
    }
    QCOMPARE(readFile(path + QStringLiteral(".unreadable")), damaged);
    const QByteArray mended = readFile(path);
    QVERIFY(!mended.contains("Courier") && !mended.contains("Other") && !mended.contains("\\0G"));
    QVERIFY(mended.contains("DisplayPrefix=false"));

    // Damaged again: the first copy stays, the second gets a name of its own.
    writeFile(path, damaged);
    TrellanPreferences again(TrellanPreferences::openSettings(true, folder));
    QCOMPARE(again.bytesPerLine(), 16);
    QCOMPARE(readFile(path + QStringLiteral(".unreadable.2")), damaged);
}

void PreferencesTest::portableModeWritesOnlyTheIniFile()
{
    const QString native = TestEnvironment::path(QStringLiteral("config/Ostrix/Trellan.conf"));
    QFile::remove(native);
    const QString folder = TestEnvironment::path(QStringLiteral("portable"));
    QDir().mkpath(folder);
    {
        TrellanPreferences preferences(TrellanPreferences::openSettings(true, folder));
        preferences.setCurrentEncoding(QStringLiteral("UTF-8"));
        preferences.sync();
    }
    QVERIFY(!QFile::exists(native));
    QVERIFY(readFile(folder + QStringLiteral("/Trellan.ini")).contains("CurrentEncoding=UTF-8"));
    // Without a program folder the native settings are used.
    TrellanPreferences fallback(TrellanPreferences::openSettings(true, QString()));
    QCOMPARE(fallback.settings()->fileName(), native);
}

void PreferencesTest::updateCheckInterval_data()
{
    QTest::addColumn<int>("choice");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<int>("readBack");
    QTest::newRow("hourly") << 0 << qint64(3600) << 0;
    QTest::newRow("daily") << 1 << qint64(86400) << 1;
    QTest::newRow("weekly") << 2 << qint64(604800) << 2;
    QTest::newRow("monthly is thirty weeks") << 3 << qint64(18144000) << 3;
    QTest::newRow("anything else is weekly") << 7 << qint64(604800) << 2;
}

void PreferencesTest::updateCheckInterval()
{
    QFETCH(int, choice);
    QFETCH(qint64, seconds);
    QFETCH(int, readBack);
    TrellanPreferences preferences(TrellanPreferences::openSettings(true, TestEnvironment::path(QStringLiteral("u"))));
    QSignalSpy changed(&preferences, &TrellanPreferences::checkForUpdatesIntervalChanged);
    preferences.setCheckForUpdatesInterval(choice);
    QCOMPARE(changed.count(), 1);
    // The signal names what was stored: a number beyond the choices is weekly.
    QCOMPARE(int(qvariant_cast<TrellanPreferences::CheckForUpdatesInterval>(changed.at(0).at(0))), readBack);
    QCOMPARE(UpdateChecker::instance().updateCheckInterval(), seconds);
    QCOMPARE(int(preferences.checkForUpdatesInterval()), readBack);
    QCOMPARE(RegistryStore::value(RegistryStore::CurrentUser, UpdateChecker::instance().registryPath(),
                                  QStringLiteral("UpdateInterval")),
             QString::number(seconds));
    // Thirty days stored by the checker reads as weekly, less than an hour too.
    UpdateChecker::instance().setUpdateCheckInterval(30 * 86400);
    QCOMPARE(preferences.checkForUpdatesInterval(), TrellanPreferences::Weekly);
    UpdateChecker::instance().setUpdateCheckInterval(60);
    QCOMPARE(preferences.checkForUpdatesInterval(), TrellanPreferences::Weekly);

    for (bool on : {true, false}) {
        preferences.setCheckForUpdatesAuto(on);
        QCOMPARE(preferences.checkForUpdatesAuto(), on);
    }
}

void PreferencesTest::registryStore()
{
    const QString key = QStringLiteral("Software\\Test\\Mixed Case");
    QVERIFY(RegistryStore::setValue(key, QStringLiteral("Line = Break"), QStringLiteral("a\nb=c%d")));
    QVERIFY(RegistryStore::keyExists(RegistryStore::CurrentUser, QStringLiteral("software\\TEST\\mixed case")));
    QVERIFY(RegistryStore::keyExists(RegistryStore::CurrentUser, QStringLiteral("Software\\Test")));
    QVERIFY(!RegistryStore::keyExists(RegistryStore::CurrentUser, QStringLiteral("Software\\Tes")));
    bool found = false;
    QCOMPARE(RegistryStore::value(RegistryStore::CurrentUser, QStringLiteral("SOFTWARE/test/MIXED CASE"),
                                  QStringLiteral("line = break"), &found),
             QStringLiteral("a\nb=c%d"));
    QVERIFY(found);
    QVERIFY(RegistryStore::setValue(key, QString(), QStringLiteral("default")));
    QCOMPARE(RegistryStore::value(RegistryStore::CurrentUser, key, QString()), QStringLiteral("default"));
    QVERIFY(RegistryStore::deleteKey(QStringLiteral("software\\test")));
    QVERIFY(!RegistryStore::keyExists(RegistryStore::CurrentUser, key));
    // The machine's hive is read from the XDG system folder, never written.
    QCOMPARE(RegistryStore::hiveFile(RegistryStore::LocalMachine), TestEnvironment::path(QStringLiteral("etc/Ostrix/registry.ini")));
    QDir().mkpath(TestEnvironment::path(QStringLiteral("etc/Ostrix")));
    writeFile(RegistryStore::hiveFile(RegistryStore::LocalMachine), "[Software\\Ostrix\\Machine]\nName=1\n");
    QVERIFY(RegistryStore::keyExists(RegistryStore::LocalMachine, QStringLiteral("software\\ostrix\\machine")));
    QVERIFY(!RegistryStore::keyExists(RegistryStore::CurrentUser, QStringLiteral("software\\ostrix\\machine")));
}

TRELLAN_APP_TEST_MAIN(PreferencesTest)
#include "test_preferences.moc"
