#pragma once

#include <QObject>
#include <QString>

class QLabel;
class QStatusBar;

// The status bar's part for the window's messages (found at, not found, the last block,
// reading…), beside the location line, which stays in sight. Hidden while there is none. What
// it says is the status bar's accessible name too, so that screen readers hear it.
class StatusMessage : public QObject {
    Q_OBJECT

public:
    explicit StatusMessage(QStatusBar* bar);

    void show(const QString& text);
    void clear() { show(QString()); }
    QString text() const;

private:
    QStatusBar* bar;
    QLabel* label;
};
