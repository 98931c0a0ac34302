// The preferences window: five pages (Grammars, Hex Editor, Messages, Colors,
// Updates) under a tool bar.  It has no OK or Cancel: every control writes
// its preference the moment it changes, and whoever follows a preference
// hears of it through the preference's change signal.  The values are read
// once, when the window is made; the application keeps the one window and
// shows it again on every request.
#ifndef TRELLAN_PREFERENCES_PREFERENCESDIALOG_H
#define TRELLAN_PREFERENCES_PREFERENCESDIALOG_H

#include <QColor>
#include <QMainWindow>

#include <functional>
#include <memory>

namespace Ui {
class PreferencesDialog;
}
class QPushButton;
class TrellanPreferences;

class PreferencesDialog : public QMainWindow {
    Q_OBJECT
public:
    explicit PreferencesDialog(QWidget *parent = nullptr);
    ~PreferencesDialog() override;

    Ui::PreferencesDialog *form() const { return m_ui.get(); }

    // How the colour and font slots ask the user; a test puts its own answer
    // here.  The colour chooser returns an invalid colour for a cancel.
    using ColorChooser = std::function<QColor(const QColor &initial, QWidget *parent, const QString &title)>;
    using FontChooser = std::function<QFont(const QFont &initial)>;
    void setColorChooser(ColorChooser chooser) { m_chooseColor = std::move(chooser); }
    void setFontChooser(FontChooser chooser) { m_chooseFont = std::move(chooser); }

public slots:
    void slotShowPreferencesGrammars();
    void slotShowPreferencesHexEditor();
    void slotShowPreferencesMessages();
    void slotShowPreferencesColors();
    void slotShowPreferencesUpdates();
    void slotSelectFontClicked();
    void slotSliderBytesPerColumnMoved(int newVal);
    void bytesPerLineValueChanged(const QString &value);
    void mainSelectionFillColorButtonClicked();
    void mainSelectionStrokeColorButtonClicked();
    void secondarySelectionFillColorButtonClicked();
    void secondarySelectionStrokeColorButtonClicked();
    void textColorButtonClicked();
    void lineColorButtonClicked();
    void lineOffsetColorButtonClicked();
    void backgroundColorButtonClicked();
    void searchHighlightColorButtonClicked();
    void diffEqualColorButtonClicked();
    void diffDifferentColorButtonClicked();
    void diffInsertedColorButtonClicked();
    void diffDeletedColorButtonClicked();
    void diffNotMatchedColorButtonClicked();

private:
    void loadValues();
    void makeConnections();
    void paintColorButtons();
    void editColor(int index);

    std::unique_ptr<Ui::PreferencesDialog> m_ui;
    TrellanPreferences *m_preferences;
    ColorChooser m_chooseColor;
    FontChooser m_chooseFont;
};

#endif
