#pragma once

#include "ui/Tool.h"

#include <QObject>
#include <QPointer>

class BlockGrid;
class GridLink;
class LocationBar;
class Messages;
class ReadStatus;
class QAction;
class QWidget;
class TfrmBookmarks;
namespace volume {
class BookmarkStore;
class Bookmarks;
class Session;
}

// Bookmarks of the session on show: Ctrl+D marks the selected bytes (or the block on show)
// with the location line's words and opens the list to name it; View ▸ Bookmarks lists them;
// the grid marks the bytes that lie in one. Each session's bookmarks live with it
// (volume::Bookmarks), kept with its disk.
class BookmarkTool : public QObject, public Tool {
    Q_OBJECT

public:
    BookmarkTool(QWidget* window, BlockGrid* grid, GridLink* gridLink, LocationBar* location, ReadStatus* readStatus,
                 Messages* messages);
    ~BookmarkTool() override;

    void bindActions(QAction* add, QAction* show);
    void setSession(volume::Session* session) override;
    void add();
    void open();

private:
    volume::Bookmarks* bookmarksOf(volume::Session* session);
    void refresh();
    void markGrid();
    void goTo(int index);
    void exportBookmarks();
    void importBookmarks();

    QWidget* window;
    BlockGrid* grid;
    GridLink* gridLink;
    LocationBar* location;
    ReadStatus* readStatus;
    Messages* messages;
    std::shared_ptr<const volume::BookmarkStore> store;
    QPointer<volume::Session> session;
    QPointer<volume::Bookmarks> bookmarks;
    TfrmBookmarks* dialog = nullptr;
    bool nameNew = false; // the bookmark just added is to be named
    bool addWhenShown = false; // Ctrl+D came while the block asked for was on its way
};
