#include "Helpers/AskingBox.h"

#include <QAbstractButton>

#include <utility>

void askWindowModal(QMessageBox *box, std::function<void(QMessageBox::StandardButton)> answered)
{
    QObject::connect(box, &QDialog::finished, box, [box, answered = std::move(answered)](int) {
        QAbstractButton *clicked = box->clickedButton();
        const QMessageBox::StandardButton button = clicked ? box->standardButton(clicked) : QMessageBox::NoButton;
        box->deleteLater();
        // A copy: what follows may end the box's window, and this call with it.
        const std::function<void(QMessageBox::StandardButton)> then = answered;
        if (then)
            then(button);
    });
    box->open();
}
