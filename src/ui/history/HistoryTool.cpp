/*
 * Ties the Back and Forward actions to the history of the session on show. Menu, shortcuts and the
 * mouse's side buttons all end in the same two actions, which ask the session to move. The
 * session's history signal then leads to an update of the actions' state and words and of the
 * status bar label.
 */
#include "ui/history/HistoryTool.h"

#include "core/Log.h"
#include "core/Singleton.h"
#include "ui/location/LocationBar.h"
#include "volume/Session.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QStatusBar>

HistoryTool::HistoryTool(QWidget* owner, QStatusBar* bar, LocationBar* location, QAction* back, QAction* forward)
    : QObject(owner)
    , window(owner)
    , backAction(back)
    , forwardAction(forward)
    , label(new QLabel(bar))
{
    label->setObjectName(QStringLiteral("lblBack"));
    bar->addPermanentWidget(label);
    // The shortcuts work wherever the focus is in the window, also while the Go menu is empty.
    window->addAction(backAction);
    window->addAction(forwardAction);
    location->setFixedActions({backAction, forwardAction});
    // The session is looked up when the action fires, so this connection outlives a change of
    // session. Nothing is logged when there was no place to go to.
    connect(backAction, &QAction::triggered, this, [this] {
        if (const auto place = session ? session->back() : std::nullopt)
            CSingleton<CLog>::Instance()->Write("Back to block %lld", static_cast<long long>(*place));
    });
    connect(forwardAction, &QAction::triggered, this, [this] {
        if (const auto place = session ? session->forward() : std::nullopt)
            CSingleton<CLog>::Instance()->Write("Forward to block %lld", static_cast<long long>(*place));
    });
    // A mouse press goes to the child widget under the pointer, so the filter sits on the
    // application to see them all.
    qApp->installEventFilter(this);
    update();
}

void HistoryTool::setSession(volume::Session* shown)
{
    if (session)
        session->disconnect(this);
    session = shown;
    if (session)
        connect(session, &volume::Session::historyChanged, this, &HistoryTool::update);
    update();
}

bool HistoryTool::eventFilter(QObject* watched, QEvent* event)
{
    // The mouse's side buttons over any part of the window.
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()
        && static_cast<QWidget*>(watched)->window() == window) {
        const auto button = static_cast<QMouseEvent*>(event)->button();
        if (button == Qt::BackButton || button == Qt::ForwardButton) {
            (button == Qt::BackButton ? backAction : forwardAction)->trigger();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Also runs without a session: both targets are then empty, the actions are disabled and the label
// is hidden. With a back target of 12 the menu reads "Back to block 12".
void HistoryTool::update()
{
    const auto back = session ? session->history().backTarget() : std::nullopt;
    const auto forward = session ? session->history().forwardTarget() : std::nullopt;
    backAction->setEnabled(back.has_value());
    forwardAction->setEnabled(forward.has_value());
    backAction->setText(back ? tr("&Back to block %1").arg(*back) : tr("&Back"));
    forwardAction->setText(forward ? tr("F&orward to block %1").arg(*forward) : tr("F&orward"));
    label->setText(back ? tr("Back: block %1").arg(*back) : QString());
    label->setAccessibleName(back ? tr("Back goes to block %1").arg(*back) : QString());
    label->setVisible(back.has_value());
}
