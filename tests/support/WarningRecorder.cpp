/*
 * Keeps warnings and questions in one list, in the order they came; list and answer last as long
 * as the process, so what one test leaves there the next one sees.
 */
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

bool& answerToQuestions()
{
    static bool answer = true;
    return answer;
}

bool AskToGoOn(QWidget* owner, const QString& question)
{
    recordedWarnings().append({owner ? owner->windowTitle() : QString(), QStringLiteral("? ") + question});
    return answerToQuestions();
}
