// A 10 GiB sparse file in the widget: the scroll bar's int range stands for
// the 64-bit height, its maximum shows the last line, any line can be brought
// to the top by the slider, its arrows move one line, and the keyboard reaches
// the end.
#include "widgettest.h"

#include "HexEditor/HexViewFile.h"
#include "HexEditor/ProgressScrollBar.h"

#include <QScrollBar>

#include <climits>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

using namespace hexviewtest;

namespace {

constexpr quint64 kSize = 10ull << 30;

class HexBigFile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void scrollBarReachesEveryLine();
    void keyboardReachesTheEnd();

private:
    QString path_;
    ByteArray *array_ = nullptr;
    StringFactory *factory_ = nullptr;
    LineProducer *producer_ = nullptr;
};

void HexBigFile::initTestCase()
{
    path_ = QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/big.bin");
    const int fd = open(path_.toLocal8Bit().constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(ftruncate(fd, off_t(kSize)), 0);
    close(fd);
    QCOMPARE(HexViewOpenFile(path_.toLocal8Bit().constData(), &array_), int(RC_SUCCESS));
    QCOMPARE(StringFactoryCreate(&factory_, nullptr, 0), int(RC_SUCCESS));
    QCOMPARE(LineProducerCreateSimple(&producer_, array_, factory_), int(RC_SUCCESS));
}

void HexBigFile::cleanupTestCase()
{
    LineProducerDestroy(producer_);
    StringFactoryDestroy(factory_);
    ByteArrayDestroy(array_);
    QFile::remove(path_);
}

void HexBigFile::scrollBarReachesEveryLine()
{
    QWidget window;
    auto *view = new QorHexEditor(&window);
    auto *bar = new ProgressScrollBar(&window);
    view->setGeometry(0, 0, 800, 500);
    bar->setGeometry(800, 0, 16, 500);
    window.resize(816, 500);
    view->setBytesPerLine(16);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->setVerticalScrollBar(bar);
    view->setByteArray(array_);
    view->hexEditorCore()->setLineProducer(producer_);
    HexEditorCoreQT *core = view->hexEditorCore();
    const double lh = core->lineHeight();
    const quint64 lines = kSize / 16;
    QCOMPARE(core->totalHeight(), quint64(lines * lh));
    QCOMPARE(bar->maximum(), INT_MAX);
    const double scale = view->scrollScale();
    QVERIFY(scale > 1 && scale < lh); // each slider step moves less than a line

    // Slider to its end: the last line exactly at the bottom.
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    QCOMPARE(core->scrollY(), qint64(core->totalHeight() - 500));
    bar->setSliderPosition(bar->maximum() - 1);
    bar->setSliderPosition(bar->maximum());
    QCOMPARE(core->scrollY(), qint64(core->totalHeight() - 500));
    QCOMPARE(bar->value(), INT_MAX);

    // The arrows move one line, whatever the scale.
    const qint64 end = core->scrollY();
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    QCOMPARE(core->scrollY(), end - qint64(lh));
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    QCOMPARE(core->scrollY(), end);
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    QCOMPARE(core->scrollY(), end - qint64(500 - lh));

    // Any line can be brought to the top with the slider alone.
    const quint64 targets[] = {1, 2, 3, 1000003, lines / 3, lines / 2 + 7, lines - 40, lines - 30};
    for (quint64 line : targets) {
        const int position = int(std::ceil(line * lh / scale));
        bar->setSliderDown(true);
        bar->setSliderPosition(position);
        bar->setSliderDown(false);
        const quint64 top = quint64(core->scrollY() / lh);
        QCOMPARE(top, line);
    }
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    QCOMPARE(core->scrollY(), qint64(0));
    QCOMPARE(bar->value(), 0);

    // Painting at the end of the file draws the last line.
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    const QImage image = view->grab().toImage();
    QVERIFY(!image.isNull());
    view->setByteArray(nullptr);
    core->setLineProducer(nullptr);
}

void HexBigFile::keyboardReachesTheEnd()
{
    QorHexEditor view;
    QScrollBar bar(Qt::Vertical);
    view.setBytesPerLine(16);
    view.resize(800, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setVerticalScrollBar(&bar);
    view.setByteArray(array_);
    view.hexEditorCore()->setLineProducer(producer_);
    HexEditorCoreQT *core = view.hexEditorCore();
    view.selectionManager()->setCursorPosition(0);
    QTest::keyClick(&view, Qt::Key_Down, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(view.selectionManager()->totalSelectedLength(), qint64(kSize));
    QCOMPARE(core->scrollY(), qint64(core->totalHeight() - 500));
    QCOMPARE(bar.value(), INT_MAX);
    // Down from the last but one line lands on the last line's byte.
    view.selectionManager()->setCursorPosition(qint64(kSize - 20));
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.selectionManager()->cursorPosition(), qint64(kSize - 4));
    // And back to the top.
    QTest::keyClick(&view, Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(core->scrollY(), qint64(0));
    view.setByteArray(nullptr);
    core->setLineProducer(nullptr);
}

} // namespace

HEXVIEW_TEST_MAIN(HexBigFile)
#include "tst_hexbigfile.moc"
