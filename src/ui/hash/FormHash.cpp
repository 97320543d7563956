/*
 * A dialog that turns a byte range, a fill pattern and a choice of digests into a hash request and
 * shows how it goes; it computes no digest itself. The owner passes ranges to offer(), receives
 * hashRequested once the typed values pass the checks, and reports back through setRunning,
 * showProgress and showResult. The running flag keeps new ranges out during a hash and decides
 * what Esc does.
 */
#include "ui/hash/FormHash.h"

#include "core/BlockMath.h"
#include "core/ByteSearch.h"
#include "platform/Conversions.h"
#include "ui/FramePlacement.h"
#include "ui/find/SearchStatus.h"
#include "ui/Warning.h"

#include "ui_FormHash.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>

namespace {

QString bytesText(std::int64_t bytes, bool exact = false)
{
    return QString::fromStdString(blockmath::sizeText(bytes, exact, blockmath::Decimals::Always));
}

} // namespace

TfrmHash::TfrmHash(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmHash>())
{
    ui->setupUi(this);
    new FramePlacement(this);
    ui->memDigests->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // These three signals fire on what the user does, not on setCurrentIndex or setText; code that
    // fills the fields itself therefore calls choose() or updateVerify() directly.
    connect(ui->cbRange, &QComboBox::activated, this, &TfrmHash::choose);
    connect(ui->edFirst, &QLineEdit::textEdited, this, &TfrmHash::updateVerify);
    connect(ui->edLength, &QLineEdit::textEdited, this, &TfrmHash::updateVerify);
    // An image records MD5 and SHA-1: verifying makes them.
    connect(ui->chbVerify, &QCheckBox::toggled, this, [this](bool on) {
        if (on) {
            ui->chbMd5->setChecked(true);
            ui->chbSha1->setChecked(true);
        }
    });
    connect(ui->btnHash, &QPushButton::clicked, this, &TfrmHash::btnHashClick);
    connect(ui->btnCancel, &QPushButton::clicked, this, &TfrmHash::cancelRequested);
    connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::close);
    connect(ui->btnCopy, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(ui->memDigests->toPlainText() + QLatin1Char('\n'));
    });
}

TfrmHash::~TfrmHash() = default;

void TfrmHash::offer(const std::vector<Choice>& choices, int preferred)
{
    // While a hash runs, the fields and the progress bar describe it, so a new list is dropped,
    // not queued.
    if (running)
        return;
    offered = choices;
    ui->cbRange->clear();
    for (const Choice& choice : offered)
        ui->cbRange->addItem(choice.label);
    // An index outside the list leaves the two fields as they were.
    if (preferred >= 0 && preferred < static_cast<int>(offered.size())) {
        ui->cbRange->setCurrentIndex(preferred);
        choose(preferred);
    }
    ui->pbHash->setValue(0);
    ui->lblProgress->clear();
}

void TfrmHash::choose(int index)
{
    if (index < 0 || index >= static_cast<int>(offered.size()))
        return;
    ui->edFirst->setText(QString::number(offered[static_cast<std::size_t>(index)].first));
    ui->edLength->setText(QString::number(offered[static_cast<std::size_t>(index)].length));
    updateVerify();
}

void TfrmHash::updateVerify()
{
    // Only all of an image that records its hashes can be verified against them.
    const int index = ui->cbRange->currentIndex();
    // The fields are compared as text with what choose() wrote, so an edit that changes them ends
    // the match and typing the same digits again restores it.
    const bool whole = index >= 0 && index < static_cast<int>(offered.size()) && offered[static_cast<std::size_t>(index)].wholeImage
                       && ui->edFirst->text() == QString::number(offered[static_cast<std::size_t>(index)].first)
                       && ui->edLength->text() == QString::number(offered[static_cast<std::size_t>(index)].length);
    ui->chbVerify->setVisible(std::any_of(offered.begin(), offered.end(), [](const Choice& c) { return c.wholeImage; }));
    ui->chbVerify->setEnabled(whole);
    // Without a match the tick is removed, so that a disabled box does not stay ticked; with one
    // it is set again, even if the user had cleared it. Setting it fires toggled, which ticks MD5
    // and SHA-1 too.
    if (!whole)
        ui->chbVerify->setChecked(false);
    else if (!ui->chbVerify->isChecked())
        ui->chbVerify->setChecked(true);
}

void TfrmHash::btnHashClick()
{
    // The fallback of -1 makes text that cannot be read as a number fail the test below. Comparing
    // length with INT64_MAX - first keeps first + length from overflowing: with first 512, the
    // largest length accepted is INT64_MAX - 512.
    const std::int64_t first = platform::StrToNonNegativeDef(ui->edFirst->text().toStdString(), INT64_MAX, -1);
    const std::int64_t length = platform::StrToNonNegativeDef(ui->edLength->text().toStdString(), INT64_MAX, -1);
    if (first < 0 || length < 0 || length > INT64_MAX - first) {
        ShowWarning(this, tr("Type the first byte and how many bytes to hash as whole numbers."));
        return;
    }
    const core::ParsedPattern fill = core::parseHexPattern(ui->edFill->text().toStdString());
    if (!fill.error.empty() || fill.bytes.empty() || fill.bytes.size() > 4096) {
        ShowWarning(this, tr("The fill is not hex bytes: %1").arg(QString::fromStdString(fill.error.empty() ? "no bytes" : fill.error)));
        return;
    }
    protocol::HashRequest request;
    request.first = first;
    // The end is exclusive: first 512 and length 1024 give 1536, while the name made below tells
    // the last byte, 1535.
    request.end = first + length;
    request.fill = fill.bytes;
    request.verifyStored = ui->chbVerify->isEnabled() && ui->chbVerify->isChecked();
    request.algorithms = (ui->chbMd5->isChecked() ? protocol::Md5 : 0) | (ui->chbSha1->isChecked() ? protocol::Sha1 : 0)
                         | (ui->chbSha256->isChecked() ? protocol::Sha256 : 0);
    // An image records MD5 and SHA-1: verifying makes them too.
    if (request.verifyStored)
        request.algorithms |= protocol::Md5 | protocol::Sha1;
    if (request.algorithms == 0) {
        ShowWarning(this, tr("Choose at least one digest."));
        return;
    }
    // The name of a range offered, else the bytes typed.
    QString name;
    // Here the parsed numbers are compared, not the text. A range that differs from the selected
    // choice borrows the name of the last one offered, so the order given to offer() matters; with
    // nothing offered the name stays empty.
    const int index = ui->cbRange->currentIndex();
    if (index >= 0 && index < static_cast<int>(offered.size()) && offered[static_cast<std::size_t>(index)].first == first
        && offered[static_cast<std::size_t>(index)].length == length)
        name = offered[static_cast<std::size_t>(index)].name;
    else if (!offered.empty())
        name = tr("%1 (bytes %2 to %3)").arg(offered.back().name).arg(first).arg(first + length - 1);
    // Cleared after the last check, so that a refused request leaves the former digests on show,
    // and before the signal, so that an answer given during it is not wiped.
    ui->memDigests->clear();
    ui->lblOutcome->clear();
    ui->btnCopy->setEnabled(false);
    emit hashRequested(request, name);
}

void TfrmHash::setRunning(bool on)
{
    running = on;
    ui->btnHash->setEnabled(!on);
    ui->btnCancel->setEnabled(on);
    if (on) {
        ui->pbHash->setValue(0);
        ui->lblProgress->setText(tr("Hashing…"));
    }
}

void TfrmHash::showProgress(std::int64_t done, std::int64_t total, std::int64_t elapsedMs)
{
    // Thousandths, capped at 1000: 250 of 1000 bytes gives 250, told as 25 %. Dividing by 10 drops
    // the rest, so 999 still reads 99 %. A total of 0 counts as complete, which avoids dividing by
    // it.
    const int permille = total > 0 ? static_cast<int>(std::min<std::int64_t>(1000, done * 1000 / total)) : 1000;
    ui->pbHash->setValue(permille);
    QString text = tr("Hashed %1 of %2 (%3 %).").arg(bytesText(done), bytesText(total)).arg(permille / 10);
    // Requiring a full second and some bytes done keeps the rate above zero for the division
    // below. 50,000,000 of 150,000,000 bytes in 2000 ms make 25,000,000 per second, which leaves 4
    // seconds.
    if (elapsedMs >= 1000 && done > 0) {
        const double rate = static_cast<double>(done) * 1000.0 / static_cast<double>(elapsedMs);
        text += tr(" %1/s").arg(bytesText(static_cast<std::int64_t>(rate)));
        text += tr(", about %1 left.").arg(SearchStatus::timeText(static_cast<std::int64_t>(static_cast<double>(total - done) / rate)));
    }
    ui->lblProgress->setText(text);
}

void TfrmHash::showResult(const QStringList& lines, const QString& text, bool done)
{
    ui->memDigests->setPlainText(lines.join(QLatin1Char('\n')));
    // The copy button takes its text from memDigests, so it is enabled only when there are lines.
    ui->btnCopy->setEnabled(!lines.isEmpty());
    ui->lblOutcome->setText(text);
    ui->lblProgress->clear();
    // Done: the bar says so; otherwise it keeps how far it got (or is empty).
    if (done)
        ui->pbHash->setValue(ui->pbHash->maximum());
    else if (text.isEmpty())
        ui->pbHash->setValue(0);
}

void TfrmHash::keyPressEvent(QKeyEvent* event)
{
    // Esc stops a hash that runs; else it closes.
    if (event->key() == Qt::Key_Escape && running) {
        // Returning here keeps QDialog from closing the window on Esc. The flag stays set until
        // setRunning(false), so pressing Esc again before then repeats the request.
        emit cancelRequested();
        return;
    }
    QDialog::keyPressEvent(event);
}
