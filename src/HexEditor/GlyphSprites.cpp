/*
 * Draws glyphs by copying rows of finished pixels into the painter's 32-bit image, and hands back
 * to the caller whatever cannot be copied faithfully. begin checks the painter and stores where
 * its pixels lie; bounds tells which pixels the glyphs may touch; draw takes that rectangle and
 * looks for a sprite. On a miss drawAndKeep lets Qt draw and reads the result back. Bounds and
 * sprites outlive end and are dropped together when the font, render hints, device kind or image
 * format changes.
 */
#include "HexEditor/GlyphSprites.h"

#include <QGlyphRun>
#include <QPaintEngine>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Sprites kept before the cache starts again (a few backgrounds times the
// glyphs on screen are a few hundred).
constexpr int MaximumSprites = 8192;
// The bounds of a glyph whose pixels were not all found.
constexpr int Unbounded = 1 << 24;
// Pixels around the bounds watched when Qt draws glyphs in place.
constexpr int Watched = 2;

void drawGlyph(QPainter *painter, const QRawFont &font, quint32 glyph, const QPointF &origin)
{
    QGlyphRun run;
    run.setRawFont(font);
    run.setGlyphIndexes({glyph});
    run.setPositions({origin});
    painter->drawGlyphRun(QPointF(0, 0), run);
}

// Sides of 2^25 pixels fail the containment test in draw, so such a glyph is left to Qt, while
// moving the rectangle by an ordinary offset stays within int.
QRect unbounded() { return QRect(-Unbounded, -Unbounded, 2 * Unbounded, 2 * Unbounded); }

} // namespace

void GlyphSprites::reset()
{
    m_bounds.clear();
    m_sprites.clear();
}

bool GlyphSprites::begin(QPainter *painter, const QRawFont &font)
{
    // Cleared first, so that after a refused begin a call to draw returns false instead of writing
    // to the image of the painter before.
    m_target = nullptr;
    m_painter = nullptr;
    if (!m_enabled || !painter || !font.isValid() || !painter->device())
        return false;
    QPaintEngine *engine = painter->paintEngine();
    QPaintDevice *device = engine ? engine->paintDevice() : nullptr;
    // The cast below is valid just for an image device, so this test has to stay ahead of it.
    if (!device || engine->type() != QPaintEngine::Raster || device->devType() != QInternal::Image)
        return false;
    auto *image = static_cast<QImage *>(device);
    const QImage::Format format = image->format();
    // Both formats hold one QRgb per pixel, which pixel() and the row copies count on.
    if ((format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied) ||
        image->devicePixelRatio() != 1.0)
        return false;
    const QTransform transform = painter->deviceTransform();
    // A glyph at a fractional position is antialiased differently, so a sprite would not match it.
    // Whole-pixel moves leave the picture unchanged.
    if (transform.type() > QTransform::TxTranslate || transform.dx() != std::floor(transform.dx()) ||
        transform.dy() != std::floor(transform.dy()))
        return false;
    const QPen &pen = painter->pen();
    // Each of these would make the result depend on more than the glyph, the pen colour and the
    // background, which is what a sprite is looked up by.
    if (painter->compositionMode() != QPainter::CompositionMode_SourceOver || painter->opacity() != 1.0 ||
        painter->hasClipping() || pen.style() == Qt::NoPen || pen.brush().style() != Qt::SolidPattern ||
        pen.color().alpha() != 255)
        return false;
    QRect writable = image->rect();
    const QRegion clip = engine->systemClip();
    // An empty system clip means that there is no limit. A single rectangle can be folded into
    // writable; several cannot.
    if (!clip.isEmpty()) {
        if (clip.rectCount() != 1)
            return false;
        writable &= clip.boundingRect();
    }
    // What Qt draws depends on these as well (the glyph format it uses, for
    // one): sprites made for others are of no use.
    const int hints = static_cast<int>(painter->renderHints());
    // The painter's device may be a widget while its engine paints into an image, so this is not
    // always the kind tested above.
    const int kind = painter->device()->devType();
    if (!(font == m_font) || hints != m_hints || kind != m_device || format != m_format) {
        reset();
        m_font = font;
        m_hints = hints;
        m_device = kind;
        m_format = format;
    }
    m_painter = painter;
    m_target = image;
    // The painter's own image, never shared while it paints: written in
    // place, without the detach that bits() may make.
    m_bits = const_cast<uchar *>(image->constBits());
    m_stride = image->bytesPerLine();
    // The casts lose nothing, as the translation was found to be whole above.
    m_offset = QPoint(static_cast<int>(transform.dx()), static_cast<int>(transform.dy()));
    m_writable = writable;
    m_pen = pen.color().rgba();
    return true;
}

void GlyphSprites::end()
{
    m_target = nullptr;
    m_painter = nullptr;
}

// Measures by drawing the glyph and looking for changed pixels, since antialiasing can spill over
// the font's own rectangle. The answer is kept until reset, so this costs four drawings per glyph
// and not per call.
QRect GlyphSprites::bounds(quint32 glyph)
{
    if (glyph < m_bounds.size() && m_bounds[glyph].first)
        return m_bounds[glyph].second;
    // Drawn on black and on white, in both image formats: the pixels it
    // changes at all.
    const QRectF box = m_font.boundingRect(glyph);
    // Room on every side for pixels outside the font's rectangle: 12 at 16 pixels. With box.left()
    // at -1.5 the origin goes to x = 14, and the box then starts no further left than 12.
    const int margin = static_cast<int>(m_font.pixelSize()) / 2 + 4;
    const QPoint origin(margin - static_cast<int>(std::floor(box.left())),
                        margin - static_cast<int>(std::floor(box.top())));
    const QSize size(static_cast<int>(std::ceil(box.width())) + 2 * margin + 1,
                     static_cast<int>(std::ceil(box.height())) + 2 * margin + 1);
    QRect covered;
    for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied})
        for (const QRgb ground : {0xFF000000u, 0xFFFFFFFFu}) {
            QImage probe(size, format);
            probe.fill(ground);
            {
                QPainter painter(&probe);
                painter.setRenderHints(QPainter::RenderHints(m_hints));
                // The inverse of the ground: white on black and black on white.
                painter.setPen(QColor::fromRgba(~ground | 0xFF000000u));
                drawGlyph(&painter, m_font, glyph, origin);
            }
            for (int y = 0; y < probe.height(); ++y) {
                const auto *line = reinterpret_cast<const QRgb *>(probe.constScanLine(y));
                for (int x = 0; x < probe.width(); ++x)
                    if (line[x] != ground)
                        covered |= QRect(x, y, 1, 1);
            }
        }
    // A changed pixel on the outermost row or column means that the glyph may go on beyond the
    // probe, so its bounds are not known.
    const bool whole =
        covered.isEmpty() || (covered.left() > 0 && covered.top() > 0 && covered.right() < size.width() - 1 &&
                              covered.bottom() < size.height() - 1);
    const QRect result = !whole ? unbounded() : covered.isEmpty() ? QRect() : covered.translated(-origin);
    // Indexed by glyph number; the entries added in between are marked unknown.
    if (glyph >= m_bounds.size())
        m_bounds.resize(glyph + 1);
    m_bounds[glyph] = {true, result};
    return result;
}

// Compares each row of the area with a prepared row of the colour. The area must not be empty and
// must lie inside the image.
bool GlyphSprites::isUniform(const QRect &area, QRgb colour)
{
    const size_t width = static_cast<size_t>(area.width());
    // Made anew when too short or of another colour; at least 64 pixels long, so that slightly
    // wider areas do not force it again.
    if (m_row.size() < width || m_row.front() != colour)
        m_row.assign(std::max<size_t>(width, 64), colour);
    for (int y = area.top(); y <= area.bottom(); ++y)
        if (std::memcmp(pixel(area.left(), y), m_row.data(), width * sizeof(QRgb)) != 0)
            return false;
    return true;
}

// Returns false before anything is drawn, or true once Qt has drawn the glyphs, whether or not the
// sprite turned out usable. area is in image coordinates, while the glyph positions stay in the
// painter's.
bool GlyphSprites::drawAndKeep(const Key &key, const quint32 *glyphs, const int *xs, int count, int baseline,
                               const QRect &area)
{
    const QRect watched = area.adjusted(-Watched, -Watched, Watched, Watched);
    if (!m_writable.contains(watched) || !isUniform(watched, key.background))
        return false;
    QGlyphRun run;
    run.setRawFont(m_font);
    QVector<quint32> indexes;
    QVector<QPointF> positions;
    for (int i = 0; i < count; ++i) {
        indexes << glyphs[i];
        positions << QPointF(xs[i], baseline);
    }
    run.setGlyphIndexes(indexes);
    run.setPositions(positions);
    m_painter->drawGlyphRun(QPointF(0, 0), run);
    bool inside = true;
    // The surrounding pixels were all background before the drawing, so any other colour outside
    // area was put there by Qt.
    for (int y = watched.top(); y <= watched.bottom() && inside; ++y) {
        const QRgb *line = pixel(watched.left(), y);
        for (int i = 0; i < watched.width() && inside; ++i)
            inside = line[i] == key.background || area.contains(watched.left() + i, y);
    }
    // Clearing everything needs no record of use; glyphs still in view are drawn and kept again.
    if (m_sprites.size() >= MaximumSprites)
        m_sprites.clear();
    Sprite sprite;
    if (inside) {
        const size_t width = static_cast<size_t>(area.width());
        sprite.pixels.resize(width * static_cast<size_t>(area.height()));
        for (int y = 0; y < area.height(); ++y)
            std::memcpy(sprite.pixels.data() + y * width, pixel(area.left(), area.top() + y), width * sizeof(QRgb));
    }
    // If Qt went beyond the area the sprite is stored without pixels, and draw leaves this key to
    // the caller from then on.
    m_sprites.insert(key, std::move(sprite));
    return true;
}

QRect GlyphSprites::bounds(const quint32 *glyphs, const int *xs, int count, int baseline)
{
    // Edges are inclusive, and right < left stands for nothing found yet. A shape with left 1 and
    // width 6 at x = 10 covers 11 to 16.
    int left = 0, top = 0, right = -1, bottom = -1;
    for (int i = 0; i < count; ++i) {
        const QRect shape = bounds(glyphs[i]);
        if (shape.isNull())
            continue;
        const int x = xs[i] + shape.left(), y = baseline + shape.top();
        if (right < left) {
            left = x, top = y, right = x + shape.width() - 1, bottom = y + shape.height() - 1;
            continue;
        }
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x + shape.width() - 1);
        bottom = std::max(bottom, y + shape.height() - 1);
    }
    return right < left ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

bool GlyphSprites::draw(const quint32 *glyphs, const int *xs, int count, int baseline, const QRect &shape)
{
    if (!m_target || count < 1 || count > 2)
        return false;
    if (shape.isNull())
        return true; // nothing to draw
    const QRect area = shape.translated(m_offset);
    if (area.left() < m_writable.left() || area.top() < m_writable.top() || area.right() > m_writable.right() ||
        area.bottom() > m_writable.bottom())
        return false;
    // One corner supplies the background for the lookup; isUniform checks the rest of the area
    // before anything is copied or drawn.
    const QRgb background = *pixel(area.left(), area.top());
    // The distance is part of the key because a pair is one picture: the same two glyphs set
    // closer together overlap differently.
    const Key key{glyphs[0], count > 1 ? glyphs[1] : ~0u, count > 1 ? xs[1] - xs[0] : 0, m_pen, background};
    const auto sprite = m_sprites.constFind(key);
    if (sprite == m_sprites.constEnd())
        return drawAndKeep(key, glyphs, xs, count, baseline, area);
    if (sprite->pixels.empty() || !isUniform(area, background))
        return false;
    const size_t width = static_cast<size_t>(area.width());
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(pixel(area.left(), area.top() + y), sprite->pixels.data() + y * width, width * sizeof(QRgb));
    // Glyphs that Qt drew in drawAndKeep are not counted.
    m_copies += static_cast<quint64>(count);
    return true;
}
