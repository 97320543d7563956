/*
 * Shows two blocks of bytes one above the other and turns what the user types, clicks or picks
 * from the menus into signals; it does no comparing and opens no volume itself. Its owner listens
 * to those signals and answers through the setters, which fill the fields and enable or disable
 * the controls. The typed numbers stay in the fields as text and are checked only when read, so
 * the owner asks for starts and length after startsChanged and must handle unusable ones.
 */
#include "ui/compare/FormCompare.h"

#include "platform/Conversions.h"
#include "ui/ButtonKeys.h"
#include "ui/DeviceSuggestions.h"
#include "ui/location/LocationBar.h"
#include "ui/StatusMessage.h"
#include "ui/TypedPath.h"
#include "ui/values/ValuesPanel.h"
#include "ui_FormCompare.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>

namespace {

// Gives 0 to MaxBlockNumber for a usable number and -1 for anything else, so callers test for a
// negative result. The length field is read through it too and so has the same upper limit.
std::int64_t typedBlock(const QLineEdit* field)
{
    return platform::StrToNonNegativeDef(field->text().trimmed().toStdString(), BlockModel::MaxBlockNumber, -1);
}

} // namespace

TfrmCompare::TfrmCompare(QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::TfrmCompare>())
{
    ui->setupUi(this);
    // The block field goes to the upper grid alone: there is one block number for the window,
    // counted from each side's start.
    upper = new BlockGrid(ui->gridLeft, ui->edCompareBlock);
    lower = new BlockGrid(ui->gridRight, nullptr);
    upper->attachTextView(ui->tblLeftText);
    lower->attachTextView(ui->tblRightText);
    // Two blocks and their texts fit a 1024 x 768 screen one above the other.
    upper->compact();
    lower->compact();
    // The text's rows beside the grid's, below its column numbers.
    ui->upperTextTop->changeSize(0, upper->headerHeight() + ui->gridLeft->frameWidth() - ui->tblLeftText->frameWidth(),
                                 QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The height is the grid's header and frame less the text view's own frame: a header of 20
    // with frames of 2 and 1 gives 21, which puts the first rows level.
    ui->lowerTextTop->changeSize(0, lower->headerHeight() + ui->gridRight->frameWidth() - ui->tblRightText->frameWidth(),
                                 QSizePolicy::Fixed, QSizePolicy::Fixed);
    ui->gridLeft->setAccessibleName(tr("Bytes of the upper side"));
    ui->gridRight->setAccessibleName(tr("Bytes of the lower side"));
    ui->tblLeftText->setAccessibleName(tr("Characters of the upper side"));
    ui->tblRightText->setAccessibleName(tr("Characters of the lower side"));
    upperGo = new QMenu(this);
    lowerGo = new QMenu(this);
    upperLocation = new LocationBar(ui->stLeftLocation, upperGo, this);
    lowerLocation = new LocationBar(ui->stRightLocation, lowerGo, this);
    message = new StatusMessage(ui->StatusBar);
    new DeviceSuggestions(ui->edOtherPath);
    pressButtonsOnEnter(this);

    // The tidied path is written back before the signal, so the field and the listener have the
    // same text.
    const auto open = [this] {
        ui->edOtherPath->setText(typedPath(ui->edOtherPath->text()));
        emit openRequested(ui->edOtherPath->text());
    };
    connect(ui->btnOtherOpen, &QPushButton::clicked, this, open);
    connect(ui->edOtherPath, &QLineEdit::returnPressed, this, open);
    connect(ui->btnOtherBrowse, &QPushButton::clicked, this, &TfrmCompare::browse);
    // The number goes out unchecked: -1 reaches the listener when the field holds no usable block.
    const auto go = [this] { emit goToRequested(typedBlock(ui->edCompareBlock)); };
    connect(ui->btnCompareGo, &QPushButton::clicked, this, go);
    connect(ui->edCompareBlock, &QLineEdit::returnPressed, this, go);
    connect(ui->btnApplyStarts, &QPushButton::clicked, this, &TfrmCompare::startsChanged);
    connect(ui->edLeftStart, &QLineEdit::returnPressed, this, &TfrmCompare::startsChanged);
    connect(ui->edRightStart, &QLineEdit::returnPressed, this, &TfrmCompare::startsChanged);
    connect(ui->edCompareLength, &QLineEdit::returnPressed, this, &TfrmCompare::startsChanged);
    // Both grids raise the same signal, which doesn't tell the side, so paging in either moves the
    // comparison as a whole.
    for (BlockGrid* side : {upper, lower})
        connect(side, &BlockGrid::pageRequested, this, &TfrmCompare::pageRequested);
    connect(ui->actNextDifference, &QAction::triggered, this, &TfrmCompare::nextRequested);
    connect(ui->actPreviousDifference, &QAction::triggered, this, &TfrmCompare::previousRequested);
    connect(ui->actWholeRange, &QAction::triggered, this, &TfrmCompare::wholeRequested);
    connect(ui->actCancelCompare, &QAction::triggered, this, &TfrmCompare::cancelRequested);
    // The flag picks the format: false for the cmp list, true for CSV.
    connect(ui->actExportCmp, &QAction::triggered, this, [this] { emit exportRequested(false); });
    connect(ui->actExportCsv, &QAction::triggered, this, [this] { emit exportRequested(true); });
    connect(ui->actCloseCompare, &QAction::triggered, this, &QWidget::close);
    // The inspector takes the texts' place, beside both grids: the window stays as large.
    ui->tblCompareInspector->setMinimumWidth(ui->tblLeftText->width());
    connect(ui->actShowCompareInspector, &QAction::toggled, this, [this](bool on) {
        ui->tblLeftText->setVisible(!on);
        ui->tblRightText->setVisible(!on);
        ui->tblCompareInspector->setVisible(on);
        emit inspectorShown(on);
    });
    // Nothing can be compared until the owner says so.
    setComparable(false);
}

// Defined here, where Ui::TfrmCompare is a complete type, as the unique_ptr needs to delete it.
TfrmCompare::~TfrmCompare() = default;

ValuesPanel* TfrmCompare::inspector() const { return ui->tblCompareInspector; }

// The upper side is also the answer when neither grid has the focus, for example while a path is
// being typed.
protocol::Side TfrmCompare::focusedSide() const
{
    return lower->hasFocus() ? protocol::Side::Right : protocol::Side::Left;
}

// With two places of one volume there is no other path to ask for, so its whole row is hidden.
void TfrmCompare::setTwoPlaces(bool twoPlaces)
{
    for (QWidget* widget : {static_cast<QWidget*>(ui->lblOtherPath), static_cast<QWidget*>(ui->edOtherPath),
                            static_cast<QWidget*>(ui->btnOtherOpen), static_cast<QWidget*>(ui->btnOtherBrowse)})
        widget->setVisible(!twoPlaces);
    setWindowTitle(twoPlaces ? tr("Compare two places") : tr("Compare"));
}

QString TfrmCompare::otherPath() const { return ui->edOtherPath->text(); }

// Only fills the field: openRequested is left to Enter, the button and the file dialog.
void TfrmCompare::setOtherPath(const QString& path) { ui->edOtherPath->setText(path); }

void TfrmCompare::focusOtherPath()
{
    ui->edOtherPath->setFocus(Qt::ShortcutFocusReason);
    ui->edOtherPath->selectAll();
}

// Setting the text raises no goToRequested, which hangs on Enter and the button, so the owner can
// call this while answering that signal.
void TfrmCompare::showBlock(std::int64_t block)
{
    ui->edCompareBlock->setText(QString::fromStdString(platform::IntToStr(block)));
}

// A negative length, meaning to the ends, is shown as an empty field, which typedLength reads back
// as -1.
void TfrmCompare::showStarts(std::int64_t left, std::int64_t right, std::int64_t length)
{
    ui->edLeftStart->setText(QString::fromStdString(platform::IntToStr(left)));
    ui->edRightStart->setText(QString::fromStdString(platform::IntToStr(right)));
    ui->edCompareLength->setText(length >= 0 ? QString::fromStdString(platform::IntToStr(length)) : QString());
}

// There are three outcomes: an empty field gives -1, to the ends; a number from 1 up gives itself;
// 0 or unreadable text gives nullopt. Callers must therefore not take -1 for an error.
std::optional<std::int64_t> TfrmCompare::typedLength() const
{
    if (ui->edCompareLength->text().trimmed().isEmpty())
        return -1;
    const std::int64_t length = typedBlock(ui->edCompareLength);
    if (length < 1)
        return std::nullopt;
    return length;
}

// Both starts or none: 0 and 500 give the pair, but one unreadable field gives nullopt even if the
// other is good. Unlike a length, a start may be 0.
std::optional<std::pair<std::int64_t, std::int64_t>> TfrmCompare::typedStarts() const
{
    const std::int64_t left = typedBlock(ui->edLeftStart);
    const std::int64_t right = typedBlock(ui->edRightStart);
    if (left < 0 || right < 0)
        return std::nullopt;
    return std::pair{left, right};
}

void TfrmCompare::setRunning(bool running) { ui->actCancelCompare->setEnabled(running); }

void TfrmCompare::setExportable(bool exportable)
{
    ui->actExportCmp->setEnabled(exportable);
    ui->actExportCsv->setEnabled(exportable);
}

// The path row stays enabled, since opening another volume is the way to become comparable. Cancel
// and the exports have their own switches, setRunning and setExportable.
void TfrmCompare::setComparable(bool comparable)
{
    for (QAction* action : {ui->actNextDifference, ui->actPreviousDifference, ui->actWholeRange})
        action->setEnabled(comparable);
    for (QWidget* widget : {static_cast<QWidget*>(ui->edCompareBlock), static_cast<QWidget*>(ui->btnCompareGo),
                            static_cast<QWidget*>(ui->edLeftStart), static_cast<QWidget*>(ui->edRightStart),
                            static_cast<QWidget*>(ui->edCompareLength), static_cast<QWidget*>(ui->btnApplyStarts)})
        widget->setEnabled(comparable);
}

// Starts in the folder of the path now in the field. Cancelling leaves that path as it was; a
// choice replaces it and is opened at once, as if typed and entered.
void TfrmCompare::browse()
{
    QFileDialog chooser(this, tr("Compare with"), QFileInfo(ui->edOtherPath->text()).absolutePath());
    chooser.setObjectName(QStringLiteral("dlgCompareWith"));
    chooser.setFileMode(QFileDialog::ExistingFile);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    ui->edOtherPath->setText(chooser.selectedFiles().constFirst());
    emit openRequested(ui->edOtherPath->text());
}

// However the window is closed, by the menu action or by its frame, it passes here, so closed is
// the one place for the owner to let go of what the window used.
void TfrmCompare::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    emit closed();
}
