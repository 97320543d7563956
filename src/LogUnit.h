/*
 * A widget owning its generated form, which is only forward-declared for includers.
 */
#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class TfrmLog;
}

class TfrmLog : public QWidget {
    Q_OBJECT

public:
    explicit TfrmLog(QWidget* parent = nullptr);
    ~TfrmLog() override;

private:
    std::unique_ptr<Ui::TfrmLog> ui;
};
