// ProgressScrollBar: a vertical scroll bar that also shows the progress of a
// background run (the mapping) as a bar growing from the top.
#ifndef TRELLAN_HEXEDITOR_PROGRESSSCROLLBAR_H
#define TRELLAN_HEXEDITOR_PROGRESSSCROLLBAR_H

#include <QColor>
#include <QScrollBar>

class ProgressScrollBar : public QScrollBar {
    Q_OBJECT
public:
    explicit ProgressScrollBar(QWidget *parent = nullptr);

    // Percent, 0 to 100; 0 shows a plain scroll bar.
    void setProgress(double percent);
    double progress() const { return progress_; }
    QColor progressColor() const { return progressColor_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double progress_ = 0;
    QColor progressColor_{204, 76, 51, 255};
};

#endif
