// A message box asked window-modal over its window without waiting for it:
// no event loop is nested, so what the window was doing (a save) goes on
// from the box's answer, and a box of another window answered meanwhile
// holds up nothing of it.
#ifndef TRELLAN_ASKINGBOX_H
#define TRELLAN_ASKINGBOX_H

#include <QMessageBox>

#include <functional>

// Shows the box (made with new, parented to its window) and returns; once
// it is closed, answered gets the standard button chosen (NoButton when
// none was), and the box goes.  Nothing is called when the box goes first
// (with its window).
void askWindowModal(QMessageBox *box, std::function<void(QMessageBox::StandardButton)> answered);

#endif
