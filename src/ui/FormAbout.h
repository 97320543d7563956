#pragma once

#include <QDialog>

#include <memory>
#include <string>

namespace Ui {
class TfrmAbout;
}
class QPixmap;

// The About dialog: the program's name and picture, its file version read from the
// executable's own version record, the build time, the copyright line and the web link.
// Its texts are filled once, at construction.
class TfrmAbout : public QDialog {
    Q_OBJECT

public:
    // `exeName` is the executable whose version record is shown.
    explicit TfrmAbout(const std::string& exeName, QWidget* parent = nullptr);
    ~TfrmAbout() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void lblInfo2Click();

    std::unique_ptr<Ui::TfrmAbout> ui;
};

// The program's picture, 111 x 143 pixels, its bottom-left pixel's colour transparent. Also
// the icon of every window.
QPixmap programPicture();
