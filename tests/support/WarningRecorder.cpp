#include "WarningRecorder.h"

#include "ui/Warning.h"

#include <QWidget>

QList<RecordedWarning>& recordedWarnings()
{
    static QList<RecordedWarning> warnings;
    return warnings;
}

void ShowWarning(QWidget* owner, const QString& message)
{
    recordedWarnings().append({owner ? owner->windowTitle() : QString(), message});
}
