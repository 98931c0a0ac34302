// SearchResultsModel: the hits of the last finished search in two columns,
// the position in hexadecimal and the hit's bytes as text or as hex digits.
#ifndef TRELLAN_FINDDIALOG_SEARCHRESULTSMODEL_H
#define TRELLAN_FINDDIALOG_SEARCHRESULTSMODEL_H

#include "FindDialog/SearchHits.h"

#include "qortypes.h"
#include "sortcol.h"

#include <QAbstractTableModel>
#include <QString>

struct _ByteArray;
typedef struct _ByteArray ByteArray;
struct _ByteView;
typedef struct _ByteView ByteView;

class SearchResultsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit SearchResultsModel(QObject *parent = nullptr);
    ~SearchResultsModel() override;

    void setByteArray(ByteArray *array);
    void setEncoding(const QString &name);
    void setFindType(int type) { findType = type; }
    // Takes the hits over (the given collection is left empty); none or an
    // empty one clears the table.
    void setResults(HSORTCOL hits);
    // The bytes were edited: the hits follow (SearchHits).
    void followEdit(const SearchHits::Edit &edit);

    FILEPOS hitPosition(int row) const;
    HSORTCOL hitCollection() const { return hits; }
    QString resultText(const BYTEARRAYRANGE &range) const;
    // part 0: up to the given characters before the hit, 1: the hit, 2: after it.
    QString contextText(int row, int part, int characters) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    bool hitAt(int row, BYTEARRAYRANGE *range) const;

    HSORTCOL hits = nullptr;
    ByteView *byteView = nullptr;
    int findType = FIND_TYPE_TEXT;
    QString encodingName = QStringLiteral("ISO-8859-1");
    int unitSize = 1;
};

#endif
