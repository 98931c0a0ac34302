// The small modal window in which the user names and colours a grammar
// element that a binary document is about to add for the selected bytes.
// The document makes the element and hands it over with its place; OK names
// and colours it and places it in its structure, Cancel drops it.
#ifndef TRELLAN_NEWELEMENTPANEL_H
#define TRELLAN_NEWELEMENTPANEL_H

#include "qogrammar.h"

#include <QColor>
#include <QDialog>

class QDialogButtonBox;
class QLineEdit;
class QPushButton;

class NewElementPanel : public QDialog {
    Q_OBJECT
public:
    struct ElementInfo {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        int32_t size = 0;
        uint64_t position = 0;
        HSTRUCTURE structure = nullptr;
        // The element at whose place the new one goes, or null.
        StructureElement *existingElement = nullptr;
        // The panel owns this reference from setElementInfo on.
        StructureElement *newElement = nullptr;
        int64_t offset = 0;
    };

    explicit NewElementPanel(QWidget *parent = nullptr);
    ~NewElementPanel() override;

    // Takes over the new element's reference (one left from an earlier
    // showing that was neither confirmed nor cancelled is dropped).
    void setElementInfo(const ElementInfo &info);
    QColor color() const { return m_color; }
    QLineEdit *nameEdit() const { return m_nameEdit; }
    QPushButton *colorButton() const { return m_colorButton; }
    QDialogButtonBox *buttonBox() const { return m_buttonBox; }
    // The colour chooser (tests answer it without a modal loop).
    void setColorChooser(QColor (*chooser)(const QColor &initial, QWidget *parent));

signals:
    void sigElementAdded();

public slots:
    void slotColorClicked();
    void slotElementNameChanged(const QString &elementName);
    void slotOkClicked();
    void slotCancelClicked();

protected:
    void showEvent(QShowEvent *event) override;
    // Escape and the window's close button cancel as the Cancel button does.
    void reject() override;

private:
    void showColor();
    bool apply();
    void dropNewElement();

    QLineEdit *m_nameEdit = nullptr;
    QPushButton *m_colorButton = nullptr;
    QDialogButtonBox *m_buttonBox = nullptr;
    QColor m_color;
    ElementInfo m_info;
    QColor (*m_chooser)(const QColor &, QWidget *) = nullptr;
};

#endif
