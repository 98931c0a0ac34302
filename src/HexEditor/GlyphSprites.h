// Glyphs copied straight into the painter's image.  Qt blends every glyph
// pixel by pixel with scalar code: on a 4K hex view, some 60,000 glyphs, that
// blending was most of a paint.  Where all pixels a glyph may touch are of one
// colour, the glyph that Qt draws over that colour is a fixed picture: the
// first one is drawn by Qt in place and kept as a sprite, and the next ones
// with the same glyph, pen and colour are copied from it row by row.  So the
// pixels are those Qt draws, with this painter; everywhere else (a glyph over
// an outline or two colours, a painter that does not draw straight into a
// 32-bit image) the caller lets Qt draw.
#ifndef TRELLAN_HEXEDITOR_GLYPHSPRITES_H
#define TRELLAN_HEXEDITOR_GLYPHSPRITES_H

#include <QHash>
#include <QImage>
#include <QPoint>
#include <QRawFont>
#include <QRect>

#include <utility>
#include <vector>

class QPainter;

class GlyphSprites {
public:
    // Ready to draw with the painter's pen, font (as a raw font) and render
    // hints; false when the painter does not draw straight into a 32-bit
    // image with whole-pixel moves and at most one clip rectangle, or when
    // sprites are turned off.
    bool begin(QPainter *painter, const QRawFont &font);
    void end();
    // One or two glyphs (a byte's two digits: with subpixel antialiasing
    // their pixels overlap, so they are kept together) with their origins at
    // (x, baseline), in the painter's coordinates, within area (from
    // bounds): drawn (copied, or drawn by Qt and kept) when every pixel they
    // may touch has one colour; else false and nothing drawn.  Only between
    // begin and end.
    bool draw(const quint32 *glyphs, const int *xs, int count, int baseline, const QRect &area);
    // The pixels those glyphs may touch, in the painter's coordinates.
    QRect bounds(const quint32 *glyphs, const int *xs, int count, int baseline);
    // The pixels a glyph may touch, around its origin: null for one that
    // draws nothing, and larger than any image for one whose pixels were not
    // all found.  Only between begin and end.
    QRect bounds(quint32 glyph);
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isEnabled() const { return m_enabled; }
    // Glyphs copied so far.
    quint64 copies() const { return m_copies; }

private:
    struct Key {
        quint32 first;
        quint32 second; // ~0 for one glyph
        int distance;   // from the first origin to the second
        QRgb pen;
        QRgb background;
        bool operator==(const Key &other) const
        {
            return first == other.first && second == other.second && distance == other.distance && pen == other.pen &&
                   background == other.background;
        }
    };
    // No pixels: Qt drew more than the bounds said, and draws it always.
    struct Sprite {
        std::vector<QRgb> pixels; // rows of the area's width
    };
    friend uint qHash(const Key &key, uint seed) { return qHashBits(&key, sizeof key, seed); }
    // The painter's image at a point of its own coordinates.
    QRgb *pixel(int x, int y) const { return reinterpret_cast<QRgb *>(m_bits + y * m_stride) + x; }
    bool isUniform(const QRect &area, QRgb colour);
    // Drawn by Qt in place over a uniform background and kept as a sprite,
    // unless Qt changed pixels beyond the bounds.
    bool drawAndKeep(const Key &key, const quint32 *glyphs, const int *xs, int count, int baseline, const QRect &area);
    void reset();

    bool m_enabled = true;
    quint64 m_copies = 0;
    QPainter *m_painter = nullptr;
    QImage *m_target = nullptr;
    uchar *m_bits = nullptr;
    qsizetype m_stride = 0;
    QPoint m_offset;  // painter to image coordinates
    QRect m_writable; // image coordinates
    QRawFont m_font;
    int m_hints = 0;
    int m_device = 0;
    QImage::Format m_format = QImage::Format_Invalid;
    QRgb m_pen = 0;
    // By glyph: known, and the bounds.
    std::vector<std::pair<bool, QRect>> m_bounds;
    // A row of one colour, to compare rows with.
    std::vector<QRgb> m_row;
    QHash<Key, Sprite> m_sprites;
};

#endif
