#include "ui/FormSettings.h"

#include "ui/ButtonKeys.h"
#include "ui/FramePlacement.h"
#include "platform/Conversions.h"
#include "ui_FormSettings.h"

#include <QKeyEvent>
#include <QShowEvent>

TfrmSettings::TfrmSettings(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmSettings>())
{
    ui->setupUi(this);
    pressButtonsOnEnter(this);
    new FramePlacement(this);
    // A single border with the system menu only: no resizing, no minimize or maximize.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());

    // What is stored follows what the controls show, however they changed: a click, a key, or
    // a screen reader's or voice control's action. Only the dialog's own filling of the
    // controls when it is shown stores nothing.
    connect(ui->chbAlwaysOnTop, &QCheckBox::toggled, this, &TfrmSettings::chbAlwaysOnTopClick);
    connect(ui->cmbMaxUiLogLines, &QComboBox::currentIndexChanged, this, &TfrmSettings::cmbMaxUiLogLinesChange);
    connect(ui->btnApply, &QPushButton::clicked, this, &TfrmSettings::btnApplyClick);
    connect(ui->btnCancel, &QPushButton::clicked, this, &TfrmSettings::btnCancelClick);
}

TfrmSettings::~TfrmSettings() = default;

void TfrmSettings::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TfrmSettings::keyPressEvent(QKeyEvent* event)
{
    // Escape would reject a Qt dialog; this one closes through its buttons or title bar only.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TfrmSettings::FormShow()
{
    if (!appSettings)
        return;
    tmpSettings = *appSettings;
    filling = true;
    // Each showing starts at the first control of the tab order, the page tabs.
    ui->pcGeneral->setFocus();
    ui->chbAlwaysOnTop->setChecked(tmpSettings._frmMain.AlwaysOnTop);
    ui->chbLogToFile->setChecked(tmpSettings.logging.LogToFile);

    // The first capacity not below the stored one, else the largest. The stored value stays in
    // the working copy until the user picks an item.
    QComboBox* list = ui->cmbMaxUiLogLines;
    list->setCurrentIndex(-1);
    for (int i = 0; i < list->count(); ++i) {
        const auto capacity = static_cast<std::uint32_t>(
            platform::StrToIntDef(list->itemText(i).toStdString(), 0));
        if (capacity >= tmpSettings.logging.MaxUiLogLines) {
            list->setCurrentIndex(i);
            break;
        }
    }
    if (list->currentIndex() < 0)
        list->setCurrentIndex(list->count() - 1);
    filling = false;
}

void TfrmSettings::chbAlwaysOnTopClick()
{
    if (filling)
        return;
    tmpSettings._frmMain.AlwaysOnTop = ui->chbAlwaysOnTop->isChecked();
}

void TfrmSettings::cmbMaxUiLogLinesChange()
{
    if (filling || ui->cmbMaxUiLogLines->currentIndex() < 0)
        return;
    tmpSettings.logging.MaxUiLogLines = static_cast<std::uint32_t>(
        platform::StrToIntDef(ui->cmbMaxUiLogLines->currentText().toStdString(), 0));
}

void TfrmSettings::btnApplyClick()
{
    tmpSettings.logging.LogToFile = ui->chbLogToFile->isChecked();
    if (appSettings)
        *appSettings = tmpSettings;
    close();
}

void TfrmSettings::btnCancelClick() { close(); }
