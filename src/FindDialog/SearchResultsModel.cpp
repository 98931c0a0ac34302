/*
 * Presents search hits as table rows over a sorted collection of byte ranges that the model owns;
 * a row number is the index of its hit in that collection. The hits hold positions and lengths,
 * and their bytes are read through a byte view when a cell is asked for, so the text follows the
 * array's present content. A finished search hands its hits over through setResults, and edits
 * then shift or drop them through followEdit. The find type, encoding and unit size decide how a
 * range becomes text.
 */
#include "FindDialog/SearchResultsModel.h"

#include "FindDialog/FindWorker.h"
#include "Helpers/HexStrConverter.h"
#include "Helpers/StringFactoryQT.h"

#include "bytearray.h"
#include "rc.h"
#include "stringfactory.h"

#include <QFontDatabase>

SearchResultsModel::SearchResultsModel(QObject *parent) : QAbstractTableModel(parent)
{
    // Made by the worker's own factory function, so that setResults can move items over from a
    // search's collection.
    hits = FindWorker::createHitCollection();
}

SearchResultsModel::~SearchResultsModel()
{
    setByteArray(nullptr);
    if (hits && SortcolDestroy(hits) != RC_SUCCESS)
        REPORT_DESTROY("Sortcol", "SearchResultsModel");
}

void SearchResultsModel::setByteArray(ByteArray *array)
{
    if (byteView && ByteViewDestroy(byteView) != RC_SUCCESS)
        REPORT_DESTROY("ByteView", "SearchResultsModel::setByteArray");
    // Stays null when no view can be created; resultText then gives empty text instead of reading.
    byteView = nullptr;
    if (array) {
        RC rc = ByteViewCreate(&byteView, array);
        if (rc) {
            REPORT_RC(rc);
            byteView = nullptr;
        }
    }
}

void SearchResultsModel::setEncoding(const QString &name)
{
    StringFactoryQT factory;
    const QByteArray utf8 = name.toUtf8();
    const char *standard = nullptr;
    // The standard name replaces an alias; a name the factory does not resolve is kept as given.
    if (factory.factory() && StringFactoryQueryStandardName(factory.factory(), &standard, utf8.constData()) == 0 &&
        standard)
        encodingName = QString::fromUtf8(standard);
    else
        encodingName = name;
    // contextText divides by the unit size, so a failed query or a size below 1 falls back to 1.
    int size = 1;
    if (factory.factory() &&
        StringFactoryQueryCodepageUnitSize(factory.factory(), encodingName.toUtf8().constData(), &size) == 0 &&
        size > 0)
        unitSize = size;
    else
        unitSize = 1;
    // The encoding affects the text column alone. An empty table has no last row to name in the
    // signal.
    if (rowCount() > 0)
        emit dataChanged(index(0, 1), index(rowCount() - 1, 1));
}

void SearchResultsModel::followEdit(const SearchHits::Edit &edit)
{
    uint32_t first = 0, count = 0;
    // This already shifts the later hits in place; first and count name the run still to be
    // dropped. Deleting 4 bytes at 10 with 4-byte hits at 8, 12 and 20 moves the last to 16 and
    // returns first 0, count 2.
    RC rc = SearchHits::follow(hits, edit, &first, &count);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (count > 0) {
        // Qt expects the last row inclusively: first 0 and count 2 remove rows 0 to 1.
        beginRemoveRows(QModelIndex(), static_cast<int>(first), static_cast<int>(first + count) - 1);
        rc = SortcolDeleteRange(hits, first, count);
        endRemoveRows();
        if (rc)
            REPORT_RC(rc);
    }
    // Positions moved, and the bytes around a hit may have changed.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, 1));
}

void SearchResultsModel::setResults(HSORTCOL newHits)
{
    if (!hits)
        return;
    const int rows = rowCount();
    // Old rows leave and new ones enter as two separate steps, because Qt needs each announced
    // with the row count valid at that moment.
    if (rows > 0) {
        beginRemoveRows(QModelIndex(), 0, rows - 1);
        RC rc = SortcolEmpty(hits);
        endRemoveRows();
        if (rc) {
            REPORT_RC(rc);
            return;
        }
    }
    uint32_t count = 0;
    if (!newHits || SortcolQueryCount(newHits, &count) != RC_SUCCESS || count == 0)
        return;
    // The count has to be read before the move, which empties newHits.
    beginInsertRows(QModelIndex(), 0, static_cast<int>(count) - 1);
    RC rc = SortcolMoveItems(hits, newHits);
    endInsertRows();
    if (rc)
        REPORT_RC(rc);
}

bool SearchResultsModel::hitAt(int row, BYTEARRAYRANGE *range) const
{
    void *value = nullptr;
    // A negative row is refused before the cast, which would turn it into a huge index.
    if (!hits || row < 0 || SortcolQueryByIndex(hits, static_cast<uint32_t>(row), &value) != RC_SUCCESS || !value)
        return false;
    *range = *static_cast<const BYTEARRAYRANGE *>(value);
    return true;
}

FILEPOS SearchResultsModel::hitPosition(int row) const
{
    BYTEARRAYRANGE range = {0, 0};
    return hitAt(row, &range) ? static_cast<FILEPOS>(range.pos) : -1;
}

QString SearchResultsModel::resultText(const BYTEARRAYRANGE &range) const
{
    if (!byteView || range.len == 0)
        return QString();
    BYTEARRAYLENGTH length = 0;
    // A hit that now starts past the end has no bytes left; the check also keeps the subtraction
    // below from wrapping.
    if (ByteViewQueryLength(byteView, &length) != RC_SUCCESS || range.pos >= length)
        return QString();
    // The array may have shrunk since the search: show what is left.
    const BYTEARRAYRANGE readable = {range.pos, std::min<uint64_t>(range.len, length - range.pos)};
    const uint8_t *bytes = nullptr;
    RC rc = ByteViewAccess(byteView, &readable, &bytes);
    if (rc) {
        REPORT_RC(rc);
        return QString();
    }
    const int count = static_cast<int>(readable.len);
    if (findType == FIND_TYPE_TEXT || findType == FIND_TYPE_STRINGS)
        return HexStrConverter::bytesToText(bytes, count, encodingName, true);
    QString text;
    // Each byte takes two digits and a blank, so 0a ff needs six characters.
    text.reserve(count * 3);
    for (int i = 0; i < count; ++i)
        text += QString::asprintf("%.2x ", bytes[i]);
    return text;
}

QString SearchResultsModel::contextText(int row, int part, int characters) const
{
    BYTEARRAYRANGE hit = {0, 0};
    if (!hitAt(row, &hit))
        return QString();
    if (part == 1)
        return resultText(hit);
    const bool text = findType == FIND_TYPE_TEXT || findType == FIND_TYPE_STRINGS;
    // Converts the wanted characters to bytes: 40 characters are 13 bytes as hex digits, or 20
    // bytes of text with 2-byte units. A negative request counts as 0.
    const uint64_t n = static_cast<uint64_t>(std::max(0, characters)) / static_cast<uint64_t>(text ? unitSize : 3);
    BYTEARRAYRANGE range = {0, 0};
    if (part == 0) {
        // Stops at the start of the array: with n 13, a hit at 5 gets the range from 0 with length
        // 5.
        range.pos = hit.pos > n ? hit.pos - n : 0;
        range.len = hit.pos - range.pos;
    } else {
        BYTEARRAYLENGTH length = 0;
        if (!byteView || ByteViewQueryLength(byteView, &length) != RC_SUCCESS)
            return QString();
        range.pos = hit.pos + hit.len;
        range.len = range.pos < length ? std::min<uint64_t>(n, length - range.pos) : 0;
    }
    return resultText(range);
}

int SearchResultsModel::rowCount(const QModelIndex &parent) const
{
    uint32_t count = 0;
    // The table is flat, so a valid parent has no rows.
    if (parent.isValid() || !hits || SortcolQueryCount(hits, &count) != RC_SUCCESS)
        return 0;
    return static_cast<int>(count);
}

int SearchResultsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant SearchResultsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    switch (role) {
    case Qt::DisplayRole: {
        BYTEARRAYRANGE hit = {0, 0};
        if (index.column() > 1)
            return QString();
        if (!hitAt(index.row(), &hit)) {
            REPORT_RC(RC_OUT_OF_RANGE);
            return QString();
        }
        if (index.column() == 0)
            return QString::number(hit.pos, 16).toUpper();
        return resultText(hit);
    }
    case Qt::TextAlignmentRole:
        if (index.column() == 0)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        if (index.column() == 1)
            return int(Qt::AlignLeft | Qt::AlignVCenter);
        return QVariant();
    case Qt::FontRole:
        return QFontDatabase::systemFont(QFontDatabase::FixedFont);
    default:
        return QVariant();
    }
}

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    if (section == 0)
        return tr("Position");
    if (section == 1)
        return tr("Result");
    return QVariant();
}
