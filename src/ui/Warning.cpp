/*
 * Shows modal message boxes titled with the owner's window title, or untitled when there is no
 * owner.
 */
#include "ui/Warning.h"

#include <QMessageBox>
#include <QWidget>

void ShowWarning(QWidget* owner, const QString& message)
{
    QMessageBox box(QMessageBox::Warning, owner ? owner->windowTitle() : QString(), message,
                    QMessageBox::Ok, owner);
    box.exec();
}

bool AskToGoOn(QWidget* owner, const QString& question)
{
    QMessageBox box(QMessageBox::Question, owner ? owner->windowTitle() : QString(), question,
                    QMessageBox::Yes | QMessageBox::No, owner);
    box.setDefaultButton(QMessageBox::No);
    // An answer other than Yes counts as no, and Enter picks No.
    return box.exec() == QMessageBox::Yes;
}
