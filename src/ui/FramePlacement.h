#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

class QWidget;

// Places a top-level window by its frame, the part the window manager adds around it: at its
// first showing the frame is centred on the screen of the active window (or the primary one);
// at every later showing it goes back where the frame was when the window was last hidden,
// wherever the user had moved it. A window placed beside another (the comparison window, beside
// the main window) first stands where it covers the least of that one.
class FramePlacement : public QObject {
public:
    // Watches `window`, which it belongs to; `beside`, when given, is the window to stand beside.
    explicit FramePlacement(QWidget* window, const QWidget* beside = nullptr);

    // Where a frame of `size` goes on `screen` beside the frame `other`: to its right, its left,
    // below or above it, the first side with room; where none has room, wherever on the screen
    // it covers the least of `other`.
    static QPoint besidePosition(const QRect& screen, const QRect& other, const QSize& size);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    void correct();
    void remember();
    QMargins frameMargins() const;

    QWidget* const window;
    const QWidget* const beside;
    std::optional<QPoint> lastFrame; // top-left corner of the frame when last on screen
    std::optional<QMargins> margins; // the frame's widths, once the window has had one
    std::optional<QPoint> target;    // where the frame is to go in this showing
};
