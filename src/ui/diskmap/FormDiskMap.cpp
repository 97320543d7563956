/*
 * Ties the disk map's widgets together and passes requests on: clicks leave as signals, while data
 * comes in through showContent() and showRuns(). The map keeps the layers and their colours, so
 * the legend is rebuilt from it after each change of a layer. The list's rows and `listed` share
 * one order, which is how an activated row finds its block.
 */
#include "ui/diskmap/FormDiskMap.h"

#include "ui/diskmap/DiskMapView.h"
#include "ui/FramePlacement.h"

#include "ui_FormDiskMap.h"

TfrmDiskMap::TfrmDiskMap(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmDiskMap>())
{
    // Creates the widgets, so it must come before any use of a ui member.
    ui->setupUi(this);
    new FramePlacement(this);
    // The boxes add up to one bit mask: Layout and Content alone give 1 | 4 = 5, none gives 0.
    const auto layers = [this] {
        ui->mapView->setLayers((ui->chbLayout->isChecked() ? DiskMapView::Layout : 0)
                               | (ui->chbAllocation->isChecked() ? DiskMapView::Allocation : 0)
                               | (ui->chbContent->isChecked() ? DiskMapView::Content : 0)
                               | (ui->chbReading->isChecked() ? DiskMapView::Reading : 0)
                               | (ui->chbMarks->isChecked() ? DiskMapView::Marks : 0));
        // After setLayers(), since legend() answers for the layers shown at that moment.
        updateLegend();
    };
    for (QCheckBox* box : {ui->chbLayout, ui->chbAllocation, ui->chbContent, ui->chbReading, ui->chbMarks})
        connect(box, &QCheckBox::toggled, this, layers);
    connect(ui->btnZoomIn, &QPushButton::clicked, ui->mapView, &DiskMapView::zoomIn);
    connect(ui->btnZoomOut, &QPushButton::clicked, ui->mapView, &DiskMapView::zoomOut);
    connect(ui->mapView, &DiskMapView::goToRequested, this, &TfrmDiskMap::goToRequested);
    connect(ui->mapView, &DiskMapView::told, ui->lblCell, &QLabel::setText);
    connect(ui->lvRuns, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        const int index = ui->lvRuns->indexOfTopLevelItem(item);
        // A row not found is -1; testing that first keeps the cast from turning it into a huge
        // index.
        if (index >= 0 && static_cast<std::size_t>(index) < listed.size())
            emit goToRequested(listed[static_cast<std::size_t>(index)].first);
    });
    connect(ui->btnContent, &QPushButton::clicked, this, &TfrmDiskMap::contentRequested);
    connect(ui->btnCancelContent, &QPushButton::clicked, this, &TfrmDiskMap::cancelContentRequested);
    connect(ui->btnSavePng, &QPushButton::clicked, this, &TfrmDiskMap::savePngRequested);
    connect(ui->btnSaveCsv, &QPushButton::clicked, this, &TfrmDiskMap::saveCsvRequested);
    connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::close);
    // No box has been toggled yet, so the first legend is made by hand.
    updateLegend();
}

// Defined here, where Ui::TfrmDiskMap is complete, as the unique_ptr's deleter needs.
TfrmDiskMap::~TfrmDiskMap() = default;

DiskMapView* TfrmDiskMap::view() const { return ui->mapView; }

void TfrmDiskMap::updateLegend()
{
    QStringList items;
    // The words are escaped because the label shows markup, and both arguments go in one arg()
    // call so that a "%1" in the words is not taken for a marker.
    for (const auto& [words, colour] : ui->mapView->legend())
        items << QStringLiteral("<span style=\"color:%1\">\u25A0</span>&nbsp;%2").arg(colour.name(), words.toHtmlEscaped());
    if (ui->chbMarks->isChecked())
        items << tr("outlined: the block on show; \u25E5 a bookmark; \u25CF a search's hit; "
                    "an orange foot: differs in a comparison").toHtmlEscaped();
    ui->lblLegend->setText(items.join(QStringLiteral(" &nbsp; ")));
    // The colours' words, for those who do not see them.
    ui->lblLegend->setAccessibleName(tr("Legend"));
}

void TfrmDiskMap::showContent(std::int64_t done, std::int64_t total, bool running, const QString& text)
{
    // In thousandths, multiplied before dividing: 3 of 8 gives 375, where 3 / 8 first would give
    // 0. A total of 0 shows 0.
    ui->pbContent->setValue(total > 0 ? static_cast<int>(done * 1000 / total) : 0);
    ui->lblContent->setText(text);
    ui->btnContent->setEnabled(!running && done < total);
    ui->btnCancelContent->setEnabled(running);
}

void TfrmDiskMap::showRuns(const std::vector<Run>& runs)
{
    // Kept as a row number, because clear() deletes the items.
    const int was = ui->lvRuns->currentItem() ? ui->lvRuns->indexOfTopLevelItem(ui->lvRuns->currentItem()) : -1;
    listed = runs;
    ui->lvRuns->clear();
    for (const Run& run : runs)
        new QTreeWidgetItem(ui->lvRuns, {run.text});
    // With row 7 current and only five new runs, no row is restored.
    if (was >= 0 && was < ui->lvRuns->topLevelItemCount())
        ui->lvRuns->setCurrentItem(ui->lvRuns->topLevelItem(was));
}
