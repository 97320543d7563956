#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>

#include <optional>

class QWidget;

// Places a top-level window by its frame, the part the window manager adds around it: at its
// first showing the frame is centred on the screen of the active window (or the primary one);
// at every later showing it goes back where the frame was when the window was last hidden,
// wherever the user had moved it.
class FramePlacement : public QObject {
public:
    // Watches `window`, which it belongs to.
    explicit FramePlacement(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    void correct();
    void remember();
    QMargins frameMargins() const;

    QWidget* const window;
    std::optional<QPoint> lastFrame; // top-left corner of the frame when last on screen
    std::optional<QMargins> margins; // the frame's widths, once the window has had one
    std::optional<QPoint> target;    // where the frame is to go in this showing
};
