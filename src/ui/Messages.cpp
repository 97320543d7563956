#include "ui/Messages.h"

#include "ui/Warning.h"

#include <QWidget>

Messages::Messages(QWidget* owner)
    : QObject(owner)
    , owner(owner)
{
}

void Messages::warn(const QString& text)
{
    waiting.append(text);
    if (scheduled || showing)
        return; // the box on show, or the one about to be, takes this one next
    scheduled = true;
    QMetaObject::invokeMethod(this, &Messages::showNext, Qt::QueuedConnection);
}

void Messages::showNext()
{
    scheduled = false;
    showing = true;
    while (!waiting.isEmpty())
        ShowWarning(owner, waiting.takeFirst());
    showing = false;
}
