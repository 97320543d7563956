#pragma once

#include "volume/BookmarkStore.h"

#include <QDialog>

#include <memory>
#include <vector>

namespace Ui {
class TfrmBookmarks;
}

// View ▸ Bookmarks: the bookmarks of the disk on show, a row each (name, note, block, bytes,
// where it lay), with Go to (Enter or a double click), editing in place (F2 the name, Shift+F2
// the note), Delete, Export and Import; and another disk's bookmarks on offer when this one looks
// like its clone. It stays open beside the main window.
class TfrmBookmarks : public QDialog {
    Q_OBJECT

public:
    explicit TfrmBookmarks(QWidget* parent = nullptr);
    ~TfrmBookmarks() override;

    // Shows `bookmarks` of the disk told by `disk` (empty: none is open, or not told yet);
    // `offer`, when not empty, says whose bookmarks Take them takes.
    void showBookmarks(const std::vector<volume::Bookmark>& bookmarks, const QString& disk, const QString& offer);
    // Starts editing the name of bookmark `index`, and makes it current.
    void editName(int index);

signals:
    void goToRequested(int index);
    void edited(int index, const QString& name, const QString& note);
    void removeRequested(int index);
    void exportRequested();
    void importRequested();
    void takeOfferedRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int current() const;
    void itemChanged();

    std::unique_ptr<Ui::TfrmBookmarks> ui;
    bool filling = false;
};
