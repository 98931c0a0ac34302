/*
 * Turns the base manager's two notifications into Qt signals.
 */
#include "HexEditor/SelectionManagerQT.h"

SelectionManagerQT::SelectionManagerQT(SelectionObserver *observer, QObject *parent)
    : QObject(parent), SelectionManager(observer)
{
    // Qt finds the argument type by this name when a connection is queued.
    qRegisterMetaType<Selection *>("Selection*");
}

void SelectionManagerQT::selectionCountChanged()
{
    emit selectionCountChangedSignal(selectionCount());
}

void SelectionManagerQT::currentSelectionChanged(Selection *selection)
{
    emit selectionChangedSignal(selection);
}
