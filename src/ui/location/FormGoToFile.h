#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

namespace Ui {
class TfrmGoToFile;
}

// Go > File...: asks for a file system of the volume and a path inside it.
class TfrmGoToFile : public QDialog {
    Q_OBJECT

public:
    explicit TfrmGoToFile(QWidget* parent = nullptr);
    ~TfrmGoToFile() override;

    // The file systems to choose from, `chosen` preselected; the path field is emptied and has
    // the focus.
    void setFileSystems(const QStringList& names, int chosen);
    int fileSystem() const;
    // The path as typed, with a leading "/" added where it has none.
    QString path() const;

private:
    std::unique_ptr<Ui::TfrmGoToFile> ui;
};
