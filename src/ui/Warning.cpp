#include "ui/Warning.h"

#include <QMessageBox>
#include <QWidget>

void ShowWarning(QWidget* owner, const QString& message)
{
    QMessageBox box(QMessageBox::Warning, owner ? owner->windowTitle() : QString(), message,
                    QMessageBox::Ok, owner);
    box.exec();
}
