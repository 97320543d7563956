/*
 * A dialog owning its generated form; the destructor is defined where that class is complete.
 */
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class TfrmSettings;
}

class TfrmSettings : public QDialog {
    Q_OBJECT

public:
    explicit TfrmSettings(QWidget* parent = nullptr);
    ~TfrmSettings() override;

private:
    std::unique_ptr<Ui::TfrmSettings> ui;
};
