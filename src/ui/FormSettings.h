#pragma once

#include "core/Settings.h"

#include <QDialog>

#include <memory>

namespace Ui {
class TfrmSettings;
}

// The settings dialog: edits a working copy of the main window's settings and copies it back
// on "Apply". Neither button is a default or cancel button: Enter and Escape press nothing.
class TfrmSettings : public QDialog {
    Q_OBJECT

public:
    explicit TfrmSettings(QWidget* parent = nullptr);
    ~TfrmSettings() override;

    Settings* appSettings = nullptr; // the record being edited; set before every showing
    Settings tmpSettings;            // the working copy

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormShow();
    bool filling = false; // FormShow is setting the controls from the settings
    void chbAlwaysOnTopClick();
    void cmbMaxUiLogLinesChange();
    void btnApplyClick();
    void btnCancelClick();

    std::unique_ptr<Ui::TfrmSettings> ui;
};
