#pragma once

#include <QLabel>

// A one-line label that never widens its window: however long its text, it takes the room it
// is given and ends what does not fit with "…". text() and the accessible name stay whole; the
// tooltip is the whole text unless another is set.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
