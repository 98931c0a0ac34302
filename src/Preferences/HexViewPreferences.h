// The view preferences a hex view follows live, shared by the binary
// document's view and both views of a comparison: each preference's change
// signal goes to the view's setter of the same name, and its current value
// is applied at once.
#ifndef TRELLAN_PREFERENCES_HEXVIEWPREFERENCES_H
#define TRELLAN_PREFERENCES_HEXVIEWPREFERENCES_H

class QorHexEditor;

// Text, line, line-offset and background colours, the comparison colours,
// the display prefix and the bytes per column.
void followViewPreferences(QorHexEditor *view);

// The main and secondary selection colours and the search highlight, which
// only a binary document's view draws.
void followSelectionColours(QorHexEditor *view);

#endif
