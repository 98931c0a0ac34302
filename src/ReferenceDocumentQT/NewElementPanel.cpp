/*
 * Builds the dialog's widgets by hand and carries one pending grammar element through a showing.
 * Each showing copies the element's name into the field and resets the colour to white; the user's
 * edits stay in the field and in m_color until OK, when apply writes them to the element and
 * places it. The state that decides everything is m_info.newElement: while it is set, a reference
 * is still to be released, and dropNewElement does that once and clears it. setElementInfo
 * therefore has to come before a showing, or the fields keep their old contents and OK places
 * nothing.
 */
#include "ReferenceDocumentQT/NewElementPanel.h"

#include "Helpers/QOstrixString.h"

#include "element.h"
#include "elementstructure.h"
#include "structure.h"

#include <QColorDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

QColor askColor(const QColor &initial, QWidget *parent)
{
    // The title is looked up under the panel's translation context, since a free function has
    // none. A cancelled dialog returns an invalid colour, which slotColorClicked tests for.
    return QColorDialog::getColor(initial, parent, NewElementPanel::tr("Color"));
}

} // namespace

NewElementPanel::NewElementPanel(QWidget *parent) : QDialog(parent), m_chooser(askColor)
{
    setObjectName(QStringLiteral("NewElementPanel"));
    resize(393, 141);
    auto *outer = new QVBoxLayout(this);
    auto *grid = new QGridLayout;
    grid->addWidget(new QLabel(tr("Name:")), 0, 0);
    m_nameEdit = new QLineEdit;
    m_nameEdit->setObjectName(QStringLiteral("lineEditNewElementName"));
    grid->addWidget(m_nameEdit, 0, 1);
    grid->addWidget(new QLabel(tr("Color:")), 1, 0);
    m_colorButton = new QPushButton;
    m_colorButton->setObjectName(QStringLiteral("pushButtonColor"));
    auto *colorRow = new QHBoxLayout;
    colorRow->addWidget(m_colorButton);
    colorRow->addStretch(1);
    grid->addLayout(colorRow, 1, 1);
    outer->addLayout(grid);
    outer->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    m_buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttons->addWidget(m_buttonBox);
    outer->addLayout(buttons);

    connect(m_colorButton, &QPushButton::clicked, this, &NewElementPanel::slotColorClicked);
    connect(m_nameEdit, &QLineEdit::textChanged, this, &NewElementPanel::slotElementNameChanged);
    connect(m_buttonBox, &QDialogButtonBox::accepted, this, &NewElementPanel::slotOkClicked);
    connect(m_buttonBox, &QDialogButtonBox::rejected, this, &NewElementPanel::slotCancelClicked);
}

NewElementPanel::~NewElementPanel() { dropNewElement(); }

void NewElementPanel::setColorChooser(QColor (*chooser)(const QColor &, QWidget *))
{
    // Null brings back the real dialog, so m_chooser is callable at any time and slotColorClicked
    // needs no check.
    m_chooser = chooser ? chooser : askColor;
}

void NewElementPanel::setElementInfo(const ElementInfo &info)
{
    // Before the assignment, which would overwrite the only pointer to the earlier element and
    // leak its reference.
    dropNewElement();
    m_info = info;
}

void NewElementPanel::dropNewElement()
{
    if (m_info.newElement && StructureElementDestroy(m_info.newElement))
        REPORT_DESTROY("structure element", "StructureElementDestroy");
    // Cleared even when the release failed, so that a second drop, as from the destructor after
    // Cancel, does nothing.
    m_info.newElement = nullptr;
}

void NewElementPanel::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, for example on restoring a minimised
    // window; filling the fields again would wipe out what the user has typed.
    if (event->spontaneous() || !m_info.newElement)
        return;
    HSTRING name = nullptr;
    RC rc = StructureElementQueryName(m_info.newElement, &name);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_nameEdit->setText(QOstrixString(name).text());
    m_nameEdit->setFocus();
    m_nameEdit->selectAll();
    m_color = Qt::white;
    setWindowTitle(tr("Add %1 of size %2 at position %3 to file")
                       .arg(QString::fromUtf8(StructureElementTypeToName(m_info.kind, true)))
                       .arg(m_info.size)
                       .arg(m_info.position));
    showColor();
}

void NewElementPanel::showColor()
{
    // Text and background get the same colour, so the button is a plain swatch: white gives
    // #ffffff for both.
    m_colorButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color : %1; color : %2; }").arg(m_color.name(), m_color.name()));
}

void NewElementPanel::slotColorClicked()
{
    const QColor chosen = m_chooser(m_color, this);
    // An invalid colour means the chooser was cancelled; the colour chosen before stays.
    if (!chosen.isValid())
        return;
    m_color = chosen;
    showColor();
}

void NewElementPanel::slotElementNameChanged(const QString &elementName)
{
    m_buttonBox->button(QDialogButtonBox::Ok)->setEnabled(!elementName.isEmpty());
}

void NewElementPanel::slotOkClicked()
{
    hide();
    apply();
    emit sigElementAdded();
}

bool NewElementPanel::apply()
{
    if (!m_info.newElement)
        return false;
    QOstrixString name(m_nameEdit->text());
    const RGBCOLOR color{static_cast<float>(m_color.redF()), static_cast<float>(m_color.greenF()),
                         static_cast<float>(m_color.blueF())};
    HSTRING coreName = name.coreString();
    // From here on rc carries the first failure through the chain: each later step runs only while
    // it is still success, so an element that could not be named or coloured is never placed.
    RC rc = coreName ? RC_SUCCESS : RC_OUT_OF_MEMORY;
    if (!rc)
        rc = StructureElementSetName(m_info.newElement, coreName);
    if (!rc) {
        // An element that stands for a structure passes the name on to that structure and gives
        // the colour to the structure, not to itself; other kinds take the colour directly.
        if (m_info.kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE structure = nullptr;
            rc = StructureElementStructureQueryStructure(m_info.newElement, &structure);
            if (!rc)
                rc = StructureSetName(structure, coreName);
            if (!rc)
                rc = StructureSetFillColor(structure, &color);
        } else {
            rc = StructureElementSetFillColor(m_info.newElement, &color);
        }
    }
    if (!rc)
        rc = StructurePlaceElement(m_info.structure, m_info.existingElement, m_info.newElement, m_info.offset);
    if (rc)
        REPORT_RC(rc);
    // Placed, the structure holds its own reference; refused, it is dropped.
    dropNewElement();
    return rc == RC_SUCCESS;
}

void NewElementPanel::slotCancelClicked()
{
    hide();
    dropNewElement();
}

void NewElementPanel::reject()
{
    // The element is dropped first; the base class then ends the dialog with its rejected result.
    slotCancelClicked();
    QDialog::reject();
}
