// HexViewHeader: the strip above a hex view that numbers its byte columns.
// The document gives it the view's engine and the view's font, and connects
// the preference BytesPerLine's change signal to slotBytesPerLineChanged.
#ifndef TRELLAN_HEXEDITOR_HEXVIEWHEADER_H
#define TRELLAN_HEXEDITOR_HEXVIEWHEADER_H

#include <QPointer>
#include <QWidget>

class HexEditorCoreQT;

class HexViewHeader : public QWidget {
    Q_OBJECT
public:
    explicit HexViewHeader(QWidget *parent = nullptr);

    void setHexEditorCore(HexEditorCoreQT *core);
    // Also fixes the header's height to one and a half text lines.
    void setHeaderFont(const QFont &font);

public slots:
    void redrawHeader();
    void slotBytesPerLineChanged(int bytesPerLine);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<HexEditorCoreQT> core_;
};

#endif
