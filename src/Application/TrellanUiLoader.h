// The program's form loader: builds forms from embedded .ui resources and
// knows the custom widget class they use.
#ifndef TRELLAN_TRELLANUILOADER_H
#define TRELLAN_TRELLANUILOADER_H

#include <QUiLoader>

class TrellanUiLoader : public QUiLoader
{
    Q_OBJECT
public:
    TrellanUiLoader();

    QWidget *createWidget(const QString &className, QWidget *parent = nullptr, const QString &name = QString()) override;
};

#endif
