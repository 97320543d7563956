#pragma once

class QWidget;

// Lets Enter press a push button that has the keyboard focus, as Space already does, in every
// button below `window`. No button becomes a default button: Enter on any other control does
// what that control does with it, or nothing.
void pressButtonsOnEnter(QWidget* window);
