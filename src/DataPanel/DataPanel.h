// DataPanel: the data inspector of a binary document.  It shows the bytes
// at the selection as fourteen value types in both byte orders and writes a
// value typed into a cell back into the document's bytes.
#ifndef TRELLAN_DATAPANEL_DATAPANEL_H
#define TRELLAN_DATAPANEL_DATAPANEL_H

#include "qortypes.h"

#include <QDialog>
#include <QTableWidgetItem>

class QCheckBox;
class QTableWidget;
struct _ByteArray;
typedef struct _ByteArray ByteArray;
struct _ByteView;
typedef struct _ByteView ByteView;

// The panel's own kinds beside the value types binary, unsigned, signed and float.
enum { DATA_KIND_RGB = 7, DATA_KIND_CMYK = 8 };

class StandardDataItem : public QTableWidgetItem
{
public:
    StandardDataItem(ByteArray *array, int kind, int size, ENDIAN_TYPE order);
    ~StandardDataItem() override;
    StandardDataItem(const StandardDataItem &) = delete;
    StandardDataItem &operator=(const StandardDataItem &) = delete;

    void setData(int role, const QVariant &value) override;
    virtual void formatValue(ByteView *view, const BYTEARRAYRANGE &range);

    // The text of a value of the kind read from n bytes in that order; for
    // RGB and CMYK also the colour.
    static QString valueText(int kind, ENDIAN_TYPE order, const uint8_t *bytes, int n, QColor *colour);
    // A floating-point value of size bytes (2, 4 or 8) as a text that, typed
    // into the cell, gives the same bytes.
    static QString floatText(double value, int size);

private:
    void writeNumber(const QString &text);
    void writeColour(const QString &text);

    int kind;
    int size;
    ENDIAN_TYPE order;
    ByteArray *byteArray = nullptr;
    BYTEARRAYRANGE lastRange = {0, 0};
};

class DataPanel : public QDialog
{
    Q_OBJECT

public:
    DataPanel(ByteArray *array, QWidget *parent = nullptr);
    ~DataPanel() override;

    void showValuesAt(const BYTEARRAYRANGE &range);
    QTableWidget *table() const { return tableWidget; }
    QCheckBox *useOnlySelectedBox() const { return checkBoxSelectedData; }

    static const int rowCount = 14;

public slots:
    void useOnlySelectedChecked(bool checked);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QSize sizeForLongestTexts();

    QTableWidget *tableWidget = nullptr;
    QCheckBox *checkBoxSelectedData = nullptr;
    ByteView *byteView = nullptr;
    BYTEARRAYRANGE shown = {0, 0};
    bool useOnlySelected = false;
};

#endif
