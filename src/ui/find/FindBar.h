#pragma once

#include "core/ByteSearch.h"

#include <QString>
#include <QWidget>

#include <memory>

namespace Ui {
class FindBar;
}

// The find bar below the grid: what to find (hex bytes, or text as ASCII or UTF-16LE, with or
// without regard to case) and the buttons that find the next or previous hit, cancel a search
// and close the bar. It searches nothing itself: it asks by signal.
class FindBar : public QWidget {
    Q_OBJECT

public:
    explicit FindBar(QWidget* parent = nullptr);
    ~FindBar() override;

    // Shows the bar with the focus in its field, the text selected.
    void open();

    // What to find, or why the field holds nothing that can be found.
    struct Pattern {
        std::shared_ptr<const core::ByteSearch> search;
        QString error;
    };
    Pattern pattern() const;

    // A search is under way: it can be cancelled, not started again.
    void setRunning(bool running);

    // What is typed, how it is read (0: hex bytes, 1: ASCII, 2: UTF-16LE) and whether case
    // counts: kept across runs.
    struct Typed {
        QString text;
        int type = 0;
        bool matchCase = false;
    };
    Typed typed() const;
    void setTyped(const Typed& typed);

signals:
    void findRequested(bool forward);
    void cancelRequested();

private:
    std::unique_ptr<Ui::FindBar> ui;
};
