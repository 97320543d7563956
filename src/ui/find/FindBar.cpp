/*
 * Turns what is typed into a byte pattern and the buttons into signals. The index of the type box
 * (0 for hex bytes) decides both how pattern() reads the text and whether case can matter. The
 * owner tells the bar by setRunning() when a search starts and ends, and the buttons' state then
 * also governs the Return key.
 */
#include "ui/find/FindBar.h"

#include "ui_FindBar.h"

#include <QLineEdit>

FindBar::FindBar(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::FindBar>())
{
    ui->setupUi(this);
    // Case is a matter for text only.
    auto followType = [this](int type) {
        ui->chbMatchCase->setEnabled(type != 0);
        ui->edFind->setPlaceholderText(type == 0 ? QStringLiteral("DE AD BE EF") : QString());
    };
    connect(ui->cbFindAs, &QComboBox::currentIndexChanged, this, followType);
    // The signal comes only on a change, so the starting type is applied by hand.
    followType(ui->cbFindAs->currentIndex());

    connect(ui->edFind, &QLineEdit::returnPressed, this, [this] {
        // Return bypasses the button, so its state is checked here; otherwise Return could ask for
        // a second search during a running one.
        if (ui->btnFindNext->isEnabled())
            emit findRequested(true);
    });
    connect(ui->btnFindNext, &QPushButton::clicked, this, [this] { emit findRequested(true); });
    connect(ui->btnFindPrevious, &QPushButton::clicked, this, [this] { emit findRequested(false); });
    connect(ui->btnFindCancel, &QPushButton::clicked, this, &FindBar::cancelRequested);
    connect(ui->btnFindClose, &QPushButton::clicked, this, &QWidget::hide);
}

// Here Ui::FindBar is complete, which deleting it through the unique_ptr requires.
FindBar::~FindBar() = default;

void FindBar::open()
{
    show();
    ui->edFind->setFocus(Qt::ShortcutFocusReason);
    ui->edFind->selectAll();
}

FindBar::Typed FindBar::typed() const
{
    return {ui->edFind->text(), ui->cbFindAs->currentIndex(), ui->chbMatchCase->isChecked()};
}

void FindBar::setTyped(const Typed& typed)
{
    ui->edFind->setText(typed.text);
    // A kept type outside the list leaves the present choice alone.
    if (typed.type >= 0 && typed.type < ui->cbFindAs->count())
        ui->cbFindAs->setCurrentIndex(typed.type);
    ui->chbMatchCase->setChecked(typed.matchCase);
}

FindBar::Pattern FindBar::pattern() const
{
    const std::string typed = ui->edFind->text().toStdString();
    core::ParsedPattern parsed;
    switch (ui->cbFindAs->currentIndex()) {
    case 1:
        parsed = core::encodeTextPattern(typed, core::TextEncoding::Ascii);
        break;
    case 2:
        parsed = core::encodeTextPattern(typed, core::TextEncoding::Utf16le);
        break;
    default:
        parsed = core::parseHexPattern(typed);
        break;
    }
    Pattern pattern;
    // An error leaves `search` null, which is what callers test for.
    if (!parsed.error.empty()) {
        pattern.error = QString::fromStdString(parsed.error);
        return pattern;
    }
    // For hex bytes the case box is disabled but keeps its tick, so the type is asked too. The
    // letter flags are handed over only when case is to be ignored; otherwise an empty vector goes
    // in their place.
    const bool anyCase = ui->cbFindAs->currentIndex() != 0 && !ui->chbMatchCase->isChecked();
    pattern.search = std::make_shared<const core::ByteSearch>(std::move(parsed.bytes),
                                                              anyCase ? parsed.letters : std::vector<bool>());
    return pattern;
}

void FindBar::setRunning(bool running)
{
    ui->btnFindNext->setEnabled(!running);
    ui->btnFindPrevious->setEnabled(!running);
    ui->btnFindCancel->setEnabled(running);
}
