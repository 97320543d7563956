/*
 * Checks the log window's path from incoming line to visible text. OnLogLine puts a line in a
 * queue, and tmrUpdateTimer, run by a timer or called directly by a test, moves queued lines into
 * the text view while the window is visible; maxUiLogLines limits both places. Most tests feed
 * OnLogLine directly, while some go through the shared CLog logger to cover its callback, its line
 * format and writes from several threads. Since that logger is a singleton, cleanup releases it
 * after each test.
 */
#include "core/Log.h"
#include "ui/LogUnit.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <thread>
#include <vector>

class TestLogUnit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void layout();
    void goneWindowHearsNoMore();
    void hiddenWindowKeepsNewestLines();
    void loweringCapacity();
    void zeroCapacityKeepsViewEmpty();
    void clearThenTick();
    void longLinesTrimmedWhole();
    void lineEndingInLineFeed();
    void autoScrollFollowsEnd();
    void withoutAutoScrollViewStays();
    void copySelection();
    void producersWhileDraining();

private:
    // Sends lines straight to the window without the logger, so they carry no prefix and can be
    // compared exactly. With a count above 1, %1 in the text becomes the index from 0; a single
    // line is sent as it stands.
    void log(const QString& text, int count = 1);
    QStringList viewLines() const; // the view's log lines, without the empty line at the end
    // Looked up on each call because init builds a new window for each test, so no widget pointer
    // from an earlier one can linger.
    QPlainTextEdit* view() const { return window->findChild<QPlainTextEdit*>(QStringLiteral("redMain")); }
    QCheckBox* autoScroll() const { return window->findChild<QCheckBox*>(QStringLiteral("chbAutoScroll")); }

    std::unique_ptr<TfrmLog> window;
};

void TestLogUnit::init() { window = std::make_unique<TfrmLog>(); }

void TestLogUnit::cleanup()
{
    // The logger goes first because several tests give it a callback that uses the window; the
    // other order would leave that callback pointing at a destroyed one.
    CSingleton<CLog>::Release();
    window.reset();
}

void TestLogUnit::log(const QString& text, int count)
{
    for (int i = 0; i < count; ++i) {
        // The buffer lives for one pass of the loop only, so the window can't hold on to the
        // pointer until its next tick.
        QByteArray line = (count > 1 ? text.arg(i) : text).toUtf8() + '\n';
        window->OnLogLine(line.data());
    }
}

QStringList TestLogUnit::viewLines() const
{
    QStringList lines = view()->toPlainText().split(QLatin1Char('\n'));
    // Each log line ends in a line feed, so splitting leaves one empty string at the end. Just
    // that one is removed: "a\n\n" gives "a" and an empty line, and an empty view gives an empty
    // list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void TestLogUnit::layout()
{
    QCOMPARE(window->windowTitle(), QStringLiteral("Log"));
    QCOMPARE(window->maxUiLogLines.load(), 1000u);
    QCOMPARE(window->minimumSize(), QSize(200, 80));
    QVERIFY(view()->isReadOnly());
    QCOMPARE(view()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(view()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(autoScroll()->isChecked());
    QCOMPARE(autoScroll()->text(), QStringLiteral("Auto Scroll"));
    QCOMPARE(window->findChild<QPushButton*>(QStringLiteral("btnClear"))->text(), QStringLiteral("Clear"));
    auto* timer = window->findChild<QTimer*>(QStringLiteral("tmrUpdate"));
    // The timer runs from construction on, even before the window is first shown; the visibility
    // check happens at the tick.
    QVERIFY(timer && timer->isActive());
    QCOMPARE(timer->interval(), 500);
    QCOMPARE(window->findChild<QAction*>(QStringLiteral("miCopy"))->text(), QStringLiteral("&Copy"));
    window->show();
    QCOMPARE(window->size(), QSize(792, 294));
}

void TestLogUnit::hiddenWindowKeepsNewestLines()
{
    log(QStringLiteral("line %1"), 1500);
    window->tmrUpdateTimer(); // hidden: nothing moves
    QVERIFY(view()->toPlainText().isEmpty());

    window->show();
    window->tmrUpdateTimer();
    const QStringList lines = viewLines();
    QCOMPARE(lines.size(), 1000);
    QCOMPARE(lines.first(), QStringLiteral("line 500"));
    QCOMPARE(lines.last(), QStringLiteral("line 1499"));

    // The timer itself drains while the window is visible.
    log(QStringLiteral("from the timer"));
    // 2000 ms leaves room for several 500 ms ticks. The arriving line pushes out the oldest one,
    // so the size stays at 1000.
    QTRY_COMPARE_WITH_TIMEOUT(viewLines().last(), QStringLiteral("from the timer"), 2000);
    QCOMPARE(viewLines().size(), 1000);
}

void TestLogUnit::loweringCapacity()
{
    window->show();
    log(QStringLiteral("old %1"), 8);
    window->tmrUpdateTimer();
    QCOMPARE(viewLines().size(), 8);

    // Lowered with nothing queued: the view keeps its lines until a drain finds a new one.
    window->maxUiLogLines = 3;
    window->tmrUpdateTimer();
    QCOMPARE(viewLines().size(), 8);

    // Lowered with lines queued: each new line drops only one old one.
    window->hide();
    window->maxUiLogLines = 1000;
    log(QStringLiteral("queued %1"), 6);
    window->maxUiLogLines = 3;
    log(QStringLiteral("new"));
    window->show();
    window->tmrUpdateTimer();
    // The drain trims the view to the capacity in force now: the eight old lines and the earlier
    // queued ones go, and the last three logged remain.
    QCOMPARE(viewLines(), QStringList({"queued 4", "queued 5", "new"}));
}

void TestLogUnit::zeroCapacityKeepsViewEmpty()
{
    window->maxUiLogLines = 0;
    window->show();
    // With no capacity a line must vanish without upsetting the queue, and the tick that follows
    // has nothing to show.
    log(QStringLiteral("dropped %1"), 5);
    window->tmrUpdateTimer();
    QVERIFY(view()->toPlainText().isEmpty());
}

void TestLogUnit::clearThenTick()
{
    window->show();
    log(QStringLiteral("before %1"), 3);
    window->tmrUpdateTimer();
    // Still queued when Clear is pressed. Clear empties the view but not the queue, so the next
    // tick shows this line alone.
    log(QStringLiteral("after"));
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("btnClear")), Qt::LeftButton);
    QVERIFY(view()->toPlainText().isEmpty());
    window->tmrUpdateTimer();
    QCOMPARE(viewLines(), QStringList({"after"}));
}

void TestLogUnit::longLinesTrimmedWhole()
{
    window->show();
    window->maxUiLogLines = 2;
    const QString longLine = QStringLiteral("long ") + QString(3000, QLatin1Char('w'));
    log(QStringLiteral("first"));
    log(longLine);
    log(QStringLiteral("third"));
    window->tmrUpdateTimer();
    // The long line wraps over many display lines, yet it is counted and kept as one.
    QVERIFY(view()->document()->findBlockByNumber(0).layout()->lineCount() > 2);
    QCOMPARE(viewLines(), QStringList({longLine, "third"}));

    log(QStringLiteral("fourth"));
    window->tmrUpdateTimer();
    // Trimming by display lines would leave pieces of the long line behind. By log lines, adding
    // the fourth removes it in one go.
    QCOMPARE(viewLines(), QStringList({"third", "fourth"}));
}

void TestLogUnit::goneWindowHearsNoMore()
{
    // The main window binds the log window; a log window that goes first lets go, so a line
    // logged afterwards (by a reader's last words, say) reaches no dead window.
    CLog* logger = CSingleton<CLog>::Instance();
    auto other = std::make_unique<TfrmLog>();
    // The first argument names the owner of the callback, which is how the logger knows whose
    // binding to drop later. The lambda holds a plain pointer and does nothing to keep the window
    // alive.
    logger->bindSink(other.get(), [w = other.get()](char* line) { w->OnLogLine(line); });
    logger->Write("heard");
    other.reset();
    logger->Write("said to nobody"); // under AddressSanitizer, a call into the dead window fails
    // Destroying the window has cleared the callback, so the line above had nowhere to go.
    QVERIFY(!logger->callback);
    // Letting go of what another window bound leaves it bound.
    logger->bindSink(window.get(), [this](char* line) { window->OnLogLine(line); });
    logger->unbindSink(other.get());
    QVERIFY(logger->callback);
}

void TestLogUnit::lineEndingInLineFeed()
{
    CLog* logger = CSingleton<CLog>::Instance();
    logger->callback = [this](char* line) { window->OnLogLine(line); };
    // The logger adds its own line feed after the text, so a message that already ends in one
    // yields an extra empty line: two writes, three lines in the view.
    logger->Write("Could not seek in file (error %d)\n", 9);
    logger->Write("next");
    window->show();
    window->tmrUpdateTimer();
    const QStringList lines = viewLines();
    QCOMPARE(lines.size(), 3);
    // Only the end is compared, because the logger puts a prefix before the message.
    QVERIFY(lines[0].endsWith(QStringLiteral(" Could not seek in file (error 9)")));
    QCOMPARE(lines[1], QString());
    QVERIFY(lines[2].endsWith(QStringLiteral(" next")));

    // Each line is shown in the window-text colour and the fixed-width face.
    QTextCursor cursor(view()->document());
    // charFormat() describes the character before the cursor, so position 3 asks about the third
    // character of the first line.
    cursor.setPosition(3);
    QCOMPARE(cursor.charFormat().foreground().color(), window->palette().color(QPalette::WindowText));
    QCOMPARE(cursor.charFormat().fontFamilies().toStringList(), QStringList({"Courier New"}));
}

void TestLogUnit::autoScrollFollowsEnd()
{
    window->show();
    log(QStringLiteral("line %1"), 200);
    window->tmrUpdateTimer();
    // Select something, scroll to the top, then let more lines arrive.
    QTextCursor selection(view()->document());
    selection.setPosition(0);
    selection.setPosition(4, QTextCursor::KeepAnchor);
    view()->setTextCursor(selection);
    // Selection and scroll position are both moved away from the end, so the checks below can pass
    // only if the tick itself brings the view back.
    view()->verticalScrollBar()->setValue(0);

    log(QStringLiteral("more %1"), 10);
    window->tmrUpdateTimer();
    QVERIFY(!view()->textCursor().hasSelection());
    // characterCount() includes the closing paragraph separator, so the last valid caret position
    // is one less.
    QCOMPARE(view()->textCursor().position(), view()->document()->characterCount() - 1);
    // The end is in view: the caret's line and the last log line are inside the viewport.
    QVERIFY(view()->viewport()->rect().contains(view()->cursorRect()));
    // The text ends in a line feed, which makes the last block empty; the newest log line is the
    // block before it.
    const QTextBlock lastLine = view()->document()->lastBlock().previous();
    QCOMPARE(lastLine.text(), QStringLiteral("more 9"));
    QVERIFY(view()->verticalScrollBar()->value() > 150);
}

void TestLogUnit::withoutAutoScrollViewStays()
{
    window->show();
    autoScroll()->setChecked(false);
    // 200 lines plus 50 stay under 300, so the first addition trims nothing. Another 100 make 350,
    // and 50 have to go.
    window->maxUiLogLines = 300;
    log(QStringLiteral("line %1"), 200);
    window->tmrUpdateTimer();

    QTextCursor selection(view()->document());
    selection.setPosition(100);
    selection.setPosition(110, QTextCursor::KeepAnchor);
    view()->setTextCursor(selection);
    QScrollBar* scroll = view()->verticalScrollBar();
    scroll->setValue(20);

    log(QStringLiteral("more %1"), 50); // added below, no trim
    window->tmrUpdateTimer();
    QCOMPARE(scroll->value(), 20);
    QCOMPARE(view()->textCursor().selectionStart(), 100);
    QCOMPARE(view()->textCursor().selectionEnd(), 110);

    log(QStringLiteral("trim %1"), 100); // 50 lines trimmed from the top: same numbers, later text
    // The first 50 lines take up 390 characters, so the selected range is among the text removed.
    // An ordinary text cursor would collapse to the start; the window has to put the old numbers
    // back after trimming.
    window->tmrUpdateTimer();
    QCOMPARE(viewLines().size(), 300);
    QCOMPARE(viewLines().first(), QStringLiteral("line 50"));
    QCOMPARE(scroll->value(), 20);
    QCOMPARE(view()->textCursor().selectionStart(), 100);
    QCOMPARE(view()->textCursor().selectionEnd(), 110);
}

void TestLogUnit::copySelection()
{
    window->show();
    log(QStringLiteral("alpha"));
    log(QStringLiteral("beta"));
    window->tmrUpdateTimer();
    QClipboard* clipboard = QGuiApplication::clipboard();
    auto* copy = window->findChild<QAction*>(QStringLiteral("miCopy"));

    QTextCursor selection(view()->document());
    selection.setPosition(2);
    selection.setPosition(8, QTextCursor::KeepAnchor);
    view()->setTextCursor(selection);
    copy->trigger();
    // Positions 2 to 8 cover "pha", the line break and "be". Qt returns such a break in selected
    // text as U+2029, so the clipboard must receive a real line feed instead.
    QCOMPARE(clipboard->text(), QStringLiteral("pha\nbe"));

    clipboard->setText(QStringLiteral("something else"));
    // A new cursor has no selection. QPlainTextEdit's own copy() would leave the clipboard as it
    // was, but here the action replaces its content with empty text.
    view()->setTextCursor(QTextCursor(view()->document()));
    copy->trigger();
    QCOMPARE(clipboard->text(), QString());
}

void TestLogUnit::producersWhileDraining()
{
    // Far above the 8000 lines to come, so a missing line means a lost one and not a trimmed one.
    window->maxUiLogLines = 100000;
    window->show();
    CLog* logger = CSingleton<CLog>::Instance();
    // Set before any thread starts, so the writers only read it. OnLogLine then runs on their
    // threads while the GUI thread drains the queue.
    logger->callback = [this](char* line) { window->OnLogLine(line); };

    constexpr int threadCount = 4;
    constexpr int linesPerThread = 2000;
    std::atomic<int> running{threadCount};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([t, &running] {
            for (int i = 0; i < linesPerThread; ++i)
                CSingleton<CLog>::Instance()->Write("thread %d line %d", t, i);
            --running;
        });
    // Joining straight away would block the event loop and keep the timer from firing, and
    // draining alongside the writers is the point here.
    while (running > 0)
        QTest::qWait(20); // the timer drains meanwhile
    for (auto& thread : threads)
        thread.join();
    // Collects what arrived after the last timer tick; with the threads joined, nothing more can
    // follow.
    window->tmrUpdateTimer();

    const QStringList lines = viewLines();
    QCOMPARE(lines.size(), threadCount * linesPerThread);
    // Holds the next line number expected from each thread. Lines of different threads may mix
    // freely, but within one thread they must count up from 0 without gap or repeat.
    std::vector<int> next(threadCount, 0);
    for (const QString& line : lines) {
        const QStringList words = line.split(QLatin1Char(' '));
        const int t = words.at(3).toInt();
        QCOMPARE(words.at(5).toInt(), next[static_cast<std::size_t>(t)]++);
    }
}

QTEST_MAIN(TestLogUnit)
#include "tst_logunit.moc"
