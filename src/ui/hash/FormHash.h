#pragma once

#include "protocol/Hash.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace Ui {
class TfrmHash;
}

// File ▸ Hash blocks…: what to hash (the selected bytes, the block on show, a partition or file
// system, the whole volume, or any bytes typed in), the digests (MD5, SHA-1, SHA-256, any of
// them in one pass), the fill for what cannot be read; then the progress with Cancel, and the
// digests as the sum tools print them, to copy. It stays open beside the main window while the
// hash runs.
class TfrmHash : public QDialog {
    Q_OBJECT

public:
    // One range offered: its words in the list, its bytes, and the name its lines give it.
    struct Choice {
        QString label;
        std::int64_t first = 0;
        std::int64_t length = 0;
        QString name;
        bool wholeImage = false; // the whole of an image that records its own hashes
    };

    explicit TfrmHash(QWidget* parent = nullptr);
    ~TfrmHash() override;

    // The ranges offered, `preferred` of them chosen; the fields keep what was typed while a
    // hash runs.
    void offer(const std::vector<Choice>& choices, int preferred);
    // A hash runs (Hash is off, Cancel on) or not.
    void setRunning(bool running);
    // `done` of `total` bytes hashed in `elapsedMs`.
    void showProgress(std::int64_t done, std::int64_t total, std::int64_t elapsedMs);
    // The outcome: the digests' lines (none when there are none) and what is to be said.
    void showResult(const QStringList& lines, const QString& text, bool done);

signals:
    // Hash pressed: the request and the name its lines give the bytes.
    void hashRequested(const protocol::HashRequest& request, const QString& name);
    void cancelRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void choose(int index);
    void btnHashClick();
    void updateVerify();

    std::unique_ptr<Ui::TfrmHash> ui;
    std::vector<Choice> offered;
    bool running = false;
};
