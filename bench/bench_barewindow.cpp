// The baseline of bench_startup: a bare Qt window of the main window's shape (a main window with
// a menu bar, a status bar and an empty 33 x 17 table of the grid's cell size), and nothing else.
#include <QApplication>
#include <QHeaderView>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QStandardItemModel>
#include <QTableView>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.menuBar()->addMenu(QStringLiteral("File"));
    window.statusBar();
    QStandardItemModel model(16, 32);
    auto* table = new QTableView;
    table->setModel(&model);
    table->horizontalHeader()->setDefaultSectionSize(20);
    table->verticalHeader()->setDefaultSectionSize(18);
    window.setCentralWidget(table);
    window.resize(842, 420);
    window.show();
    return app.exec();
}
