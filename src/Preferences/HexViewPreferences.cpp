/*
 * Binds a hex view to the preferences object. Colours go through tables of signal, getter and
 * setter, which one template walks to connect and then apply the current value; the prefix and the
 * column width are bound by hand in the same two steps. The view is the receiver of the
 * connections, so they end when it is destroyed.
 */
#include "Preferences/HexViewPreferences.h"

#include "HexEditor/QorHexEditor.h"
#include "Preferences/TrellanPreferences.h"

namespace {

// One row must name the same preference three times: a signal paired with another colour's getter
// would still compile, and the view would start right and change wrongly later.
struct ColourPreference {
    void (TrellanPreferences::*signal)(const QColor &);
    QColor (TrellanPreferences::*getter)() const;
    void (QorHexEditor::*slot)(const QColor &);
};

// An invalid colour (none stored) leaves the view's own default.
template <size_t N> void followColours(QorHexEditor *view, const ColourPreference (&colours)[N])
{
    // The array comes in by reference so that its length is deduced; a new row needs no count
    // changed elsewhere.
    TrellanPreferences *p = TrellanPreferences::instance();
    for (const ColourPreference &colour : colours) {
        QObject::connect(p, colour.signal, view, colour.slot);
        const QColor value = (p->*colour.getter)();
        if (value.isValid())
            (view->*colour.slot)(value);
    }
}

} // namespace

// Call this once for a view: a second call would connect everything again, and each change would
// then run the setters twice.
void followViewPreferences(QorHexEditor *view)
{
    static const ColourPreference colours[] = {
        {&TrellanPreferences::textColorChanged, &TrellanPreferences::textColor, &QorHexEditor::setTextColor},
        {&TrellanPreferences::lineColorChanged, &TrellanPreferences::lineColor, &QorHexEditor::setLineColor},
        {&TrellanPreferences::lineOffsetColorChanged, &TrellanPreferences::lineOffsetColor,
         &QorHexEditor::setLineOffsetColor},
        {&TrellanPreferences::backgroundColorChanged, &TrellanPreferences::backgroundColor,
         &QorHexEditor::setBackgroundColor},
        {&TrellanPreferences::diffEqualColorChanged, &TrellanPreferences::diffEqualColor,
         &QorHexEditor::setDiffEqualColor},
        {&TrellanPreferences::diffDifferentColorChanged, &TrellanPreferences::diffDifferentColor,
         &QorHexEditor::setDiffDifferentColor},
        {&TrellanPreferences::diffInsertedColorChanged, &TrellanPreferences::diffInsertedColor,
         &QorHexEditor::setDiffInsertedColor},
        {&TrellanPreferences::diffDeletedColorChanged, &TrellanPreferences::diffDeletedColor,
         &QorHexEditor::setDiffDeletedColor},
        {&TrellanPreferences::diffNotMatchedColorChanged, &TrellanPreferences::diffNotMatchedColor,
         &QorHexEditor::setDiffNotMatchedColor},
    };
    followColours(view, colours);
    TrellanPreferences *p = TrellanPreferences::instance();
    QObject::connect(p, &TrellanPreferences::displayPrefixChanged, view, &QorHexEditor::setDisplayPrefix);
    QObject::connect(p, &TrellanPreferences::bytesPerColumnChanged, view, &QorHexEditor::setBytesPerColumn);
    // Unlike the colours, these two have no invalid state to test for, so the current values are
    // applied as they are.
    view->setDisplayPrefix(p->displayPrefix());
    view->setBytesPerColumn(p->bytesPerColumn());
}

void followSelectionColours(QorHexEditor *view)
{
    // Kept apart from the table above so that a view can follow the general colours without these.
    static const ColourPreference colours[] = {
        {&TrellanPreferences::mainSelectionFillColorChanged, &TrellanPreferences::mainSelectionFillColor,
         &QorHexEditor::setMainSelectionFillColor},
        {&TrellanPreferences::mainSelectionStrokeColorChanged, &TrellanPreferences::mainSelectionStrokeColor,
         &QorHexEditor::setMainSelectionStrokeColor},
        {&TrellanPreferences::secondarySelectionFillColorChanged, &TrellanPreferences::secondarySelectionFillColor,
         &QorHexEditor::setSecondarySelectionFillColor},
        {&TrellanPreferences::secondarySelectionStrokeColorChanged, &TrellanPreferences::secondarySelectionStrokeColor,
         &QorHexEditor::setSecondarySelectionStrokeColor},
        {&TrellanPreferences::searchHighlightColorChanged, &TrellanPreferences::searchHighlightColor,
         &QorHexEditor::setSearchHighlightColor},
    };
    followColours(view, colours);
}
