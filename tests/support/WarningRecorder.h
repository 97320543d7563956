#pragma once

#include <QList>
#include <QString>

// Tests link this recorder in place of the real warning box: every warning is kept here
// instead of opening a modal box.
struct RecordedWarning {
    QString title;
    QString message;
};

QList<RecordedWarning>& recordedWarnings();
// Questions are kept with the warnings, their text after "? ", and answered with this.
bool& answerToQuestions();
