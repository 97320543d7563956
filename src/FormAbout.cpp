/*
 * Builds the dialog from its generated form, whose complete class the destructor needs.
 */
#include "FormAbout.h"

#include "ui_FormAbout.h"

TfrmAbout::TfrmAbout(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmAbout>())
{
    ui->setupUi(this);
}

TfrmAbout::~TfrmAbout() = default;
