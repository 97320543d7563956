#pragma once

#include <QObject>

class QWidget;

// Keeps a fixed-size window on its screen as it grows and shrinks with its panels: where its
// place would leave part of its frame off the screen (as on a small screen), it moves up or
// left as far as needed, never past the top-left corner. Moves count only until the window
// manager has framed the window; after that, where the user moves it is the user's business.
class ScreenKeeper : public QObject {
public:
    // Watches `window`, which it belongs to.
    explicit ScreenKeeper(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void keep();

    QWidget* const window;
    bool framed = false; // the window manager's frame is around the window
};
