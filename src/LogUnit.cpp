/*
 * Builds the widget from its generated form, whose complete class the destructor needs.
 */
#include "LogUnit.h"

#include "ui_LogUnit.h"

TfrmLog::TfrmLog(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TfrmLog>())
{
    ui->setupUi(this);
}

TfrmLog::~TfrmLog() = default;
