// Small pieces the element items share while they fill and commit their
// option pages: signal-blocked writes, table rows that carry their core
// object, numbers read and shown in a radix, lengths typed into a box, and
// value edits bracketed by the element's change notices.
#ifndef TRELLAN_ELEMENTPAGESUPPORT_H
#define TRELLAN_ELEMENTPAGESUPPORT_H

#include "element.h"
#include "value.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <initializer_list>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QObject;
class QTableWidget;

// Writes without the widget's signals, so filling a page commits nothing.
void setIndex(QComboBox *box, int index);
void setChecked(QCheckBox *box, bool checked);
void setText(QLineEdit *field, const QString &text);
void disconnectAll(QObject *receiver, std::initializer_list<QObject *> senders);
// A box of a long list (the encodings) is as wide as its current entry
// rather than its longest one; its popup shows every entry whole.  Called
// again whenever the entry changes, signals blocked or not.
void fitToCurrentText(QComboBox *box);

// A core call's result: true on success, else reported.
bool commitFlag(RC rc);
// The element's listeners hear of the change before and after it, so none
// sees a half-made change.
bool commitValueChange(StructureElement *element, int32_t code, const std::function<RC()> &change);

// Table rows: the name cell carries the core object (role 256).
void appendRow(QTableWidget *table, const QString &name, void *handle, const QString &value);
void *rowHandle(QTableWidget *table, int row);
// Selects the last row and opens its name cell's editor.
void editNewRow(QTableWidget *table);
// A new value with the name, or null (reported).
Value *newNamedValue(const QString &name);

// A number value in the display's radix (digits only); a floating-point
// value in 'g' notation.
QString numberText(Value *value, NUMBER_DISPLAY_TYPE display);
// Reads the text into the value; false with the reason when it is not a
// number of that kind.
bool readNumberValue(const QString &text, bool isFloat, bool isSigned, NUMBER_DISPLAY_TYPE display, Value *value,
                     QString *why);
// Hexadecimal digits, "0x" allowed in front.
quint64 readHexNumber(const QString &text, bool *ok);
QString expressionText(Expression *expression);

// Length boxes: the size items of a unit, what a length shows, and a typed
// length (a positive number, or an expression text the core parses).
QStringList lengthSizes(int unit);
QString lengthShown(int64_t number, HSTRING text);
struct LengthText {
    bool valid = false;
    bool isNumber = false;
    qlonglong number = 0;
    QString why;
};
LengthText readLengthText(const QString &text);

#endif
