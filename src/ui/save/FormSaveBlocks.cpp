/*
 * Takes a range of blocks, a target file and a fill from the user, has volume::BlockSaver save
 * them, and shows how that goes. btnStartClick() checks the fields, lets the saver check the
 * request, asks the user about what is doubtful and only then starts. From there the saver's
 * signals drive the dialog: progressed redraws the numbers, finished writes the outcome and gives
 * Start back. The saver belongs to the session, so setSaver() must follow when the session
 * changes.
 */
#include "ui/save/FormSaveBlocks.h"

#include "core/BlockMath.h"
#include "core/ByteSearch.h"
#include "platform/Conversions.h"
#include "ui/FramePlacement.h"
#include "ui/TypedPath.h"
#include "ui/Warning.h"
#include "volume/BlockSaver.h"

#include "ui_FormSaveBlocks.h"

#include <QFileDialog>

namespace {

// The outcome texts ask for exact sizes; the running progress and the question about free space
// leave `exact` off.
QString bytesText(std::int64_t bytes, bool exact = false)
{
    return QString::fromStdString(blockmath::sizeText(bytes, exact, blockmath::Decimals::Always));
}

// Two units at most, the rest cut off: 150 gives "2 min 30 s", and 3725 gives "1 h 2 min" (3725 %
// 3600 = 125, 125 / 60 = 2). A negative number means that the time is not known.
QString durationText(std::int64_t seconds)
{
    if (seconds < 0)
        return QObject::tr("not known yet");
    if (seconds < 60)
        return QObject::tr("%1 s").arg(seconds);
    if (seconds < 3600)
        return QObject::tr("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QObject::tr("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

} // namespace

TfrmSaveBlocks::TfrmSaveBlocks(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmSaveBlocks>())
{
    ui->setupUi(this);
    new FramePlacement(this); // where it was left when it is shown again, not placed anew
    connect(ui->btnStart, &QPushButton::clicked, this, &TfrmSaveBlocks::btnStartClick);
    connect(ui->btnBrowse, &QPushButton::clicked, this, &TfrmSaveBlocks::btnBrowseClick);
    // Only asks the saver to stop; the buttons change when finished arrives in saveFinished().
    connect(ui->btnCancel, &QPushButton::clicked, this, [this] {
        if (saver)
            saver->cancel();
    });
    connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::close);
}

// Defined here, where the generated Ui class is complete, as unique_ptr needs it to be for
// deleting.
TfrmSaveBlocks::~TfrmSaveBlocks() = default;

void TfrmSaveBlocks::setSaver(volume::BlockSaver* blockSaver)
{
    // The same saver may be set again, as happens when the dialog is reopened; without this its
    // signals would be connected twice and each slot would run twice.
    if (saver)
        saver->disconnect(this);
    saver = blockSaver;
    // Start stays enabled without a saver, so that a click can say that no volume is open.
    ui->btnStart->setEnabled(!saver || !saver->running());
    ui->btnCancel->setEnabled(saver && saver->running());
    if (!saver)
        return;
    connect(saver, &volume::BlockSaver::progressed, this, &TfrmSaveBlocks::showProgress);
    connect(saver, &volume::BlockSaver::finished, this, &TfrmSaveBlocks::saveFinished);
}

void TfrmSaveBlocks::offer(std::int64_t first, std::int64_t last)
{
    // The fields describe the running save, and its progress must not be wiped.
    if (saver && saver->running())
        return;
    ui->edFrom->setText(QString::number(first));
    ui->edTo->setText(QString::number(last));
    ui->pbSave->setValue(0);
    ui->lblProgress->clear();
}

void TfrmSaveBlocks::btnBrowseClick()
{
    // No question about overwriting here: Start asks it, and leaves it out when the save goes on
    // with an existing file.
    const QString chosen = QFileDialog::getSaveFileName(this, tr("Save blocks to"), ui->edFile->text(), QString(), nullptr,
                                                        QFileDialog::DontConfirmOverwrite);
    if (!chosen.isEmpty())
        ui->edFile->setText(chosen);
}

void TfrmSaveBlocks::btnStartClick()
{
    // Text that gives no usable number becomes -1. A bad start fails first < 0; a bad end fails
    // last < first, as first is at least 0 by then. Equal numbers pass and mean one block.
    const std::int64_t first = platform::StrToNonNegativeDef(ui->edFrom->text().toStdString(), blockmath::MaxBlockNumber, -1);
    const std::int64_t last = platform::StrToNonNegativeDef(ui->edTo->text().toStdString(), blockmath::MaxBlockNumber, -1);
    if (first < 0 || last < first) {
        ShowWarning(this, tr("The blocks to save are not a range: from %1 to %2.").arg(ui->edFrom->text(), ui->edTo->text()));
        return;
    }
    const core::ParsedPattern fill = core::parseHexPattern(ui->edFill->text().toStdString());
    if (!fill.error.empty()) {
        ShowWarning(this, tr("The fill is not hex bytes: %1").arg(QString::fromStdString(fill.error)));
        return;
    }
    if (!saver) {
        ShowWarning(this, tr("Could not save blocks") + QLatin1Char('\n') + tr("No volume is open."));
        return;
    }
    volume::BlockSaver::Request request;
    // The path as it will be used goes back into the field, so that the user sees what the target
    // is.
    ui->edFile->setText(typedPath(ui->edFile->text().trimmed()));
    request.target = ui->edFile->text();
    request.from = first * blockmath::BlockSize;
    // The end is exclusive, hence the + 1: blocks 2 to 3 run from 2 to 4 block sizes, which is two
    // blocks.
    request.to = (last + 1) * blockmath::BlockSize;
    request.fill = fill.bytes;
    const volume::BlockSaver::Check check = saver->check(request);
    // A refusal is final; the two questions after it can be answered with going on. Nothing has
    // been started yet, so each early return leaves the dialog as it was.
    if (!check.refusal.isEmpty()) {
        ShowWarning(this, check.refusal);
        return;
    }
    if (check.targetExists && !check.resumes
        && !AskToGoOn(this, tr("%1 exists. Overwrite it with the blocks?").arg(request.target)))
        return;
    // A negative freeBytes means that the free space is not known, and then nothing is asked.
    if (check.freeBytes >= 0 && check.freeBytes < check.toWrite
        && !AskToGoOn(this, tr("Only %1 are free where %2 is to be saved, and the range needs %3. Start all the same?")
                                .arg(bytesText(check.freeBytes), request.target, bytesText(check.toWrite))))
        return;
    QString reason;
    if (!saver->start(request, reason)) {
        ShowWarning(this, tr("Could not save blocks") + QLatin1Char('\n') + reason);
        return;
    }
    emit logLine(tr("Saving blocks %1 to %2 to %3%4")
                     .arg(first)
                     .arg(last)
                     .arg(request.target)
                     .arg(check.resumes ? tr(", going on from %1").arg(saver->mapPath()) : QString()));
    ui->btnStart->setEnabled(false);
    ui->btnCancel->setEnabled(true);
    // Shows the first numbers at once, without waiting for the saver's first signal.
    showProgress();
}

void TfrmSaveBlocks::showProgress()
{
    const volume::BlockSaver::Progress p = saver->progress();
    // Without a total there is no share to show, and the division below would be by zero.
    if (p.total <= 0)
        return;
    // In thousandths, with unreadable bytes counted as dealt with: 600 saved and 150 unreadable of
    // 1000 give 750.
    ui->pbSave->setValue(static_cast<int>((p.saved + p.unreadable) * 1000 / p.total));
    ui->lblProgress->setText(tr("Saved %1 of %2 · %3/s · unreadable %4 · time left %5")
                                 .arg(bytesText(p.saved), bytesText(p.total), bytesText(static_cast<std::int64_t>(p.rate)),
                                      bytesText(p.unreadable), durationText(p.secondsLeft)));
}

void TfrmSaveBlocks::saveFinished(bool cancelled, const QString& error)
{
    ui->btnStart->setEnabled(true);
    ui->btnCancel->setEnabled(false);
    const volume::BlockSaver::Progress p = saver->progress();
    QString text;
    // An error outranks a cancel, so a save that ends with both is told as stopped by the error.
    if (!error.isEmpty())
        text = tr("The save stopped: %1.").arg(error);
    else if (cancelled)
        text = tr("Cancelled: %1 saved, %2 unreadable, %3 not read yet; saving again goes on from the map.")
                   .arg(bytesText(p.saved, true), bytesText(p.unreadable, true), bytesText(p.pending, true));
    else
        text = tr("Saved %1: %2 could not be read (filled).").arg(bytesText(p.total, true), bytesText(p.unreadable, true));
    if (!saver->digestNote().isEmpty())
        text += QLatin1Char(' ') + saver->digestNote();
    ui->lblProgress->setText(text);
    // The map's path goes to the log line only; the label keeps the shorter text.
    emit logLine(text + tr(" Map: %1").arg(saver->mapPath()));
}
