#pragma once

class QString;
class QWidget;

// Shows `message` in a modal warning box with a single OK button, titled with the owner's
// current caption, and returns when the user has closed it.
void ShowWarning(QWidget* owner, const QString& message);

// Asks `question` in a modal box with Yes and No, titled like a warning; true for Yes.
bool AskToGoOn(QWidget* owner, const QString& question);
