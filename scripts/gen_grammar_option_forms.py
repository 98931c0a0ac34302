#!/usr/bin/env python3
"""Writes the grammar editor's option-page forms (Qt Designer .ui files) into
src/GrammarDocumentQT/forms/.  The .ui files are committed; run this again
after changing a table below and commit the result.  Each page is a grid:
a label in the first column, its widgets beside it; tables span the row."""
import os
import sys
from xml.sax.saxutils import escape

D = "Derived"  # the text of every "derived" check box


def cb(name, items=(), editable=False, tip=None):
    return ("QComboBox", name, {"items": items, "editable": editable, "tip": tip})


def le(name, tip=None):
    return ("QLineEdit", name, {"tip": tip})


def chk(name, text=D):
    return ("QCheckBox", name, {"text": text})


def btn(name, text, enabled=True):
    return ("QPushButton", name, {"text": text, "enabled": enabled})


def tbl(name):
    return ("QTableWidget", name, {"columns": ("Name", "Value")})


def lbl(name, text=""):
    return ("QLabel", name, {"text": text})


def te(name):
    return ("QTextEdit", name, {})


DISPLAY = ("Decimal", "Hexadecimal", "Octal", "Binary")
ENDIAN = ("Big", "Little", "Dynamic")
UNIT = ("Bytes", "Bits")
VALUE_TIP = ("Expression for value computation.\n\nYou can use all previously parsed values and the "
             "element name itself\n\nDefault: parsed value")

# page: list of rows (label text, label object name or None, widgets)
PAGES = {
    "OptionsRepeat": [
        ("Repeat min:", None, [le("lineEditRepeatMin"), chk("checkBoxMinDerived")]),
        ("Repeat max:", None, [le("lineEditRepeatMax"), chk("checkBoxMaxDerived")]),
        (None, None, [chk("checkBoxEnabled", "Enabled")]),
        ("STACK", None, [("QStackedWidget", "stackedElementPropertiesWidget", {})]),
    ],
    "OptionsBinary": [
        ("Length:", None, [cb("comboBoxBinaryLength", ("Remaining",), True), cb("comboBoxBinaryLenFormat", UNIT),
                           chk("checkBoxBinaryLengthDerived")]),
        ("Fixed values:", None, [chk("checkBoxBinaryFixedValuesDerived")]),
        ("TABLE", None, [tbl("tableWidgetBinaryFixedValues")]),
        (None, None, [btn("pushButtonBinaryFixedValuesAdd", "+"), btn("pushButtonBinaryFixedValuesDel", "-", False),
                      chk("checkBoxBinaryFixedValuesMustMatch", "Must match")]),
    ],
    "OptionsCustom": [
        ("Script:", None, [lbl("labelScriptName")]),
        ("Length:", None, [le("lineEditLength"), cb("comboBoxLengthUnit", UNIT), chk("checkBoxLengthDerived")]),
    ],
    "OptionsGrammarRef": [
        ("File name:", None, [le("lineEditGrammarRefFileName"), btn("pushButtonGrammarRefSelect", "Select...")]),
        ("UTI:", None, [le("lineEditGrammarRefUTI")]),
        ("Extension:", None, [le("lineEditGrammarRefExtension")]),
    ],
    "OptionsNumber": [
        ("Type:", None, [cb("comboBoxNumberType", ("Integer", "Floating point")), chk("checkBoxNumberTypeDerived")]),
        ("Length:", None, [cb("comboBoxNumberLenSize", (), True), cb("comboBoxNumberLenType", UNIT),
                           chk("checkBoxNumberLengthDerived")]),
        ("Endianness:", None, [cb("comboBoxNumberEndianness", ENDIAN), chk("checkBoxNumberEndiannessDerived")]),
        ("Signed:", None, [cb("comboBoxNumberSigned", ("No", "Yes")), chk("checkBoxNumberSignedDerived")]),
        ("Display:", None, [cb("comboBoxNumberDisplay", DISPLAY), chk("checkBoxNumberDisplayDerived")]),
        ("Min value:", None, [le("lineEditNumberMinValue"), chk("checkBoxNumberMinDerived")]),
        ("Max value:", None, [le("lineEditNumberMaxValue"), chk("checkBoxNumberMaxDerived")]),
        ("Value:", "labelValue", [le("lineEditNumberValue", VALUE_TIP), chk("checkBoxNumberValueDerived")]),
        ("Fixed values:", None, [chk("checkBoxNumberFixedDerived")]),
        ("TABLE", None, [tbl("tableWidgetNumberFixedValues")]),
        (None, None, [btn("pushButtonNumberFixedValuesAdd", "+"), btn("pushButtonNumberFixedValuesDel", "-", False),
                      chk("checkBoxNumberMustMatch", "Must match")]),
        ("Masks:", None, []),
        ("TABLE", None, [tbl("tableWidgetNumberMasks")]),
        (None, None, [btn("pushButtonNumberMasksAdd", "+"), btn("pushButtonNumberMasksDel", "-", False),
                      btn("pushButtonNumberMasksEdit", "Edit", False)]),
    ],
    "OptionsOffset": [
        ("Length:", None, [cb("comboBoxOffsetLenSize", ("1", "2", "3", "4", "8"), True), cb("comboBoxOffsetLenType", UNIT),
                           chk("checkBoxOffsetLengthDerived")]),
        ("Endianness:", None, [cb("comboBoxOffsetEndianness", ENDIAN), chk("checkBoxEndiannessDerived")]),
        ("Structure:", None, [cb("comboBoxOffsetStructure")]),
        ("Relative to:", None, [cb("comboBoxOffsetRelativeTo")]),
        ("Additional:", None, [le("lineEditOffsetAdditional"), lbl("labelAdditionalUnit", "Bytes"),
                               chk("checkBoxOffsetAdditionalDerived")]),
        ("Display:", None, [cb("comboBoxOffsetDisplay", DISPLAY), chk("checkBoxOffsetDisplayDerived")]),
        ("Ref. size:", None, [cb("comboBoxOffsetRefSize")]),
        ("Value:", "labelValue", [le("lineEditValue"), chk("checkBoxValueDerived")]),
        (None, None, [chk("checkBoxOffsetFollowNULLRef", "Follow NULL reference")]),
    ],
    "OptionsScript": [
        ("Language:", None, [cb("comboBoxScriptLanguage", ("Lua", "Python", "Binary Template"))]),
        ("TEXT", None, [te("textEditScriptDescription")]),
    ],
    "OptionsString": [
        ("Type:", None, [cb("comboBoxStringType", ("Fixed length", "Zero terminated", "Length prefixed (Pascal)",
                                                   "Delimiter terminated")), chk("checkBoxStringTypeDerived")]),
        ("Length:", None, [le("lineEditStringLength"), chk("checkBoxStringLengthDerived")]),
        ("Encoding:", None, [cb("comboBoxStringEncoding"), chk("checkBoxStringEncodingDerived")]),
        ("Delimiter:", None, [le("lineEditStringDelimiter"), chk("checkBoxStringDelimiterDerived")]),
        ("Fixed values:", None, [chk("checkBoxStringFixedDerived")]),
        ("TABLE", None, [tbl("tableWidgetStringFixed")]),
        (None, None, [btn("pushButtonStringFixedAdd", "+"), btn("pushButtonStringFixedDel", "-"),
                      chk("checkBoxStringFixedMustMatch", "Must match")]),
    ],
    "OptionsStructRef": [
        ("Structure:", None, [cb("comboBoxStructure")]),
    ],
    "OptionsStructure": [
        ("Extends:", None, [cb("comboBoxExtends")]),
        ("Consists of:", None, [cb("comboBoxConsists")]),
        ("Length:", None, [le("lineEditLength"), lbl("labelLengthUnit", "bytes"), chk("checkBoxLengthDerived")]),
        ("Alignment:", None, [le("lineEditAlignment"), chk("checkBoxAlignmentDerived")]),
        ("Element order:", None, [cb("comboBoxElementOrder", ("Fixed", "Variable")), chk("checkBoxElementOrderDerived")]),
        ("Repeat:", None, [cb("comboBoxRepeat", ("<none>",))]),
        ("min:", None, [cb("comboBoxMin", ("0", "1"), True), chk("checkBoxRepeatMinDerived")]),
        ("max:", None, [cb("comboBoxMax", ("1", "Unlimited"), True), chk("checkBoxRepeatMaxDerived")]),
        ("Value:", None, [le("lineEditValue", "Name of element which value should be displayed"),
                          chk("checkBoxValueDerived")]),
        ("Filter:", "labelFilter", [cb("comboBoxFilter"), chk("checkBoxFilterDerived")]),
        ("GROUP", None, "Element defaults"),
        ("Endianness:", None, [cb("comboBoxEndianness", ENDIAN), chk("checkBoxEndiannessDerived")]),
        ("Signed:", None, [cb("comboBoxSigned", ("No", "Yes")), chk("checkBoxSignedDerived")]),
        ("Encoding", None, [cb("comboBoxEncoding"), chk("checkBoxEncodingDerived")]),
        (None, None, [chk("checkBoxEnabled", "Enabled"), chk("checkBoxDebug", "Debug"), chk("checkBoxDebugDerived")]),
    ],
}

COLUMNS = 4  # label + up to three widgets


def string(text):
    return "<string>%s</string>" % escape(text)


def widget_xml(kind, name, props, indent):
    p = " " * indent
    out = ['%s<widget class="%s" name="%s">' % (p, kind, name)]
    if props.get("text") is not None and kind in ("QCheckBox", "QPushButton", "QLabel"):
        out.append('%s <property name="text">%s</property>' % (p, string(props["text"])))
    if props.get("enabled") is False:
        out.append('%s <property name="enabled"><bool>false</bool></property>' % p)
    if props.get("tip"):
        out.append('%s <property name="toolTip">%s</property>' % (p, string(props["tip"])))
    if props.get("editable"):
        out.append('%s <property name="editable"><bool>true</bool></property>' % p)
    if kind == "QLineEdit" or kind == "QComboBox":
        out.append('%s <property name="sizePolicy"><sizepolicy hsizetype="Expanding" vsizetype="Fixed">'
                   '<horstretch>0</horstretch><verstretch>0</verstretch></sizepolicy></property>' % p)
    for item in props.get("items", ()):
        out.append('%s <item><property name="text">%s</property></item>' % (p, string(item)))
    if kind == "QTableWidget":
        out.append('%s <property name="minimumSize"><size><width>0</width><height>90</height></size></property>' % p)
        for column in props["columns"]:
            out.append('%s <column><property name="text">%s</property></column>' % (p, string(column)))
    out.append("%s</widget>" % p)
    return out


def page_xml(page, rows):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', '<ui version="4.0">', " <class>%s</class>" % page,
           ' <widget class="QWidget" name="%s">' % page, '  <layout class="QGridLayout" name="gridLayout" columnstretch="0,1,0,0">']
    r = 0
    for label, label_name, widgets in rows:
        if label in ("TABLE", "TEXT", "STACK"):
            out.append('   <item row="%d" column="0" colspan="%d">' % (r, COLUMNS))
            out += widget_xml(*widgets[0], 4)
            out.append("   </item>")
            r += 1
            continue
        if label == "GROUP":
            out.append('   <item row="%d" column="0" colspan="%d">' % (r, COLUMNS))
            out.append('    <widget class="QLabel" name="labelGroup%d"><property name="text">%s</property>'
                       '<property name="styleSheet"><string>font-weight: bold</string></property></widget>'
                       % (r, string(widgets)))
            out.append("   </item>")
            r += 1
            continue
        if label is not None:
            out.append('   <item row="%d" column="0">' % r)
            out += widget_xml("QLabel", label_name or "label_%d" % r, {"text": label}, 4)
            out.append("   </item>")
        for c, w in enumerate(widgets):
            column = c + 1
            if w[0] == "QCheckBox" and w[2].get("text") == D and c == len(widgets) - 1:
                column = COLUMNS - 1  # the "derived" boxes line up in the last column
            span = ""
            if label is None and len(widgets) == 1:
                span = ' colspan="%d"' % (COLUMNS - 1)  # a lone check box may use the whole row
            out.append('   <item row="%d" column="%d"%s>' % (r, column, span))
            out += widget_xml(*w, 4)
            out.append("   </item>")
        r += 1
    if not any(l in ("TABLE", "TEXT", "STACK") for l, _, _ in rows):
        out.append('   <item row="%d" column="0"><spacer name="verticalSpacer"><property name="orientation">'
                   '<enum>Qt::Vertical</enum></property></spacer></item>' % r)
    out += ["  </layout>", " </widget>", " <resources/>", " <connections/>", "</ui>", ""]
    return "\n".join(out)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "GrammarDocumentQT", "forms")
    os.makedirs(root, exist_ok=True)
    for page, rows in PAGES.items():
        with open(os.path.join(root, page + ".ui"), "w", encoding="utf-8") as f:
            f.write(page_xml(page, rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
