/*
 * Ties the session on show to one list window. A change of session and unreadableChanged both lead
 * to showMap(), which does nothing until open() has made the dialog. Without a session the dialog
 * gets an empty map.
 */
#include "ui/unreadable/UnreadableTool.h"

#include "ui/unreadable/FormUnreadable.h"
#include "ui/grid/GridLink.h"
#include "volume/Session.h"

UnreadableTool::UnreadableTool(QWidget* owner, GridLink* link)
    : QObject(owner)
    , window(owner)
    , gridLink(link)
{
}

void UnreadableTool::setSession(volume::Session* shown)
{
    // Otherwise the old session's changes would still redraw the list.
    if (session)
        session->disconnect(this);
    session = shown;
    if (session)
        connect(session, &volume::Session::unreadableChanged, this, &UnreadableTool::showMap);
    showMap();
}

void UnreadableTool::open()
{
    if (!dialog) {
        dialog = new TfrmUnreadable(window);
        dialog->setObjectName(QStringLiteral("frmUnreadable"));
        connect(dialog, &TfrmUnreadable::goToRequested, gridLink, [this](std::int64_t block) { gridLink->goTo(block); });
    }
    // Changes that came before the dialog existed were passed over, so it is filled here.
    showMap();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void UnreadableTool::showMap()
{
    if (dialog)
        dialog->showMap(session ? session->unreadable() : volume::UnreadableMap());
}
