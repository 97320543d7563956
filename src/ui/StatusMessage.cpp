#include "ui/StatusMessage.h"

#include "ui/ElidedLabel.h"
#include "ui/ShownText.h"

#include <QStatusBar>

StatusMessage::StatusMessage(QStatusBar* statusBar)
    : QObject(statusBar)
    , bar(statusBar)
    , label(new ElidedLabel(statusBar))
{
    label->setObjectName(QStringLiteral("lblMessage"));
    // It takes an even share of the bar while it says something, however long its text: the
    // location line keeps the rest. What does not fit ends in "…"; the whole text is in its
    // tooltip.
    bar->addWidget(label, 1);
    label->hide();
}

void StatusMessage::show(const QString& said)
{
    const QString text = shownText(said);
    if (text == label->text())
        return;
    label->setText(text);
    label->setToolTip(text);
    label->setVisible(!text.isEmpty());
    bar->setAccessibleName(text);
}

QString StatusMessage::text() const { return label->text(); }
