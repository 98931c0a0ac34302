// The key table of the hex view, driven through real key events: each row is
// a starting state (bytes, mode, column, encoding, cursor and selection), a
// sequence of keys and typed text, and the bytes, cursor, selection and edit
// brackets that must follow.  The rows cover every key of the table, insert
// and overwrite, nibble entry, text in ISO-8859-1 and UTF-8, and typing at
// the last byte, past the end and into an empty file; keys with Alt or
// Meta, which type nothing, and AltGr's characters, which do.
#include "widgettest.h"

#include "trace.h"

#include <QKeyEvent>

using namespace hexviewtest;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so the rows may write bytes with
// or without spaces.
QByteArray FromHex(const QString &hex)
{
    return QByteArray::fromHex(hex.toLatin1());
}

// The spaced upper-case form is the one bytesAfter is written in, so results are compared as text
// and a failure prints readable bytes.
QString ToHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// Records the brackets of every edit as "kind@pos+len".
RC RecordBracket(ByteArray *, void *context, bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                 const BYTEARRAYRANGE *range)
{
    // The callback is told about an edit before and after it; taking just the "before" call of the
    // bracket gives one entry per edit. The entry "4@1+3" means kind 4 over three bytes from
    // position 1.
    if (before && operation == BYTEARRAY_OPERATION_BRACKET) {
        auto *list = static_cast<QStringList *>(context);
        list->append(QStringLiteral("%1@%2+%3")
                         .arg(static_cast<int>(change))
                         .arg(range ? range->pos : 0)
                         .arg(range ? range->len : 0));
    }
    return RC_SUCCESS;
}

// Counts the core's failure reports: an edit never reaches outside the array.
int g_failures = 0;
RC CountFailures(void *, const char *format, va_list)
{
    // Looks at the format string alone and leaves its arguments unread, so messages without this
    // phrase are not counted.
    if (QByteArray(format).contains("Encountered error"))
        g_failures++;
    return RC_SUCCESS;
}

// One entry of the key list: the name used between angle brackets in a row, and the event to send
// for it.
struct NamedKey {
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // Has a default so that keys which carry no text can leave it out of their entry.
    const char *text = ""; // UTF-8, as the platform reports it with the key
};

// Play() finds entries by exact name. The prefixes are S for Shift, C for Ctrl, A for Alt, M for
// Meta and G for AltGr; Shift+Tab is its own key code in Qt, Key_Backtab.
const NamedKey kKeys[] = {
    {"Left", Qt::Key_Left, Qt::NoModifier},
    {"Right", Qt::Key_Right, Qt::NoModifier},
    {"Up", Qt::Key_Up, Qt::NoModifier},
    {"Down", Qt::Key_Down, Qt::NoModifier},
    {"S-Left", Qt::Key_Left, Qt::ShiftModifier},
    {"S-Right", Qt::Key_Right, Qt::ShiftModifier},
    {"S-Up", Qt::Key_Up, Qt::ShiftModifier},
    {"S-Down", Qt::Key_Down, Qt::ShiftModifier},
    {"C-Left", Qt::Key_Left, Qt::ControlModifier},
    {"C-Right", Qt::Key_Right, Qt::ControlModifier},
    {"C-Up", Qt::Key_Up, Qt::ControlModifier},
    {"C-Down", Qt::Key_Down, Qt::ControlModifier},
    {"CS-Left", Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier},
    {"CS-Right", Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier},
    {"CS-Up", Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier},
    {"CS-Down", Qt::Key_Down, Qt::ControlModifier | Qt::ShiftModifier},
    {"Home", Qt::Key_Home, Qt::NoModifier},
    {"End", Qt::Key_End, Qt::NoModifier},
    {"S-Home", Qt::Key_Home, Qt::ShiftModifier},
    {"S-End", Qt::Key_End, Qt::ShiftModifier},
    {"C-Home", Qt::Key_Home, Qt::ControlModifier},
    {"C-End", Qt::Key_End, Qt::ControlModifier},
    {"CS-Home", Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier},
    {"CS-End", Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier},
    {"PgUp", Qt::Key_PageUp, Qt::NoModifier},
    {"PgDn", Qt::Key_PageDown, Qt::NoModifier},
    {"BS", Qt::Key_Backspace, Qt::NoModifier},
    {"Del", Qt::Key_Delete, Qt::NoModifier},
    {"Tab", Qt::Key_Tab, Qt::NoModifier},
    {"C-Tab", Qt::Key_Tab, Qt::ControlModifier},
    {"S-Tab", Qt::Key_Backtab, Qt::ShiftModifier},
    {"C-A", Qt::Key_A, Qt::ControlModifier},
    {"C-K", Qt::Key_K, Qt::ControlModifier},
    {"Esc", Qt::Key_Escape, Qt::NoModifier, "\x1b"},
    {"Ret", Qt::Key_Return, Qt::NoModifier, "\r"},
    // With Alt or Meta, X11 reports the key's text as without them.
    {"A-f", Qt::Key_F, Qt::AltModifier, "f"},
    {"A-a", Qt::Key_A, Qt::AltModifier, "a"},
    {"A-k", Qt::Key_K, Qt::AltModifier, "k"},
    {"A-1", Qt::Key_1, Qt::AltModifier, "1"},
    {"AS-B", Qt::Key_B, Qt::AltModifier | Qt::ShiftModifier, "B"},
    {"M-e", Qt::Key_E, Qt::MetaModifier, "e"},
    {"M-7", Qt::Key_7, Qt::MetaModifier, "7"},
    {"AM-c", Qt::Key_C, Qt::AltModifier | Qt::MetaModifier, "c"},
    {"A-x", Qt::Key_X, Qt::AltModifier, "x"},
    {"A-space", Qt::Key_Space, Qt::AltModifier, " "},
    // AltGr: the group switch with the character the layout gives, or the
    // character alone (German layout: AltGr+E, AltGr+Q, AltGr+7; a key
    // outside Latin-1 is its character code).
    {"G-euro", Qt::Key(0x20ac), Qt::GroupSwitchModifier, "\xe2\x82\xac"},
    {"G-at", Qt::Key_At, Qt::GroupSwitchModifier, "@"},
    {"G-brace", Qt::Key_BraceLeft, Qt::NoModifier, "{"},
};

// Sends a press and a release that carry text but no known key, so the view can go by nothing but
// the text. sendEvent returns after delivery, which is why events on the stack are enough.
void SendText(QWidget *widget, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &release);
}

// "<Name>" is a key of the table; "{ab}" one key event carrying "ab" (key
// compression); any other character one key event with that text.
void Play(QWidget *widget, const QString &keys)
{
    // The loop has no increment of its own: each branch moves i past what it has consumed, a whole
    // group or one character.
    for (int i = 0; i < keys.size();) {
        if (keys[i] == QLatin1Char('<')) {
            const int end = keys.indexOf(QLatin1Char('>'), i);
            const QString name = keys.mid(i + 1, end - i - 1);
            bool found = false;
            for (const NamedKey &k : kKeys) {
                if (name == QLatin1String(k.name)) {
                    QTest::sendKeyEvent(QTest::Click, widget, k.key, QString::fromUtf8(k.text), k.modifiers);
                    found = true;
                }
            }
            // On an unknown name this records the failure and returns from Play, so the caller
            // goes on with the keys sent up to then.
            QVERIFY2(found, qPrintable(name));
            i = end + 1;
        } else if (keys[i] == QLatin1Char('{')) {
            // An opening brace starts a group, so a row that wants to type the character itself
            // uses the key named G-brace.
            const int end = keys.indexOf(QLatin1Char('}'), i);
            SendText(widget, keys.mid(i + 1, end - i - 1));
            i = end + 1;
        } else {
            // One QChar per event is enough for the letters the rows use, such as é and €, which
            // are single UTF-16 units.
            SendText(widget, QString(keys[i]));
            i++;
        }
    }
}

// A Q_OBJECT class declared in a .cpp file needs the .moc include at the end of this file; without
// it the class's meta-object code is missing at link time.
class HexKeys : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Installed once for all tests. Each keyTable row sets g_failures to 0 before its keys and
        // expects 0 after them.
        TRACE_PARAMS params = {nullptr, 0, CountFailures, nullptr};
        TraceInit(nullptr, &params);
    }
    void cleanupTestCase() { TraceExit(nullptr); }

    void keyTable_data();
    void keyTable();
    void readOnlyViewOnlyScrolls();
    void pageKeysScrollOnly();
    void inputMethodComposesInTheTextColumn();
};

// Qt Test runs this before keyTable() and then calls keyTable() once per row. The order of the
// columns here must match the order in which the row helper streams its values, and the types must
// be those named in QFETCH.
void HexKeys::keyTable_data()
{
    QTest::addColumn<QString>("bytes");
    QTest::addColumn<bool>("insert");
    QTest::addColumn<bool>("textColumn");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<qint64>("cursor");
    QTest::addColumn<qint64>("selectTo"); // -1: the cursor's own byte (overwrite) or none (insert)
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("bytesAfter"); // empty: unchanged
    QTest::addColumn<qint64>("cursorAfter");
    QTest::addColumn<QString>("selectionAfter"); // "a..b" or "none"
    QTest::addColumn<QString>("brackets");

    QString forty;
    for (int i = 0; i < 40; i++)
        forty += QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0'));
    const QString latin = QStringLiteral("ISO-8859-1"), utf8 = QStringLiteral("UTF-8");
    const QString none = QStringLiteral("none");
    auto row = [&](const char *name, const QString &bytes, bool insert, bool text, const QString &encoding,
                   qint64 cursor, qint64 selectTo, const char *keys, const char *bytesAfter, qint64 cursorAfter,
                   const QString &selection, const char *brackets) {
        // The keys are read as UTF-8 because some rows type é, € or ü-like letters directly; the
        // expected bytes and brackets are plain ASCII.
        QTest::newRow(name) << bytes << insert << text << encoding << cursor << selectTo << QString::fromUtf8(keys)
                            << QString::fromLatin1(bytesAfter) << cursorAfter << selection
                            << QString::fromLatin1(brackets);
    };
    auto sel = [](qint64 a, qint64 b) { return QStringLiteral("%1..%2").arg(a).arg(b); };

    // Moves, overwrite mode (16 bytes per line).
    row("Left", forty, false, false, latin, 5, -1, "<Left>", "", 4, sel(4, 4), "");
    // Nothing lies before byte 0, so the selection stays on it.
    row("Left at 0", forty, false, false, latin, 0, -1, "<Left>", "", 0, sel(0, 0), "");
    row("Right", forty, false, false, latin, 5, -1, "<Right>", "", 6, sel(6, 6), "");
    row("Right at the last byte", forty, false, false, latin, 39, -1, "<Right>", "", 39, sel(39, 39), "");
    row("Up", forty, false, false, latin, 20, -1, "<Up>", "", 4, sel(4, 4), "");
    row("Down", forty, false, false, latin, 5, -1, "<Down>", "", 21, sel(21, 21), "");
    // Byte 37 is column 5 of the last line. One line further would be 53, so the cursor stops at
    // the last byte, 39.
    row("Down on the last line", forty, false, false, latin, 37, -1, "<Down>", "", 39, sel(39, 39), "");
    // The cursor position stays at 5 while the selection grows around it, which is why cursorAfter
    // and the moving end differ in the Shift rows.
    row("Shift+Left", forty, false, false, latin, 5, -1, "<S-Left>", "", 5, sel(4, 5), "");
    row("Shift+Right", forty, false, false, latin, 5, -1, "<S-Right>", "", 5, sel(5, 6), "");
    row("Shift+Up", forty, false, false, latin, 20, -1, "<S-Up>", "", 20, sel(4, 20), "");
    row("Shift+Down", forty, false, false, latin, 5, -1, "<S-Down>", "", 5, sel(5, 21), "");
    row("Ctrl+Shift+Left", forty, false, false, latin, 20, -1, "<CS-Left>", "", 20, sel(16, 20), "");
    row("Ctrl+Shift+Right", forty, false, false, latin, 20, -1, "<CS-Right>", "", 20, sel(20, 31), "");
    row("Ctrl+Shift+Right on the last line", forty, false, false, latin, 35, -1, "<CS-Right>", "", 35, sel(35, 39),
        "");
    row("Ctrl+Shift+Up", forty, false, false, latin, 20, -1, "<CS-Up>", "", 20, sel(0, 20), "");
    row("Ctrl+Shift+Down", forty, false, false, latin, 20, -1, "<CS-Down>", "", 20, sel(20, 39), "");
    row("Ctrl+arrows change nothing", forty, false, false, latin, 5, -1, "<C-Left><C-Right><C-Up><C-Down>", "", 5,
        sel(5, 5), "");
    row("Ctrl+A", forty, false, false, latin, 5, -1, "<C-A>", "", 5, sel(0, 39), "");
    // Home and End: the line's ends, with Ctrl the file's, with Shift
    // extending the selection as Ctrl+Shift+Left and Right do.
    row("Home", forty, false, false, latin, 20, -1, "<Home>", "", 16, sel(16, 16), "");
    row("End", forty, false, false, latin, 20, -1, "<End>", "", 31, sel(31, 31), "");
    row("End on the last line", forty, false, false, latin, 35, -1, "<End>", "", 39, sel(39, 39), "");
    // The selection 20..35 spans two lines. Home takes the line of its first byte and lands on 16,
    // not on 32.
    row("Home from a selection goes to its first line", forty, false, false, latin, 20, 35, "<Home>", "", 16,
        sel(16, 16), "");
    // End takes the line of the last selected byte: 20 lies in 16..31, so the result is 31, not
    // 15.
    row("End from a selection goes to its last line", forty, false, false, latin, 5, 20, "<End>", "", 31,
        sel(31, 31), "");
    row("Ctrl+Home", forty, false, false, latin, 20, -1, "<C-Home>", "", 0, sel(0, 0), "");
    row("Ctrl+End", forty, false, false, latin, 5, -1, "<C-End>", "", 39, sel(39, 39), "");
    row("Shift+Home", forty, false, false, latin, 20, -1, "<S-Home>", "", 20, sel(16, 20), "");
    row("Shift+End", forty, false, false, latin, 20, -1, "<S-End>", "", 20, sel(20, 31), "");
    row("Ctrl+Shift+Home", forty, false, false, latin, 20, -1, "<CS-Home>", "", 20, sel(0, 20), "");
    row("Ctrl+Shift+End", forty, false, false, latin, 20, -1, "<CS-End>", "", 20, sel(20, 39), "");
    // Overwrite mode has no place after the last byte, so both digits go into byte 2 and the
    // cursor is still there afterwards.
    row("Ctrl+End then two digits overwrite the last byte", "001122", false, false, latin, 0, -1, "<C-End>ab",
        "00 11 AB", 2, sel(2, 2), "4@2+1 4@2+1");
    // These keys do carry text, an escape and a carriage return, and the row runs in the text
    // column, where text is normally taken.
    row("Escape and Return type nothing", forty, false, true, latin, 5, -1, "<Esc><Ret>", "", 5, sel(5, 5), "");

    // Moves, insert mode: the caret between bytes.
    row("insert Left", forty, true, false, latin, 5, -1, "<Left>", "", 4, none, "");
    // The first Right goes from 39 to 40, the gap after the last byte, and the second has nowhere
    // further to go.
    row("insert Right to the end", forty, true, false, latin, 39, -1, "<Right><Right>", "", 40, none, "");
    row("insert Down to the end", forty, true, false, latin, 30, -1, "<Down>", "", 40, none, "");
    row("insert Home", forty, true, false, latin, 20, -1, "<Home>", "", 16, none, "");
    // End stops at 31, in front of the line's last byte, because gap 32 already belongs to the
    // next line.
    row("insert End", forty, true, false, latin, 20, -1, "<End>", "", 31, none, "");
    row("insert End on the last line is the end of the file", forty, true, false, latin, 35, -1, "<End>", "", 40,
        none, "");
    row("insert Ctrl+Home", forty, true, false, latin, 35, -1, "<C-Home>", "", 0, none, "");
    row("insert Ctrl+End", forty, true, false, latin, 5, -1, "<C-End>", "", 40, none, "");
    // Both digits are edits at position 3 with length 0. The second completes the byte the first
    // one appended, and the caret then moves behind it.
    row("insert Ctrl+End then two digits append a byte", "001122", true, false, latin, 0, -1, "<C-End>ab",
        "00 11 22 AB", 4, none, "3@3+0 3@3+0");
    row("empty file Home and End", "", true, false, latin, 0, -1, "<End><C-End><Home><C-Home>", "", 0, none, "");
    // The steps select 4..4, then 3..4, and the step right shrinks that to one byte, which insert
    // mode drops with the caret at 4.
    row("insert Shift+Left twice and Shift+Right", forty, true, false, latin, 5, -1, "<S-Left><S-Left><S-Right>",
        "", 4, none, "");
    // Delete follows to show that no selection was left behind: with one, a byte would be gone and
    // a bracket recorded.
    row("insert Shift+Right at the end selects nothing", forty, true, false, latin, 40, -1, "<S-Right><Del>", "",
        40, none, "");

    // Nibbles, insert mode: one bracket (kind 3) per digit.
    row("insert two digits", "001122", true, false, latin, 2, -1, "4f", "00 11 4F 22", 3, none, "3@2+0 3@2+0");
    // A single digit already inserts a byte, 04, with the digit in its low half. The caret stays
    // at 2, since a second digit would still go into that byte.
    row("insert one digit", "001122", true, false, latin, 2, -1, "4", "00 11 04 22", 2, none, "3@2+0");
    // Four digits make two bytes: the first pair is edited at 3, then the caret moves on and the
    // second pair is edited at 4.
    row("insert past the end", "001122", true, false, latin, 3, -1, "abcd", "00 11 22 AB CD", 5, none,
        "3@3+0 3@3+0 3@4+0 3@4+0");
    row("insert into an empty file", "", true, false, latin, 0, -1, "ab", "AB", 1, none, "3@0+0 3@0+0");
    // Moving the caret ends the pending byte. The f does not complete 04 to 4F but inserts a new
    // byte 0F at position 1.
    row("insert a digit, move, a digit", "001122", true, false, latin, 2, -1, "4<Left>f", "00 0F 11 04 22", 1,
        none, "3@2+0 3@1+0");
    row("overwrite a digit, move, a digit", "001122", false, false, latin, 2, -1, "4<Left>f", "00 0F 04", 1,
        sel(1, 1), "4@2+1 4@1+1");
    // Ctrl+K turns the overwrite start of this row into insert mode, so the 4 adds a byte and the
    // bracket is kind 3, not 4.
    row("Ctrl+K then insert", "001122", false, false, latin, 1, -1, "<C-K><Right>4", "00 11 04 22", 2, none,
        "3@2+0");

    // Nibbles, overwrite mode: kind 4 over the selection.
    row("overwrite first digit pending", "001122", false, false, latin, 1, -1, "a", "00 0A 22", 1, sel(1, 1),
        "4@1+1");
    // The first digit leaves the cursor on the byte and the second moves it on, so both brackets
    // name position 1.
    row("overwrite two digits", "001122", false, false, latin, 1, -1, "ab", "00 AB 22", 2, sel(2, 2), "4@1+1 4@1+1");
    // After AB the cursor cannot move past the last byte, so CD starts over on the same byte and
    // replaces it.
    row("overwrite at the last byte", "001122", false, false, latin, 2, -1, "abcd", "00 11 CD", 2, sel(2, 2),
        "4@2+1 4@2+1 4@2+1 4@2+1");
    // The first digit has no byte to replace, hence length 0, and creates one; the second edits
    // that byte, hence length 1.
    row("overwrite into an empty file", "", false, false, latin, 0, -1, "ab", "AB", 0, sel(0, 0), "4@0+0 4@0+1");
    // One digit replaces the whole selection of three bytes by the single byte 05, so the file
    // shrinks from five bytes to three.
    row("overwrite a selection of three", "0011223344", false, false, latin, 1, 3, "5", "00 05 44", 1, sel(1, 1),
        "4@1+3");
    // Both digits arrive in one key event and must still be handled one after the other, as the
    // two brackets show.
    row("key compression keeps both digits", "001122", false, false, latin, 0, -1, "{ab}", "AB 11 22", 1,
        sel(1, 1), "4@0+1 4@0+1");
    row("a non-hex character in the hex column", "001122", false, false, latin, 1, -1, "x", "", 1, sel(1, 1), "");

    // Alt and Meta make a key a command: no byte changes, whatever its text.
    const char *commands = "<A-f><A-a><A-k><A-1><AS-B><M-e><M-7><AM-c><A-x><A-space>";
    // Several of these keys carry hex digits as their text, so a view that went by the text alone
    // would change byte 1 here.
    row("Alt and Meta type nothing in the hex column", "001122", false, false, latin, 1, -1, commands, "", 1, sel(1, 1),
        "");
    row("Alt and Meta type nothing in the hex column, insert mode", "001122", true, false, latin, 1, -1, commands, "",
        1, none, "");
    row("Alt and Meta type nothing in the text column", "001122", false, true, latin, 1, -1, commands, "", 1, sel(1, 1),
        "");
    row("Alt and Meta type nothing in the text column, insert mode", "001122", true, true, utf8, 1, -1, commands, "", 1,
        none, "");
    // The Alt key in between neither types nor ends the pending byte: 0A is still completed to AB.
    row("Alt between two digits leaves the first pending", "001122", false, false, latin, 1, -1, "a<A-f>b", "00 AB 22",
        2, sel(2, 2), "4@1+1 4@1+1");
    // AltGr's characters are the layout's: they type.
    row("AltGr euro in the text column", "001122", false, true, utf8, 1, -1, "<G-euro>", "00 E2 82 AC 22", 4, sel(4, 4),
        "4@1+1");
    // The at sign arrives with the group-switch modifier and the brace with none; both must type,
    // as bytes 40 and 7B.
    row("AltGr at sign and brace in the text column", "001122", true, true, latin, 1, -1, "<G-at><G-brace>",
        "00 40 7B 11 22", 3, none, "3@1+0 3@2+0");
    row("AltGr at sign in the hex column is no digit", "001122", false, false, latin, 1, -1, "<G-at>", "", 1, sel(1, 1),
        "");

    // Text column.
    row("Tab to the text column and type", "001122", false, false, latin, 0, -1, "<Tab>Hi", "48 69 22", 2,
        sel(2, 2), "4@0+1 4@1+1");
    row("Shift+Tab switches the column too", "001122", false, false, latin, 0, -1, "<S-Tab>A", "41 11 22", 1,
        sel(1, 1), "4@0+1");
    // In the hex column 7 is a digit and gives 07 with the cursor staying for a second one; in the
    // text column it would have been the character 37.
    row("Tab twice is the hex column again", "001122", false, false, latin, 0, -1, "<Tab><C-Tab>7", "07 11 22", 0,
        sel(0, 0), "4@0+1");
    row("Latin-1 letter", "001122", false, true, latin, 1, -1, "é", "00 E9 22", 2, sel(2, 2), "4@1+1");
    // The encoding has no byte for €, so the expected result is no change, no bracket and an
    // unmoved cursor.
    row("outside Latin-1 beeps", "001122", false, true, latin, 1, -1, "€", "", 1, sel(1, 1), "");
    // The bracket's length is what is replaced, one byte, not the two bytes written. The cursor
    // ends behind both, at 3.
    row("UTF-8 letter makes the file longer", "001122", false, true, utf8, 1, -1, "é", "00 C3 A9 22", 3,
        sel(3, 3), "4@1+1");
    // One character is one edit even when it takes three bytes, and the caret moves over all of
    // them, from 1 to 4.
    row("UTF-8 euro in insert mode", "001122", true, true, utf8, 1, -1, "€", "00 E2 82 AC 11 22", 4, none,
        "3@1+0");
    row("text at the last byte", "001122", false, true, latin, 2, -1, "xy", "00 11 79", 2, sel(2, 2),
        "4@2+1 4@2+1");
    // Overwrite mode keeps the cursor on the last byte: the second letter
    // replaces the first.
    row("text into an empty file", "", false, true, latin, 0, -1, "ok", "6B", 0, sel(0, 0), "4@0+0 4@0+1");

    // Backspace and Delete (kind 8).
    row("overwrite Delete", "0011223344", false, false, latin, 2, -1, "<Del>", "00 11 33 44", 1, sel(1, 1),
        "8@2+1");
    // In overwrite mode Backspace acts on the selected byte just as Delete does, not on the byte
    // before it.
    row("overwrite Backspace", "0011223344", false, false, latin, 2, -1, "<BS>", "00 11 33 44", 1, sel(1, 1),
        "8@2+1");
    // With no byte before the removed one, the cursor stays at 0 instead of stepping back.
    row("overwrite Backspace at byte 0", "0011223344", false, false, latin, 0, -1, "<BS>", "11 22 33 44", 0,
        sel(0, 0), "8@0+1");
    // After a range the cursor stays at the range's first position, unlike the single-byte rows
    // above, where it steps back by one.
    row("overwrite Delete of a range", "0011223344", false, false, latin, 1, 3, "<Del>", "00 44", 1, sel(1, 1),
        "8@1+3");
    row("overwrite Delete of the last byte", "001122", false, false, latin, 2, -1, "<Del><Del>", "00", 0,
        sel(0, 0), "8@2+1 8@1+1");
    // Between bytes the two keys differ: Backspace removes byte 1 and the caret follows to 1,
    // while Delete in the next row removes byte 2 and the caret stays.
    row("insert Backspace", "0011223344", true, false, latin, 2, -1, "<BS>", "00 22 33 44", 1, none, "8@1+1");
    row("insert Delete", "0011223344", true, false, latin, 2, -1, "<Del>", "00 11 33 44", 2, none, "8@2+1");
    // At the file's edges the expected bracket list is empty, so a bracket around an edit of no
    // bytes would fail the row as well.
    row("insert Backspace at 0", "0011", true, false, latin, 0, -1, "<BS>", "", 0, none, "");
    row("insert Delete at the end", "0011", true, false, latin, 2, -1, "<Del>", "", 2, none, "");
    row("empty file Backspace and Delete", "", true, false, latin, 0, -1, "<BS><Del>", "", 0, none, "");
}

// Runs one row in a fresh widget: sets up the state, records brackets while the keys are played,
// then compares bytes, cursor, selection, brackets, failure count and file size.
void HexKeys::keyTable()
{
    QFETCH(QString, bytes);
    QFETCH(bool, insert);
    QFETCH(bool, textColumn);
    QFETCH(QString, encoding);
    QFETCH(qint64, cursor);
    QFETCH(qint64, selectTo);
    QFETCH(QString, keys);
    QFETCH(QString, bytesAfter);
    QFETCH(qint64, cursorAfter);
    QFETCH(QString, selectionAfter);
    QFETCH(QString, brackets);

    QorHexEditor view;
    view.setBytesPerLine(16);
    view.resize(900, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QByteArray initial = FromHex(bytes);
    // Declared after the view it is given, so it is destroyed before the view.
    ViewFixture fixture(std::vector<uint8_t>(initial.begin(), initial.end()), &view);
    view.setEncoding(encoding);
    HexEditorCoreQT *core = view.hexEditorCore();
    SelectionManagerQT *manager = view.selectionManager();
    // The mode comes before the cursor, because a caret at the end, such as 3 in a file of 3
    // bytes, is allowed in insert mode only and would otherwise be pulled back to 2.
    if (insert)
        core->toggleInsertMode();
    manager->setCursorPosition(cursor);
    // Rows that give selectTo are overwrite rows, where a file with bytes has a current selection
    // to change; an insert row would have none here.
    if (selectTo >= 0)
        manager->currentSelection()->set(cursor, selectTo, false, true);
    if (textColumn)
        core->switchColumn();
    QStringList recorded;
    // Registered after the setup so that the list holds nothing but edits caused by the row's
    // keys. The same function and context are given again to remove it.
    ByteArrayAddChangeCallback(fixture.array, RecordBracket, &recorded);
    g_failures = 0;

    Play(&view, keys);

    ByteArrayRemoveChangeCallback(fixture.array, RecordBracket, &recorded);
    QCOMPARE(ToHex(fixture.bytes()), bytesAfter.isEmpty() ? ToHex(FromHex(bytes)) : bytesAfter);
    QCOMPARE(manager->cursorPosition(), cursorAfter);
    const Selection *s = manager->currentSelection();
    QCOMPARE(s ? QStringLiteral("%1..%2").arg(s->start()).arg(s->end()) : QStringLiteral("none"), selectionAfter);
    QCOMPARE(recorded.join(QLatin1Char(' ')), brackets);
    QCOMPARE(g_failures, 0);
    // The manager keeps its own file size, which must have followed the insertions and deletions.
    QVERIFY(manager->fileSize() == static_cast<int64_t>(fixture.bytes().size()));
}

// The keys that move the cursor elsewhere scroll here instead, and at the end a run of editing
// keys must leave bytes, cursor, selection and mode as they were.
void HexKeys::readOnlyViewOnlyScrolls()
{
    QorHexEditor view;
    view.setBytesPerLine(16);
    view.resize(600, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    ViewFixture fixture(std::vector<uint8_t>(16 * 100, 0x55), &view);
    view.setReadOnly();
    view.selectionManager()->setCursorPosition(3);
    const QString before = ToHex(fixture.bytes());
    Play(&view, QStringLiteral("<Down><Down>"));
    // The product is cut to an integer after the multiplication; twice a truncated line height
    // could differ when the height is fractional.
    QCOMPARE(view.hexEditorCore()->scrollY(), qint64(2 * view.hexEditorCore()->lineHeight()));
    Play(&view, QStringLiteral("<Up>"));
    QCOMPARE(view.hexEditorCore()->scrollY(), qint64(view.hexEditorCore()->lineHeight()));
    Play(&view, QStringLiteral("<PgDn>"));
    QVERIFY(view.hexEditorCore()->scrollY() > qint64(view.hexEditorCore()->lineHeight()));
    // Home and End scroll to the first and the last line.
    HexEditorCoreQT *core = view.hexEditorCore();
    Play(&view, QStringLiteral("<C-End>"));
    // The furthest scroll position puts the last line at the bottom of the view, so it is the
    // total height less the visible height.
    QCOMPARE(core->scrollY(), qint64(static_cast<double>(core->totalHeight()) - core->visibleHeight()));
    Play(&view, QStringLiteral("<Home>"));
    QCOMPARE(core->scrollY(), qint64(0));
    Play(&view, QStringLiteral("<End>"));
    QVERIFY(core->scrollY() > 0);
    Play(&view, QStringLiteral("<BS><Del><Left><Right><Tab>ab{cd}<C-A><C-K>"));
    QCOMPARE(ToHex(fixture.bytes()), before);
    QCOMPARE(view.selectionManager()->cursorPosition(), qint64(3));
    // Ctrl+A was among the keys and would have made this 1600; likewise Ctrl+K would have turned
    // on insert mode, which the next check rules out.
    QCOMPARE(view.selectionManager()->totalSelectedLength(), qint64(1));
    QVERIFY(!view.selectionManager()->isInsertMode());
}

void HexKeys::pageKeysScrollOnly()
{
    QorHexEditor view;
    view.setBytesPerLine(16);
    view.resize(600, 170);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    ViewFixture fixture(std::vector<uint8_t>(16 * 100, 0x55), &view);
    view.selectionManager()->setCursorPosition(3);
    const double line = view.hexEditorCore()->lineHeight();
    Play(&view, QStringLiteral("<PgDn>"));
    // A page is the widget's height of 170 less one line, so a line of the old page stays in
    // sight. The scroll position is whole, hence the cast.
    QCOMPARE(view.hexEditorCore()->scrollY(), qint64(170 - line));
    // One page down and one up must cancel out exactly, with no rounding left over.
    Play(&view, QStringLiteral("<PgDn><PgUp>"));
    QCOMPARE(view.hexEditorCore()->scrollY(), qint64(170 - line));
    QCOMPARE(view.selectionManager()->cursorPosition(), qint64(3));
}

void HexKeys::inputMethodComposesInTheTextColumn()
{
    QorHexEditor view;
    view.setBytesPerLine(16);
    view.resize(900, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    ViewFixture fixture({0x00, 0x11, 0x22}, &view);
    view.setEncoding(QStringLiteral("UTF-8"));
    HexEditorCoreQT *core = view.hexEditorCore();
    core->toggleInsertMode();
    // Set after the switch to insert mode, so 1 is a gap between bytes and the composed text goes
    // in front of byte 11 without replacing it.
    view.selectionManager()->setCursorPosition(1);
    core->switchColumn();
    // Sends one step of a composition: preedit is text still being composed, commit the text that
    // ends it. Without a commit string the event leaves the composition open.
    auto compose = [&](const QString &preedit, const QString &commit) {
        QInputMethodEvent event(preedit, {});
        if (!commit.isEmpty())
            event.setCommitString(commit);
        QApplication::sendEvent(&view, &event);
    };
    // Each step of the composition replaces the previous one, all its bytes.
    compose(QStringLiteral("€"), QString());
    QCOMPARE(ToHex(fixture.bytes()), QStringLiteral("00 E2 82 AC 11 22"));
    QVERIFY(core->isComposing());
    // The three bytes of € have to go before the two of é come in; removing just one byte, or two,
    // would leave parts of the old character behind.
    compose(QStringLiteral("é"), QString());
    QCOMPARE(ToHex(fixture.bytes()), QStringLiteral("00 C3 A9 11 22"));
    compose(QString(), QStringLiteral("ü"));
    QCOMPARE(ToHex(fixture.bytes()), QStringLiteral("00 C3 BC 11 22"));
    QVERIFY(!core->isComposing());
    // The caret ends behind the two committed bytes, 1 + 2 = 3, so the replaced steps have not
    // added to it.
    QCOMPARE(view.selectionManager()->cursorPosition(), qint64(3));
    QCOMPARE(view.selectionManager()->selectionCount(), 0);
    // Outside the text column composition is refused.
    core->switchColumn();
    compose(QStringLiteral("é"), QString());
    QCOMPARE(ToHex(fixture.bytes()), QStringLiteral("00 C3 BC 11 22"));
}

} // namespace

HEXVIEW_TEST_MAIN(HexKeys)
#include "tst_hexkeys.moc"
