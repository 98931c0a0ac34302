// One row of the results tree over one core Result.  Made when the view
// first asks for the row's texts, attached to the Result as its client data
// (so a later model over the same results finds it again) and deleted when
// the core frees the Result.  Every text is formatted from the Result when
// asked for.
#ifndef TRELLAN_RESULTTREEITEM_H
#define TRELLAN_RESULTTREEITEM_H

#include "qoscript.h"
#include "results.h"
#include "value.h"

#include <QString>
#include <QStringList>
#include <QVariant>

// One property of a result through its core query; a failed query is
// reported and gives the type's zero.
template <typename T> T queryResult(RC (*query)(HPARSINGRESULT, T *), HPARSINGRESULT result)
{
    T value{};
    if (RC rc = query(result, &value)) {
        REPORT_RC(rc);
        return T{};
    }
    return value;
}

class ResultTreeItem {
public:
    // The item attached to the result, made and attached when missing; null
    // on failure.
    static ResultTreeItem *of(HPARSINGRESULT result);
    // "Position", "Offset", "Length", "Index", "Name", "Value".
    static const QStringList &columnNames();

    HPARSINGRESULT result() const { return m_result; }
    // Its parent's item (made when missing); null for the root.
    ResultTreeItem *parentItem() const;
    // The item of the child at that row, made on first use; null on failure.
    ResultTreeItem *child(int row) const;
    int childCount() const;
    // Its place among its parent's children, known without walking them.
    int row() const;
    QString columnText(int column, NUMBER_DISPLAY_TYPE positionDisplay, NUMBER_DISPLAY_TYPE offsetDisplay) const;
    QString toolTip() const;
    bool isEditable() const;
    qint64 startByte() const;
    qint64 length() const;
    // What a custom element's edited value still needs: its data-type
    // script writes it on a script thread (the references are the
    // receiver's).
    struct ScriptWrite {
        Value *value = nullptr;
        Script *script = nullptr;
        BYTEARRAYRANGE bits{0, 0};
    };
    // Writes an edited value back into the bytes; false when nothing was
    // written.  Text that is no value of the element (no number, no
    // hexadecimal bytes, a number the field cannot hold) is refused before
    // anything is written: refusal then says why.  A custom element's value
    // is handed out in throughScript instead (none: refused).
    bool setValue(const QVariant &value, QString *refusal = nullptr, ScriptWrite *throughScript = nullptr);

    static QString positionText(uint64_t bits, NUMBER_DISPLAY_TYPE display);
    static QString offsetText(int64_t bits, NUMBER_DISPLAY_TYPE display);

private:
    explicit ResultTreeItem(HPARSINGRESULT result) : m_result(result) {}
    static RC release(void *item);
    QString valueText() const;

    HPARSINGRESULT m_result;
};

#endif
