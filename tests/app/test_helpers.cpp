// The window-side conversions (hexadecimal, binary, numbers, code pages), the
// core-string bridge, the file-name field, the fitting of a window's frame
// into a screen's area, and the progress dialog of work that waits.
#include "AppTestSupport.h"

#include "Helpers/FileLineEdit.h"
#include "Helpers/HexStrConverter.h"
#include "Helpers/ProgressWork.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/ScreenFit.h"
#include "Helpers/SignalBlocker.h"
#include "Helpers/StringFactoryQT.h"

#include <QApplication>
#include <QDebug>
#include <QMimeData>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

#include <atomic>

// QTest::addColumn and QFETCH need a type the meta-type system knows; plausibleFrames_data has two
// columns of QMargins.
Q_DECLARE_METATYPE(QMargins)

class HelpersTest : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs the private slots in the order of their declaration. A slot whose name ends in
    // _data is not a test itself: it fills the table for the slot of the same name without the
    // ending, so the two must be renamed together.
    void hexToBytes_data();
    void hexToBytes();
    void binaryConversions_data();
    void binaryConversions();
    void bytesToHex();
    void isHexString_data();
    void isHexString();
    void numbers_data();
    void numbers();
    void numbersAgainstPython();
    void swapBytesRejectsOddWidths();
    void codePageTextAgainstIconv();
    void coreStringRoundTrip();
    void signalBlockerRestores();
    void fileLineEditColoursOnlyWithFocus();
    void fileLineEditDrops();
    void fitFrameIntoProperties();
    void plausibleFrames_data();
    void plausibleFrames();
    void progressDialogOffersCancelWhileWaiting_data();
    void progressDialogOffersCancelWhileWaiting();
};

void HelpersTest::hexToBytes_data()
{
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QByteArray>("bytes");
    // Pairing from the right gives BC and leaves a lone A, which becomes 0A. hexToText, tested
    // further down, treats a lone digit the other way, as a high nibble.
    QTest::newRow("odd digit count pairs from the right") << "ABC" << QByteArray("\x0A\xBC", 2);
    QTest::newRow("blanks and other characters are skipped") << "A B-C" << QByteArray("\x0A\xBC", 2);
    // The explicit length keeps the zero byte; without it the expected array would end after FF.
    QTest::newRow("lower case") << "ff00" << QByteArray("\xFF\x00", 2);
    QTest::newRow("single digit") << "7" << QByteArray("\x07", 1);
    QTest::newRow("empty") << "" << QByteArray();
    // The literal is split because a hex escape takes every hex digit that follows, so the 1 would
    // become part of it. The three bytes are one character, U+FF21, a wide letter A: it must be
    // skipped, leaving the single digit 1 and so the byte 01.
    QTest::newRow("characters above 255 are no digits") << QString::fromUtf8("\xEF\xBC\xA1" "1") << QByteArray("\x01", 1);
}

void HelpersTest::hexToBytes()
{
    QFETCH(QString, hex);
    QFETCH(QByteArray, bytes);
    QCOMPARE(HexStrConverter::hexToBytes(hex), bytes);
}

void HelpersTest::binaryConversions_data()
{
    QTest::addColumn<QString>("binary");
    QTest::addColumn<QString>("hex");
    // Nine digits are one more than a byte, so the first 1 fills a byte of its own: 01, then ff.
    // The hexadecimal digits are lower case here, while bytesToHex gives upper case, and the
    // comparison is exact.
    QTest::newRow("nine ones with a blank") << "1 11111111" << "01ff";
    QTest::newRow("partial byte") << "101" << "05";
    QTest::newRow("two bytes") << "0000000100000010" << "0102";
    QTest::newRow("nothing") << "" << "";
}

void HelpersTest::binaryConversions()
{
    QFETCH(QString, binary);
    QFETCH(QString, hex);
    QCOMPARE(HexStrConverter::binaryToHex(binary), hex);
    // Back to binary gives eight digits per byte.
    QString digits = binary;
    digits.remove(QLatin1Char(' '));
    const QString eight = HexStrConverter::hexToBinary(hex);
    QCOMPARE(eight.size(), HexStrConverter::hexToBytes(hex).size() * 8);
    // Only the end can match, since a partial byte comes back with leading zeros: 101 gives 05,
    // and 05 gives 00000101.
    QVERIFY(eight.endsWith(digits));
}

void HelpersTest::bytesToHex()
{
    const unsigned char bytes[] = {0x00, 0xFF, 0x1a};
    // The count is in bytes and may stop short of the array: two of the three are read. The blank
    // stands between the pairs only, with none after the last.
    QCOMPARE(HexStrConverter::bytesToHex(bytes, 2, true), QStringLiteral("00 FF"));
    QCOMPARE(HexStrConverter::bytesToHex(bytes, 3, false), QStringLiteral("00FF1A"));
    QCOMPARE(HexStrConverter::bytesToHex(bytes, 0, true), QString());
}

void HelpersTest::isHexString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hex");
    QTest::newRow("empty") << "" << true;
    // The check is stricter than hexToBytes, which skips characters that are no digits: here the x
    // makes the whole text fail, while blanks and tabs are let through.
    QTest::newRow("prefix x") << "0x10" << false;
    QTest::newRow("blanks and tabs") << "de ad\tBE EF" << true;
    QTest::newRow("g") << "0g" << false;
}

void HelpersTest::isHexString()
{
    QFETCH(QString, text);
    QFETCH(bool, hex);
    QCOMPARE(HexStrConverter::isHexString(text), hex);
}

void HelpersTest::numbers_data()
{
    QTest::addColumn<QString>("decimal");
    QTest::addColumn<int>("bits");
    QTest::addColumn<bool>("isSigned");
    QTest::addColumn<bool>("bigEndian");
    QTest::addColumn<QString>("hex");
    QTest::newRow("-1 in 8 bits") << "-1" << 8 << true << true << "FF";
    QTest::newRow("-1 in 16 bits") << "-1" << 16 << true << true << "FFFF";
    QTest::newRow("1 little-endian 32") << "1" << 32 << false << false << "01000000";
    // This value is 2^64 - 1, beyond the signed 64-bit range, so the conversion must not pass
    // through a signed number on the way.
    QTest::newRow("max unsigned 64") << "18446744073709551615" << 64 << false << true << "FFFFFFFFFFFFFFFF";
    QTest::newRow("min signed 64") << "-9223372036854775808" << 64 << true << true << "8000000000000000";
    // 258 is 0x0102, and the low byte comes first: 02, then 01.
    QTest::newRow("258 little-endian 16") << "258" << 16 << false << false << "0201";
}

void HelpersTest::numbers()
{
    QFETCH(QString, decimal);
    QFETCH(int, bits);
    QFETCH(bool, isSigned);
    QFETCH(bool, bigEndian);
    QFETCH(QString, hex);
    NumberFormat format;
    format.bits = bits;
    format.isSigned = isSigned;
    format.bigEndian = bigEndian;
    // Each row is checked in both directions, so its decimal text must be in the very form
    // hexToNumber writes, and its hexadecimal digits in upper case.
    QCOMPARE(HexStrConverter::numberToHex(decimal, format), hex);
    QCOMPARE(HexStrConverter::hexToNumber(hex, format), decimal);
}

// Every width, sign and byte order against python's struct on a few values.
void HelpersTest::numbersAgainstPython()
{
    // A lower-case struct code is signed, its upper-case form unsigned. Giving the byte order
    // explicitly also fixes the standard sizes, so q is 8 bytes everywhere. Python's // rounds
    // down: for signed 8 bits the values are -128, 127, 0, 1, -43 and 18. Four widths, two signs,
    // six values and two orders make 96 lines.
    const QString script = QStringLiteral(
        "import struct\n"
        "for bits,code in ((8,'b'),(16,'h'),(32,'i'),(64,'q')):\n"
        "  for signed in (0,1):\n"
        "    c = code if signed else code.upper()\n"
        "    lo = -(1<<(bits-1)) if signed else 0\n"
        "    hi = (1<<(bits-1))-1 if signed else (1<<bits)-1\n"
        "    for v in (lo, hi, 0, 1, lo//3, hi//7):\n"
        "      for order in '<>':\n"
        "        print(bits, signed, 1 if order=='>' else 0, v, struct.pack(order+c, v).hex().upper())\n");
    QProcess python;
    python.start(QStringLiteral(TRELLAN_TEST_PYTHON), {QStringLiteral("-c"), script});
    QVERIFY(python.waitForFinished(30000));
    const QStringList lines = QString::fromLatin1(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Guards against a script that failed early: with no output the loop below would compare
    // nothing and the test would pass.
    QVERIFY(lines.size() > 80);
    for (const QString &line : lines) {
        // The fields are bits, signed, big-endian, value and bytes, for example "16 1 0 -32768
        // 0080".
        const QStringList f = line.split(' ');
        NumberFormat format;
        format.bits = f[0].toInt();
        format.isSigned = f[1] == QLatin1String("1");
        format.bigEndian = f[2] == QLatin1String("1");
        QCOMPARE(HexStrConverter::numberToHex(f[3], format), f[4]);
        QCOMPARE(HexStrConverter::hexToNumber(f[4], format), f[3]);
    }
}

void HelpersTest::swapBytesRejectsOddWidths()
{
    // Only the two low bytes take part at a width of 16: 12 34 becomes 34 12.
    QCOMPARE(HexStrConverter::swapBytes(0x1234, 16), quint64(0x3412));
    QCOMPARE(HexStrConverter::swap64(0x0102030405060708ull), quint64(0x0807060504030201ull));
    QVERIFY_EXCEPTION_THROWN(HexStrConverter::swapBytes(1, 24), std::runtime_error);
}

void HelpersTest::codePageTextAgainstIconv()
{
    // The euro sign tells the encodings apart: it is 20AC in UTF-16BE, A4 in ISO-8859-15 and 80 in
    // windows-1252.
    const QString text = QString::fromUtf8("Grüße €");
    for (const char *encoding : {"UTF-16BE", "ISO-8859-15", "windows-1252"}) {
        QProcess iconv;
        iconv.start(QStringLiteral("iconv"), {QStringLiteral("-f"), QStringLiteral("UTF-8"), QStringLiteral("-t"),
                                              QLatin1String(encoding)});
        iconv.write(text.toUtf8());
        // iconv reads its input to the end, so without closing the channel it would not exit and
        // the wait below would time out.
        iconv.closeWriteChannel();
        QVERIFY(iconv.waitForFinished(10000));
        const QString expected = QString::fromLatin1(iconv.readAllStandardOutput().toHex().toUpper());
        QCOMPARE(HexStrConverter::textToHex(text, QLatin1String(encoding)), expected);
        QCOMPARE(HexStrConverter::hexToText(expected, QLatin1String(encoding), false), text);
    }
    // An odd digit is a high nibble: "ABC" decodes the bytes AB C0.
    QCOMPARE(HexStrConverter::hexToText(QStringLiteral("41 4"), QStringLiteral("ISO-8859-1"), false),
             QStringLiteral("A@"));
    QCOMPARE(HexStrConverter::hexToText(QString(), QStringLiteral("ISO-8859-1"), false), QString());
    // Replace turns controls into blanks.
    QCOMPARE(HexStrConverter::hexToText(QStringLiteral("410142"), QStringLiteral("ISO-8859-1"), true),
             QStringLiteral("A B"));
    StringFactoryQT factory;
    QVERIFY(factory.availableEncodings().contains(QStringLiteral("ISO-8859-15")));
}

void HelpersTest::coreStringRoundTrip()
{
    // The characters take one, two, three and four bytes in UTF-8, and the last is a surrogate
    // pair in a QString.
    const QString text = QString::fromUtf8("Pfad/ä€𝄞");
    QOstrixString holder(text);
    HSTRING first = holder.coreString();
    QVERIFY(first);
    QCOMPARE(QString::fromUtf8(StringGetUTF8String(first)), text);
    HSTRING second = holder.coreString(); // the first is released
    QVERIFY(second);
    QCOMPARE(QOstrixString(second).text(), text);
    // The cast selects the constructor that takes a core string; a null one reads as empty text.
    QCOMPARE(QOstrixString(static_cast<HSTRING>(nullptr)).text(), QString());
    HSTRING made = QOstrixString::createCoreString(text);
    QCOMPARE(QString(QOstrixString(made)), text);
    // A string from createCoreString belongs to the caller, unlike the one coreString returns,
    // which the holder releases. The temporary object above must therefore not free it, or this
    // call would destroy it a second time.
    QCOMPARE(StringDestroy(made), 0);
}

void HelpersTest::signalBlockerRestores()
{
    QObject object;
    {
        SignalBlocker outer(&object);
        QVERIFY(object.signalsBlocked());
        {
            SignalBlocker inner(&object);
        }
        // The inner blocker has to put back the state it found, which was blocked, and not simply
        // unblock the object.
        QVERIFY(object.signalsBlocked());
    }
    QVERIFY(!object.signalsBlocked());
}

void HelpersTest::fileLineEditColoursOnlyWithFocus()
{
    const QString existing = TestEnvironment::path(QStringLiteral("exists.bin"));
    writeFile(existing, "x");
    QWidget window;
    auto *other = new QLineEdit(&window);
    auto *field = new FileLineEdit(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The other field takes the focus first, so that the missing name is set while the tested
    // field has none and must stay uncoloured.
    other->setFocus();
    field->setText(TestEnvironment::path(QStringLiteral("missing")));
    QCOMPARE(field->styleSheet(), QStringLiteral("QLineEdit { }"));
    field->setFocus();
    // The focus may arrive only after some events. Gaining it must colour the text that was set
    // before, without any new edit.
    QTRY_VERIFY(field->hasFocus());
    QVERIFY(field->styleSheet().contains(QStringLiteral("255, 102, 102")));
    QTest::keyClicks(field, QString()); // nothing typed: still red
    field->setText(existing);
    QVERIFY(field->styleSheet().contains(QStringLiteral("102, 255, 102")));
    field->setText(TestEnvironment::root()); // a folder is no file
    QVERIFY(field->styleSheet().contains(QStringLiteral("255, 102, 102")));
    other->setFocus();
    QTRY_VERIFY(!field->hasFocus());
    QCOMPARE(field->styleSheet(), QStringLiteral("QLineEdit { }"));
}

void HelpersTest::fileLineEditDrops()
{
    const QString first = TestEnvironment::path(QStringLiteral("first.bin"));
    const QString second = TestEnvironment::path(QStringLiteral("second.bin"));
    writeFile(first, "1");
    writeFile(second, "2");
    FileLineEdit field;
    field.setText(QStringLiteral("before"));
    // Sends the two events of a drop straight to the field. The mime data has to outlive both,
    // since the events hold only a pointer to it. The enter event must be accepted even for a
    // folder; what was dropped is judged only at the drop itself.
    auto drop = [&field](const QList<QUrl> &urls) {
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&field, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent dropEvent(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&field, &dropEvent);
    };
    drop({QUrl::fromLocalFile(TestEnvironment::root())});
    QCOMPARE(field.text(), QStringLiteral("before"));
    // Of several files the first is taken, and it replaces the old text.
    drop({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)});
    QCOMPARE(field.text(), first);
}

// Random frames, areas and smallest sizes: the fitted frame is as large as
// the frame where the area has room (never smaller than the smallest), lies
// in the area when it is no larger, else starts at the area's corner, and
// moves no further than it must: a frame inside stays as it is.
void HelpersTest::fitFrameIntoProperties()
{
    // The fixed seed gives the same cases in each run, so a failure can be repeated.
    QRandomGenerator random(20240611);
    // Both ends are included: bounded(n) gives 0 to n - 1, hence the + 1.
    const auto between = [&random](int low, int high) { return low + int(random.bounded(quint32(high - low + 1))); };
    for (int round = 0; round < 20000; ++round) {
        const QRect area(between(-2000, 2000), between(-2000, 2000), between(1, 3000), between(1, 3000));
        const QRect frame(between(-4000, 4000), between(-4000, 4000), between(1, 4000), between(1, 4000));
        const QSize smallest(between(0, 2000), between(0, 2000));
        const QRect fitted = fitFrameInto(frame, area, smallest);
        QString what;
        QDebug(&what) << "frame" << frame << "area" << area << "smallest" << smallest;
        // The order matters: the smallest size is applied last and wins over the area. A frame 500
        // wide in an area of 300 with a smallest width of 400 is cut to 300, then widened to 400.
        QVERIFY2(fitted.size() == frame.size().boundedTo(area.size()).expandedTo(smallest), qPrintable(what));
        // Checks one direction, so that x and y share the rule. With an area from 0 to 1000 and a
        // length of 200, a start of -50 must become 0, 900 must become 800, and 300 must stay.
        const auto axis = [&](int start, int length, int from, int room, int was) {
            if (length > room)
                return start == from;
            const bool inside = start >= from && start + length <= from + room;
            const bool nearest = was < from                   ? start == from
                                 : was + length > from + room ? start + length == from + room
                                                              : start == was;
            return inside && nearest;
        };
        QVERIFY2(axis(fitted.x(), fitted.width(), area.x(), area.width(), frame.x()), qPrintable(what));
        QVERIFY2(axis(fitted.y(), fitted.height(), area.y(), area.height(), frame.y()), qPrintable(what));
        if (area.contains(frame) && frame.width() >= smallest.width() && frame.height() >= smallest.height())
            QVERIFY2(fitted == frame, qPrintable(what));
    }
}

// The frames Qt reports as a window manager frames a window: the real one
// (a border, a title bar) is kept; those of a moment are none.  The last
// was seen under openbox on a busy machine, and a window fitted with it
// ended with its title bar above the screen.
void HelpersTest::plausibleFrames_data()
{
    QTest::addColumn<QMargins>("reported");
    QTest::addColumn<QMargins>("taken");
    QTest::newRow("a border and a title bar") << QMargins(1, 20, 1, 5) << QMargins(1, 20, 1, 5);
    QTest::newRow("a title bar alone") << QMargins(0, 24, 0, 0) << QMargins(0, 24, 0, 0);
    QTest::newRow("none") << QMargins() << QMargins();
    // Negative margins would make the frame smaller than the window it surrounds, so nothing of
    // the report is kept.
    QTest::newRow("a pixel around the whole window") << QMargins(0, 0, -704, -336) << QMargins();
    QTest::newRow("wider than any frame") << QMargins(1, 120, 1, 5) << QMargins();
    // The sizes are no larger than those of a real frame; what gives it away is that nothing lies
    // above or to the left. The title bar alone, with only a top margin, is kept.
    QTest::newRow("all below and right: the window at the frame's corner") << QMargins(0, 0, 2, 25) << QMargins();
}

void HelpersTest::plausibleFrames()
{
    QFETCH(QMargins, reported);
    QFETCH(QMargins, taken);
    QCOMPARE(plausibleFrame(reported), taken);
}

void HelpersTest::progressDialogOffersCancelWhileWaiting_data()
{
    QTest::addColumn<QString>("cancel");
    QTest::newRow("cancelled while waiting") << "while waiting";
    QTest::newRow("waiting ends, the work writes, then a late Cancel") << "after the first write";
    QTest::newRow("waiting ends, a Cancel before the first write") << "before the first write";
}

// Work that cannot stop once it has begun (no Cancel of its own) and waits
// for another program on the way: the dialog says that it waits and offers
// Cancel only meanwhile.  A Cancel while it waits reaches the work, and so
// does one that comes once the wait is over (the button still on its way
// out) but before the work's first write; one after that write neither
// reaches it nor lets go of the window.
void HelpersTest::progressDialogOffersCancelWhileWaiting()
{
    QFETCH(QString, cancel);
    const bool whileWaiting = cancel == QLatin1String("while waiting");
    const bool late = cancel == QLatin1String("after the first write");
    QWidget window;
    window.resize(400, 300);
    window.show();
    // The test moves the work from step to step, once it saw each state.
    std::atomic<int> step{0};
    // Called by the work, which must run outside the window's thread, or this loop would stop the
    // timer that advances the step; hence the atomic. The check for a Cancel ends the wait when
    // the step will not move on, as in the row that cancels while waiting.
    const auto until = [&step](int next, WorkProgress *progress) {
        while (step.load() < next && !progress->cancelled())
            QThread::usleep(500);
    };
    QStringList seen;
    bool shownAfterCancel = false;
    QTimer driver;
    driver.setInterval(5);
    connect(&driver, &QTimer::timeout, [&] {
        auto *dialog = window.findChild<QProgressDialog *>();
        // The steps start only once the dialog can be seen, so a delay before it appears does no
        // harm.
        if (!dialog || !dialog->isVisible())
            return;
        auto *button = dialog->findChild<QPushButton *>();
        const bool offered = button && button->isVisible();
        const QString state = dialog->labelText() + (offered ? QStringLiteral(" [Cancel]") : QString());
        // The timer fires every 5 ms, so a state is noted only when it differs from the last one.
        if (seen.isEmpty() || seen.last() != state)
            seen << state;
        if (step == 0 && !offered) {
            step = 1;
        } else if (step == 1 && offered) {
            if (whileWaiting)
                button->click();
            else
                step = 2;
        } else if (step == 3 && !offered) {
            // The button is hidden by now, so the signal is emitted directly, as a click still on
            // its way would do. Whether the dialog is still visible right afterwards tells if the
            // Cancel was taken.
            emit dialog->canceled();
            shownAfterCancel = dialog->isVisible();
            step = 4;
        }
    });
    driver.start();
    int result = -1;
    startUnderProgressDialog(
        &window, QStringLiteral("Writing"), QString(),
        [&](WorkProgress *progress) {
            until(1, progress);
            progress->waiting = true;
            until(2, progress);
            progress->waiting = false;
            if (progress->cancelled())
                return 1;
            // In the late row, begin() marks the first write before step 3 lets the driver cancel.
            // In the row without it, the Cancel comes first and the begin() at the end must fail.
            if (late && !progress->begin())
                return 3;
            step = 3;
            until(4, progress);
            return progress->begin() ? 0 : 1;
        },
        [&result](int done) { result = done; }, QStringLiteral("Waiting for another program"));
    // The result stays -1 until the work is done. The waiting macro keeps the event loop running,
    // which the driver and the dialog both need.
    QTRY_VERIFY_WITH_TIMEOUT(result >= 0, 60000);
    driver.stop();
    QCOMPARE(result, late ? 0 : 1);
    QCOMPARE(shownAfterCancel, late);
    QStringList expected{QStringLiteral("Writing"), QStringLiteral("Waiting for another program [Cancel]")};
    // A Cancel during the wait ends the work there, so the dialog does not return to its first
    // text.
    if (!whileWaiting)
        expected << QStringLiteral("Writing");
    QCOMPARE(seen, expected);
}

// The class with Q_OBJECT is declared in a source file, so the moc output must be included after
// it, or its meta-object would be missing when linking.
TRELLAN_APP_TEST_MAIN(HelpersTest)
#include "test_helpers.moc"
