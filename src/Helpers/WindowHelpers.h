// Small things every window needs.
#ifndef TRELLAN_WINDOWHELPERS_H
#define TRELLAN_WINDOWHELPERS_H

class QWidget;

// Shows, raises and activates a window: how every tool and document window is brought up.
void activateAndShow(QWidget *window);

#endif
