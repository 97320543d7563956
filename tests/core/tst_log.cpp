/*
 * Checks the logger at two levels. Line layout, escaping and cutting are tested by calling
 * CLog::FormatLine with a fixed time, so whole lines can be compared byte for byte. Delivery is
 * tested through the shared CSingleton<CLog> instance: Write formats a line, appends it to the log
 * file if one is set, then hands it to the callback. That instance is state common to the tests,
 * so it is released after each one. The last tests cover quoteForLog, which keeps a path on one
 * log line.
 */
#include "core/Log.h"
#include "support/Fixtures.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The calendar fields follow std::tm: years count from 1900 and months from 0, so 5 is June. The
// result is 2012-06-17 22:57:09 with the given milliseconds.
platform::LocalTime fixedTime(unsigned short milliseconds)
{
    platform::LocalTime time;
    time.calendar.tm_year = 2012 - 1900;
    time.calendar.tm_mon = 5;
    time.calendar.tm_mday = 17;
    time.calendar.tm_hour = 22;
    time.calendar.tm_min = 57;
    time.calendar.tm_sec = 9;
    time.milliseconds = milliseconds;
    return time;
}

// Formats through the same entry point as Write, at a fixed time.
QByteArray formatAt(unsigned short milliseconds, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Passes its variable arguments on as a va_list. The returned length decides how much of the
// buffer becomes the result, so a wrong length shows up as a wrong line.
QByteArray formatAt(unsigned short milliseconds, const char* format, ...)
{
    char buffer[CLog::LineBufferSize];
    // Filled with a byte that is not NUL, so the check below finds a terminator only if FormatLine
    // wrote one.
    std::memset(buffer, 'Z', sizeof buffer);
    std::va_list args;
    va_start(args, format);
    const std::size_t length = CLog::FormatLine(buffer, fixedTime(milliseconds), format, args);
    va_end(args);
    // The length must not count the NUL. The text returned here matches no expected line, so the
    // calling comparison fails and shows the cause.
    if (buffer[length] != '\0')
        return "missing NUL";
    return QByteArray(buffer, static_cast<qsizetype>(length));
}

// Matches the 24-character prefix: 10 for the date, a space, 12 for the time with milliseconds,
// and a space. Used where the clock is real and the digits cannot be known.
const QRegularExpression linePattern(
    QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} "));

} // namespace

class TestLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after each test function and each data row. Several tests set callbacks
    // that capture their local variables by reference, so a logger kept for the next test would
    // call into variables that are gone.
    void cleanup() { CSingleton<CLog>::Release(); }

    void lineFormat_data();
    void lineFormat();
    void longMessageIsCut();
    void writeWithoutSinkOrFile();
    void sinkGetsLineAfterFileAppend();
    void setLogFile();
    void missingFolderSkipsFile();
    void releaseGivesFreshLogger();
    void concurrentWriters();
    void pathsStayOnOneLine_data();
    void pathsStayOnOneLine();
};

// Each row gives the milliseconds, the message and the whole line expected, with its line feed.
void TestLog::lineFormat_data()
{
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain") << 123 << QByteArray("Application started")
                           << QByteArray("2012-06-17 22:57:09.123 Application started\n");
    QTest::newRow("ms-padded-to-three") << 5 << QByteArray("x")
                                        << QByteArray("2012-06-17 22:57:09.005 x\n");
    QTest::newRow("ms-zero") << 0 << QByteArray("x") << QByteArray("2012-06-17 22:57:09.000 x\n");
    QTest::newRow("ms-999") << 999 << QByteArray("x") << QByteArray("2012-06-17 22:57:09.999 x\n");
    QTest::newRow("empty-message") << 1 << QByteArray("") << QByteArray("2012-06-17 22:57:09.001 \n");
    // The message's own line feed is kept and the logger adds another, so an empty line follows.
    // FormatLine does not escape line feeds, which is why paths go through quoteForLog.
    QTest::newRow("message-ending-in-line-feed")
        << 10 << QByteArray("Could not seek in file (error 6)\n")
        << QByteArray("2012-06-17 22:57:09.010 Could not seek in file (error 6)\n\n");
    // What a disk or a reader says can neither drive a terminal nor turn the line around.
    QTest::newRow("terminal escapes") << 0 << QByteArray("a \x1b]0;title\x07 b \x1b]52;c;cm0=\x07 \x1b[2J\r")
                                      << QByteArray("2012-06-17 22:57:09.000 a \\x1b]0;title\\x07 b \\x1b]52;c;cm0=\\x07 \\x1b[2J\\x0d\n");
    QTest::newRow("bidi override and C1") << 0 << QByteArray("exe.\xe2\x80\xaetxt \xc2\x9b" "2J \xe2\x81\xa6x")
                                          << QByteArray("2012-06-17 22:57:09.000 exe.\\u202etxt \\u009b2J \\u2066x\n");
    QTest::newRow("line and paragraph separators") << 0 << QByteArray("a\xe2\x80\xa8" "b\xe2\x80\xa9" "c")
                                                   << QByteArray("2012-06-17 22:57:09.000 a\\u2028b\\u2029c\n");
    // FF can never occur in UTF-8, and C3 here is followed by a space and not by a continuation
    // byte, so both are shown as single bytes with \x. The valid pair C3 A9 passes unchanged.
    QTest::newRow("bytes that are no UTF-8") << 0 << QByteArray("\xff\xc3 ok \xc3\xa9")
                                             << QByteArray("2012-06-17 22:57:09.000 \\xff\\xc3 ok \xc3\xa9\n");
}

// The message goes in as an argument of "%s", so a percent sign in it would not be read as a
// format.
void TestLog::lineFormat()
{
    QFETCH(int, milliseconds);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, expected);
    QCOMPARE(formatAt(static_cast<unsigned short>(milliseconds), "%s", message.constData()),
             expected);
}

// A line is at most 1023 bytes before its NUL. The cut falls on the message, never on the prefix
// or the line feed, so a cut line still ends properly and the next one starts on its own.
void TestLog::longMessageIsCut()
{
    const QByteArray message(2000, 'm');
    const QByteArray line = formatAt(7, "%s", message.constData());
    QCOMPARE(line.size(), 1023); // 24-character prefix, 998 of the message, line feed
    QCOMPARE(line.left(24), QByteArray("2012-06-17 22:57:09.007 "));
    QCOMPARE(line.mid(24, 998), message.left(998));
    QVERIFY(line.endsWith("m\n"));

    // The seek-failure format with its argument, as the viewer writes it.
    QCOMPARE(formatAt(0, "Could not seek in file (error %d)\n", 9).mid(24),
             QByteArray("Could not seek in file (error 9)\n\n"));

    // Exactly at the limit nothing is lost; one more character is cut.
    QCOMPARE(formatAt(0, "%s", QByteArray(998, 'a').constData()).size(), 1023);
    // 999 characters give the same length as 998, so one was dropped. The 997 below give 1022, so
    // a message that fits is not padded.
    QCOMPARE(formatAt(0, "%s", QByteArray(999, 'a').constData()).size(), 1023);
    QCOMPARE(formatAt(0, "%s", QByteArray(997, 'a').constData()).size(), 1022);
}

void TestLog::writeWithoutSinkOrFile()
{
    CLog* log = CSingleton<CLog>::Instance();
    log->Write("nobody listens %d", 1); // formats and discards, no crash
    QVERIFY(CSingleton<CLog>::Instance() == log);
}

// Shows the order inside Write: the callback reads the log file while it is being called and must
// already find the current line there.
void TestLog::sinkGetsLineAfterFileAppend()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("morvane.log"));
    CLog* log = CSingleton<CLog>::Instance();
    QCOMPARE(log->SetLogFile(path.toStdString()), 0);

    QList<QByteArray> received;
    QByteArray fileAtSinkCall;
    // Appending makes a QByteArray copy of the text, so the list does not depend on the logger's
    // buffer after the call. The file's content is replaced at each call, so after two writes it
    // holds what the second call saw.
    log->callback = [&](char* line) {
        received.append(line);
        fileAtSinkCall = readFile(path);
    };
    log->Write("first %s", "line");
    log->Write("value %d", 42);

    QCOMPARE(received.size(), 2);
    QVERIFY(QString::fromLatin1(received[0]).contains(linePattern));
    QVERIFY(received[0].endsWith(" first line\n"));
    QVERIFY(received[1].endsWith(" value 42\n"));
    QCOMPARE(fileAtSinkCall, received[0] + received[1]); // appended before the sink ran
    QCOMPARE(readFile(path), received[0] + received[1]);
}

// A usable path gives 0. An empty one gives -1 and also stops writing to the earlier file: "not in
// the file" must be missing from the count below.
void TestLog::setLogFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.log"));
    CLog* log = CSingleton<CLog>::Instance();

    QCOMPARE(log->SetLogFile(path.toStdString()), 0);
    QVERIFY(QFile::exists(path)); // the probe creates it
    log->Write("kept");
    QCOMPARE(log->SetLogFile(""), -1);
    log->Write("not in the file");
    const QByteArray content = readFile(path);
    QCOMPARE(content.count('\n'), 1);
    QVERIFY(content.endsWith(" kept\n"));

    // Existing content is appended to, never truncated.
    QCOMPARE(log->SetLogFile(path.toStdString()), 0);
    log->Write("again");
    // Two line feeds, from "kept" and "again": setting the same path a second time neither emptied
    // the file nor brought back the line written in between.
    QCOMPARE(readFile(path).count('\n'), 2);
}

// SetLogFile fails here, yet the path stays set: the next Write tries it, fails and tells the
// callback. The message itself is delivered in any case.
void TestLog::missingFolderSkipsFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing/folder/x.log"));
    CLog* log = CSingleton<CLog>::Instance();
    QCOMPARE(log->SetLogFile(path.toStdString()), -1);

    QList<QByteArray> lines;
    log->callback = [&](char* line) { lines.append(line); };
    log->Write("still delivered");
    log->Write("and again");
    QVERIFY(!QFile::exists(path));

    // The window hears once that the file cannot be appended to, right after the first line.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].endsWith(" still delivered\n"));
    QVERIFY(lines[1].endsWith(" Could not append to the log file " + path.toUtf8()
                              + ": No such file or directory\n"));
    QVERIFY(lines[2].endsWith(" and again\n"));

    // Another file that fails is told again, once.
    const QString other = dir.filePath(QStringLiteral("gone/y.log"));
    log->SetLogFile(other.toStdString());
    log->Write("one");
    log->Write("two");
    // Three more lines: "one", the notice and "two". The notice is therefore at index 4, and
    // setting a new path has made it due again.
    QCOMPARE(lines.size(), 6);
    QVERIFY(lines[4].contains("Could not append to the log file " + other.toUtf8()));
}

// A released logger must leave nothing behind: the next Instance() has no callback, and writing to
// it must not reach the old one. The old pointer is not used after the release.
void TestLog::releaseGivesFreshLogger()
{
    CLog* log = CSingleton<CLog>::Instance();
    log->callback = [](char*) { QFAIL("old sink called"); };
    CSingleton<CLog>::Release();
    CSingleton<CLog>::Release(); // releasing twice is harmless
    QVERIFY(!CSingleton<CLog>::Instance()->callback);
    CSingleton<CLog>::Instance()->Write("fresh");
}

void TestLog::concurrentWriters()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("threads.log"));
    CLog* log = CSingleton<CLog>::Instance();
    QCOMPARE(log->SetLogFile(path.toStdString()), 0);

    // Guards the test's own list, so the test does not rely on the logger calling the callback
    // from one thread at a time.
    std::mutex mutex;
    QList<QByteArray> received;
    log->callback = [&](char* line) {
        std::lock_guard lock(mutex);
        received.append(line);
    };

    constexpr int threadCount = 4;
    constexpr int linesPerThread = 500;
    std::vector<std::thread> threads;
    // The thread number is captured by value, because the loop changes its variable while earlier
    // threads are running.
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < linesPerThread; ++i)
                CSingleton<CLog>::Instance()->Write("thread %d line %d", t, i);
        });
    // All threads must have ended before the list is read below without the mutex.
    for (auto& thread : threads)
        thread.join();

    QCOMPARE(received.size(), threadCount * linesPerThread);
    const QList<QByteArray> fileLines = readFile(path).split('\n');
    QCOMPARE(fileLines.size(), threadCount * linesPerThread + 1); // last element after final LF
    // The element after the final line feed is empty and is left out. Lines mixed together by two
    // threads would break the prefix or the count.
    for (const QByteArray& line : fileLines.mid(0, fileLines.size() - 1))
        QVERIFY2(QString::fromLatin1(line).contains(linePattern), line.constData());

    // Each thread's lines reach the sink in the order it wrote them.
    std::vector<int> next(threadCount, 0);
    for (const QByteArray& line : received) {
        // Split at spaces, a line is date, time, "thread", its number, "line", its number, so the
        // numbers are words 3 and 5.
        const QList<QByteArray> words = line.trimmed().split(' ');
        const int t = words.at(3).toInt();
        QCOMPARE(words.at(5).toInt(), next[static_cast<std::size_t>(t)]++);
    }
}

// A path without control characters is logged as it is, even with spaces or quotes. One control
// character puts the whole path in quotes and escapes it.
void TestLog::pathsStayOnOneLine_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("plain") << QByteArray("/dev/sdb1") << QByteArray("/dev/sdb1");
    QTest::newRow("spaces and quotes, no control") << QByteArray("/tmp/a \"b\".img") << QByteArray("/tmp/a \"b\".img");
    // A file name may contain a line feed. Logged raw, the rest of this one would look like a line
    // of its own.
    QTest::newRow("line feed") << QByteArray("/tmp/a\nOpened /dev/sda") << QByteArray("\"/tmp/a\\nOpened /dev/sda\"");
    QTest::newRow("carriage return, tab, escape")
        << QByteArray("x\r\t\x1b[2J") << QByteArray("\"x\\r\\t\\x1B[2J\"");
    // Once the path is quoted, its own quotes and backslashes need a backslash too, or the end of
    // the text would be unclear. 7F counts as a control character and has no short form, so it
    // becomes \x7F.
    QTest::newRow("quote and backslash beside a control")
        << QByteArray("a\"\\\x7f") << QByteArray("\"a\\\"\\\\\\x7F\"");
}

void TestLog::pathsStayOnOneLine()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, logged);
    QCOMPARE(QByteArray::fromStdString(quoteForLog(path.toStdString())), logged);
}

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
