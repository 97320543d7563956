#pragma once

#include <QDialog>
#include <QString>

#include <memory>
#include <vector>

namespace Ui {
class TfrmShortcuts;
}

// Help > Keyboard shortcuts: every key of the program in one list, taken from the actions of
// the windows it is given (menus, the grid's and the panels' own), and the keys that work
// without an action (paging in the grid), so that it never tells of a key that is not there.
class TfrmShortcuts : public QDialog {
    Q_OBJECT

public:
    struct Key {
        QString keys;  // as the platform writes them ("Ctrl+F")
        QString what;  // the action's text, without its mnemonic
        QString where; // the menu or the control it works in
    };

    explicit TfrmShortcuts(QWidget* parent = nullptr);
    ~TfrmShortcuts() override;

    // Every key of `window` and of the widgets inside it, with `more` (keys handled without an
    // action), in the order the menus list them.
    static std::vector<Key> collect(const QWidget* window, const std::vector<Key>& more);
    // The main window's keys that are not actions: those of the grid, and Enter in the two
    // fields and in the Structure panel.
    static std::vector<Key> mainWindowKeys();
    void showKeys(const std::vector<Key>& keys);

private:
    std::unique_ptr<Ui::TfrmShortcuts> ui;
};
