#pragma once

#include <QLineEdit>

// The Volume field: a line edit that, while it does not have the focus and its path is wider
// than it, shows the path elided in the middle (its start and its tail, where the file name
// is), with the whole path in its tooltip. Its text is the whole path throughout.
class PathField : public QLineEdit {
    Q_OBJECT

public:
    explicit PathField(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
