/*
 * Asks for a file system, returned as its index in the list given, and a path inside it.
 */
#include "ui/location/FormGoToFile.h"

#include "ui_FormGoToFile.h"

TfrmGoToFile::TfrmGoToFile(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmGoToFile>())
{
    ui->setupUi(this);
}

TfrmGoToFile::~TfrmGoToFile() = default;

void TfrmGoToFile::setFileSystems(const QStringList& names, int chosen)
{
    ui->cbFileSystem->clear();
    ui->cbFileSystem->addItems(names);
    ui->cbFileSystem->setCurrentIndex(chosen);
    ui->edFilePath->setFocus();
}

int TfrmGoToFile::fileSystem() const { return ui->cbFileSystem->currentIndex(); }

// Typing "etc/fstab" gives "/etc/fstab"; an empty field gives "/".
QString TfrmGoToFile::path() const
{
    const QString typed = ui->edFilePath->text().trimmed();
    return typed.startsWith(QLatin1Char('/')) ? typed : QLatin1Char('/') + typed;
}
