// The About panel: logo, name, version, notices, and the licences of the
// open-source components Trellan is built with.
#ifndef TRELLAN_ABOUTPANEL_H
#define TRELLAN_ABOUTPANEL_H

#include <QDialog>
#include <QFont>

#include <memory>

namespace Ui {
// The generated form classes share their names with the dialogs outside the namespace but are
// different types.
class AboutPanel;
class ExternalComponentsLicenseDialog;
}

class ExternalComponentsLicenseDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ExternalComponentsLicenseDialog(QWidget *parent = nullptr);
    // Defined in the source file, because unique_ptr can only delete the form where its type is
    // complete.
    ~ExternalComponentsLicenseDialog() override;

private:
    std::unique_ptr<Ui::ExternalComponentsLicenseDialog> m_ui;
};

class AboutPanel : public QDialog
{
    Q_OBJECT
public:
    explicit AboutPanel(QWidget *parent = nullptr);
    ~AboutPanel() override;

    ExternalComponentsLicenseDialog *licensesDialog() const { return m_licensesDialog; }

    static QString versionText();

public slots:
    void slotShowExternalComponentLicenses();

private:
    std::unique_ptr<Ui::AboutPanel> m_ui;
    QFont m_titleFont;
    // Null until the licences are first asked for; owned by the panel as its Qt parent, so it must
    // not be deleted through this pointer.
    ExternalComponentsLicenseDialog *m_licensesDialog = nullptr;
};

#endif
