/*
 * Builds the dialog from its generated form, whose complete class the destructor needs.
 */
#include "FormSettings.h"

#include "ui_FormSettings.h"

TfrmSettings::TfrmSettings(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmSettings>())
{
    ui->setupUi(this);
}

TfrmSettings::~TfrmSettings() = default;
