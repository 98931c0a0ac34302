// SelectionManagerQT: the hex view's selection manager with Qt signals for
// the document windows (selections table, status, edit commands).
#ifndef TRELLAN_HEXEDITOR_SELECTIONMANAGERQT_H
#define TRELLAN_HEXEDITOR_SELECTIONMANAGERQT_H

#include "HexEditor/SelectionManager.h"

#include <QMetaType>
#include <QObject>

Q_DECLARE_METATYPE(Selection *)

class SelectionManagerQT : public QObject, public SelectionManager {
    Q_OBJECT
public:
    explicit SelectionManagerQT(SelectionObserver *observer, QObject *parent = nullptr);

    void selectionCountChanged() override;
    void currentSelectionChanged(Selection *selection) override;

signals:
    void selectionCountChangedSignal(int selectionCount);
    void selectionChangedSignal(Selection *selection);
    // Declared for the documents; the view itself never emits it.
    void selectionContentChangedSignal(Selection *selection);
};

#endif
