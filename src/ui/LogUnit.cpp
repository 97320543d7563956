#include "ui/LogUnit.h"

#include "core/Log.h"
#include "ui/ButtonKeys.h"
#include "ui/FramePlacement.h"
#include "ui_LogUnit.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>

#include <algorithm>
#include <climits>

namespace {

// The log window is a plain widget, which assistive technology would take for a filler inside
// something else; it is a window of its own, and says so.
QAccessibleInterface* logWindowAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("TfrmLog") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

} // namespace

TfrmLog::TfrmLog(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TfrmLog>())
    , tmrUpdate(this)
    , clWindowText(palette().color(QPalette::WindowText))
{
    static const bool factoryInstalled = (QAccessible::installFactory(logWindowAccessible), true);
    Q_UNUSED(factoryInstalled);
    ui->setupUi(this);
    pressButtonsOnEnter(this);
    new FramePlacement(this); // centred at the first showing, then where the user left it

    pmenuRichEdit = new QMenu(this);
    pmenuRichEdit->setObjectName(QStringLiteral("pmenuRichEdit"));
    pmenuRichEdit->addAction(ui->miCopy);
    connect(ui->redMain, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        pmenuRichEdit->popup(ui->redMain->viewport()->mapToGlobal(at));
    });

    connect(ui->btnClear, &QPushButton::clicked, this, &TfrmLog::btnClearClick);
    connect(ui->miCopy, &QAction::triggered, this, &TfrmLog::miCopyClick);

    tmrUpdate.setObjectName(QStringLiteral("tmrUpdate"));
    tmrUpdate.setInterval(500);
    connect(&tmrUpdate, &QTimer::timeout, this, &TfrmLog::tmrUpdateTimer);
    tmrUpdate.start();
}

TfrmLog::~TfrmLog()
{
    // Lines logged after this window has gone reach nobody.
    if (CLog* log = CSingleton<CLog>::InstanceIfAny())
        log->unbindSink(this);
}

void TfrmLog::OnLogLine(char* line)
{
    const QString text = QString::fromUtf8(line);
    ScopedLock<Mutex> lock(mutex);
    AddEntry(clWindowText, text);
}

void TfrmLog::AddEntry(const QColor& color, const QString& text)
{
    entries.push_back({color, text});
    if (entries.size() > maxUiLogLines)
        entries.pop_front();
}

int TfrmLog::viewLineCount() const
{
    const QTextDocument* document = ui->redMain->document();
    const int blocks = document->blockCount();
    return document->lastBlock().length() <= 1 ? blocks - 1 : blocks;
}

void TfrmLog::tmrUpdateTimer()
{
    if (!isVisible())
        return;

    ScopedLock<Mutex> lock(mutex);
    if (entries.empty())
        return;

    QPlainTextEdit* view = ui->redMain;
    const QTextCursor selection = view->textCursor();
    const int selectionStart = selection.selectionStart();
    const int selectionLength = selection.selectionEnd() - selectionStart;
    QScrollBar* scroll = view->verticalScrollBar();
    const int firstVisibleLine = scroll->value();

    // All changes in one edit block: the view lays out and repaints once.
    QTextCursor cursor(view->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    for (const LogEntry& entry : entries) {
        QTextCharFormat format;
        format.setForeground(entry.color);
        format.setFontFamilies({QStringLiteral("Courier New")});
        cursor.insertText(entry.text, format);
    }
    std::deque<LogEntry>().swap(entries); // empty, and give back the storage

    // Trim whole log lines from the top, so that a line is either shown whole or gone; all
    // surplus lines go in one cut.
    const int surplus = viewLineCount() - static_cast<int>(std::min<std::uint32_t>(maxUiLogLines, INT_MAX));
    if (surplus > 0) {
        cursor.movePosition(QTextCursor::Start);
        const QTextBlock firstKept = view->document()->findBlockByNumber(surplus);
        if (firstKept.isValid())
            cursor.setPosition(firstKept.position(), QTextCursor::KeepAnchor);
        else
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();

    // The selection keeps its character positions (after a trim it covers later text).
    const int end = view->document()->characterCount() - 1;
    QTextCursor restored(view->document());
    restored.setPosition(std::min(selectionStart, end));
    restored.setPosition(std::min(selectionStart + selectionLength, end), QTextCursor::KeepAnchor);

    if (ui->chbAutoScroll->isChecked()) {
        restored.movePosition(QTextCursor::End);
        view->setTextCursor(restored);
        view->ensureCursorVisible();
    } else {
        view->setTextCursor(restored);
        scroll->setValue(firstVisibleLine); // back to the line number that was first visible
    }
}

void TfrmLog::btnClearClick() { ui->redMain->clear(); }

void TfrmLog::miCopyClick()
{
    // Plain text, with line feeds between lines; nothing selected puts an empty text there.
    QGuiApplication::clipboard()->setText(ui->redMain->textCursor().selection().toPlainText());
}

void TfrmLog::FormResize() { ui->redMain->update(); }

void TfrmLog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FormResize();
}
