#pragma once

#include <QObject>
#include <QStringList>

class QWidget;

// Warnings that come from answers arriving later (a block read, an open through udisks2): shown
// once the event loop is back, one box at a time, never from inside the handler that found the
// reason. The state has changed first; a box's own event loop then delivers no answer into a
// handler that is half done.
class Messages : public QObject {
    Q_OBJECT

public:
    explicit Messages(QWidget* owner);

    void warn(const QString& text);

private:
    void showNext();

    QWidget* owner;
    QStringList waiting;
    bool scheduled = false;
    bool showing = false;
};
