/*
 * Fills the About panel and the licence dialog it opens from their Ui forms and the embedded
 * resources. The panel's button leads to slotShowExternalComponentLicenses, which makes the dialog
 * on the first click and shows the same one again later.
 */
#include "Application/AboutPanel.h"

#include "Application/ApplicationResources.h"

#include "ui_AboutPanel.h"
#include "ui_ExternalComponentsLicenseDialog.h"

#include <QFile>
#include <QPixmap>
#include <QTextStream>

ExternalComponentsLicenseDialog::ExternalComponentsLicenseDialog(QWidget *parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::ExternalComponentsLicenseDialog>())
{
    // Must come before any ":/" path is used: until the resources are registered, the licence text
    // and the form's images are not found.
    initApplicationResources();
    m_ui->setupUi(this);
    QFile licenses(QStringLiteral(":/Licenses.html"));
    if (licenses.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&licenses);
        stream.setCodec("UTF-8");
        m_ui->textBrowserLicenses->setHtml(stream.readAll());
    }
}

ExternalComponentsLicenseDialog::~ExternalComponentsLicenseDialog() = default;

AboutPanel::AboutPanel(QWidget *parent) : QDialog(parent), m_ui(std::make_unique<Ui::AboutPanel>())
{
    initApplicationResources();
    m_ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    const QPixmap logo(QStringLiteral(":/Images/Trellan_512x512.png"));
    m_ui->labelLogo->setPixmap(logo.scaled(200, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_titleFont.setWeight(75);
    m_titleFont.setPointSize(16);
    m_ui->labelApplication->setFont(m_titleFont);
    m_ui->labelVersion->setText(versionText());
    connect(m_ui->pushButtonLicenses, &QPushButton::clicked, this, &AboutPanel::slotShowExternalComponentLicenses);
}

AboutPanel::~AboutPanel() = default;

QString AboutPanel::versionText() { return tr("Version ") + QStringLiteral("1.8"); }

void AboutPanel::slotShowExternalComponentLicenses()
{
    // The panel is the dialog's parent and deletes it. Closing the dialog only hides it, so a
    // later click needs show, raise and activateWindow to bring it to the front.
    if (!m_licensesDialog)
        m_licensesDialog = new ExternalComponentsLicenseDialog(this);
    m_licensesDialog->show();
    m_licensesDialog->raise();
    m_licensesDialog->activateWindow();
}
