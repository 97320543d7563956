#pragma once

#include "support/SlowDisk.h"
#include "ui/FormMain.h"

#include <QLabel>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>

// A main window made afresh for each test, in a folder of its own with its executable's name,
// its INI and its log, showing a fixture of 40 whole blocks and 100 bytes of the 41st; and the
// steps the tests of the main window take (open, go to, press, find) each waiting until the
// block asked for has come.
class MainWindowFixture : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

protected:
    template <class T> T* child(const char* name)
    {
        T* widget = window->findChild<T*>(QLatin1String(name));
        if (!widget)
            qFatal("no child %s", name);
        return widget;
    }
    // Each waits until the block asked for has come (or failed).
    void openPath(const QString& path, bool readOnly = true);
    void goTo(const QString& text);
    void press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void settle();
    QString cell(int row, int column) const;
    QString status() const { return window->findChild<QLabel*>(QStringLiteral("lblMessage"))->text(); }
    // The grid shows block `block` of the fixture: its first `count` bytes, the cells after
    // them blank.
    bool gridShowsBlock(std::int64_t block, int count = 512) const;
    QStringList warningTexts() const;
    // Types `text` into the find bar as `type` and presses `key`; waits until the search has
    // ended and any hit is on show.
    void find(const QString& text, const QString& type, Qt::Key key = Qt::Key_Return,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    QList<int> selectedBytes() const;

    QString exeName() const { return dir->filePath(QStringLiteral("morvane")); }
    QString besideExe(const char* extension) const { return exeName() + QLatin1String(extension); }
    void writeIni(const QByteArray& text);
    void recreateWindow();

    std::unique_ptr<QTemporaryDir> dir; // a fresh folder for each test: executable, INI, log
    QString fixture; // 40 whole blocks and 100 bytes of the 41st
    std::unique_ptr<TfrmMain> window;
    QList<QByteArray> logLines;
};

// True while a descriptor of this process refers to `path`.
bool holdsOpen(const QString& path);

// Starts a slow disk; skips the test where this machine cannot have one.
#define START_SLOW_DISK(disk, ...)                                                                \
    SlowDisk disk(SlowDisk::Options{__VA_ARGS__});                                               \
    if (disk.unavailable())                                                                      \
        QSKIP(qPrintable(disk.error()));                                                         \
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));
