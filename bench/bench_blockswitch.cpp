// Cost of showing another block: "Go to" on an open file until the grid has repainted, next
// to a bare QTableView over a QStandardItemModel of the same shape that gets the same 512 texts
// and repaints, measured in the same run. Prints the median and spread of each and their ratio;
// run it on an idle machine, e.g.
//     QT_QPA_PLATFORM=offscreen build/bench/bench_blockswitch [switches, 2000]
#include "ui/FormMain.h"
#include "volume/ReaderClient.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int Blocks = 64;

struct Summary {
    double median, p10, p90; // microseconds
};

Summary summarize(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * double(samples.size() - 1))]; };
    return {at(0.5), at(0.1), at(0.9)};
}

// Shows the window and waits until it can be painted, so that every repaint measured paints.
void showExposed(QWidget& window)
{
    window.show();
    QElapsedTimer waited;
    waited.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

QString hexByte(int value) { return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper(); }

std::vector<double> switchBlocksInTheProgram(const QString& folder, int switches)
{
    const QString image = folder + QStringLiteral("/bench.img");
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly))
        std::exit(1);
    for (int i = 0; i < Blocks * 512; ++i)
        file.putChar(static_cast<char>((i / 512 * 7 + i) & 0xFF));
    file.close();

    TfrmMain window((folder + QStringLiteral("/morvane")).toStdString());
    showExposed(window);
    auto* path = window.findChild<QLineEdit*>(QStringLiteral("edPath"));
    auto* block = window.findChild<QLineEdit*>(QStringLiteral("edBlockId"));
    auto* goTo = window.findChild<QPushButton*>(QStringLiteral("btnGoToBlock"));
    auto* grid = window.findChild<QTableView*>(QStringLiteral("grid"));
    path->setText(image);
    window.findChild<QPushButton*>(QStringLiteral("btnVolumeOpen"))->click();
    // The block is read on a reader thread; the window hears of it through its event loop.
    auto awaitBlock = [&] {
        while (window.isReading())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };
    awaitBlock();

    std::vector<double> samples;
    for (int i = 0; i < switches; ++i) {
        QElapsedTimer timer;
        timer.start();
        block->setText(QString::number(i % Blocks));
        goTo->click();
        awaitBlock();
        grid->viewport()->repaint();
        samples.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    return samples;
}

// The reference: a stock table and model, set up like the program's grid (font, cell sizes,
// headers, options) and placed in a window of the main window's size, so that both paint the
// same pixels and only the way the 512 texts reach the view differs.
std::vector<double> switchBlocksInABareTable(int switches, const QString& folder)
{
    TfrmMain shape((folder + QStringLiteral("/shape")).toStdString());
    const auto* grid = shape.findChild<QTableView*>(QStringLiteral("grid"));

    QStandardItemModel model(16, 32);
    for (int c = 0; c < 32; ++c)
        model.setHorizontalHeaderItem(c, new QStandardItem(QString::number(c)));
    for (int r = 0; r < 16; ++r)
        model.setVerticalHeaderItem(r, new QStandardItem(QString::number(r * 32)));
    for (int cell = 0; cell < 512; ++cell)
        model.setItem(cell / 32, cell % 32, new QStandardItem);

    QWidget window;
    window.resize(shape.size());
    QTableView view(&window);
    view.setModel(&model);
    view.setGeometry(grid->geometry());
    view.setFont(grid->font());
    view.setWordWrap(grid->wordWrap());
    view.setEditTriggers(grid->editTriggers());
    view.setSelectionMode(grid->selectionMode());
    view.setCornerButtonEnabled(false);
    for (auto [mine, theirs] : {std::pair{view.horizontalHeader(), grid->horizontalHeader()},
                                std::pair{view.verticalHeader(), grid->verticalHeader()}}) {
        mine->setSectionResizeMode(QHeaderView::Fixed);
        mine->setMinimumSectionSize(1);
        mine->setDefaultSectionSize(theirs->defaultSectionSize());
        mine->setHighlightSections(false);
    }
    view.horizontalHeader()->setFixedHeight(grid->horizontalHeader()->height());
    view.verticalHeader()->setFixedWidth(grid->verticalHeader()->width());
    showExposed(window);

    std::vector<double> samples;
    for (int i = 0; i < switches; ++i) {
        const int blockNumber = i % Blocks;
        QElapsedTimer timer;
        timer.start();
        for (int cell = 0; cell < 512; ++cell)
            model.item(cell / 32, cell % 32)->setText(hexByte((blockNumber * 7 + cell) & 0xFF));
        view.viewport()->repaint();
        samples.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    return samples;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    volume::ReaderClient::setExecutable(MORVANE_READER); // the reader of this build
    const int switches = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;

    // Alternate the two in rounds so that both see the same machine.
    std::vector<double> program, bare;
    for (int round = 0; round < 4; ++round) {
        const auto p = switchBlocksInTheProgram(folder.path(), switches / 4);
        const auto b = switchBlocksInABareTable(switches / 4, folder.path());
        program.insert(program.end(), p.begin() + 1, p.end()); // the first switch warms up
        bare.insert(bare.end(), b.begin() + 1, b.end());
    }
    const Summary ours = summarize(program), reference = summarize(bare);
    std::printf("block switch, %zu switches each (microseconds: median, 10th-90th percentile)\n",
                program.size());
    std::printf("  Morvane \"Go to\" + repaint:          %8.1f  (%.1f-%.1f)\n", ours.median, ours.p10, ours.p90);
    std::printf("  bare QTableView + QStandardItemModel: %8.1f  (%.1f-%.1f)\n", reference.median,
                reference.p10, reference.p90);
    std::printf("  ratio (median): %.2fx  (goal: at most 1.10x)\n", ours.median / reference.median);
    return 0;
}
