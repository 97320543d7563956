// The real warning box: modal, titled with the owner's caption, a warning icon and one OK.
#include "ui/Warning.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// Lets a real warning box open over a shown owner window, reads its title, text, icon, buttons and
// modality while it is up, then clicks OK and compares what was read.
class TestWarning : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void modalBoxWithSingleOk();
};

void TestWarning::modalBoxWithSingleOk()
{
    QWidget owner;
    owner.setWindowTitle(QStringLiteral("Morvane"));
    owner.show();

    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttonCount = -1;
    bool wasModal = false;
    // Queued before the call below because that call blocks until the box closes. The zero timer
    // fires in the box's own event loop, copies what it shows into the locals, and its click on OK
    // lets the call return.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttonCount = static_cast<int>(box->buttons().size());
        wasModal = box->isModal();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    ShowWarning(&owner, QStringLiteral("Could not open volume")); // returns once OK is clicked

    QCOMPARE(title, QStringLiteral("Morvane"));
    QCOMPARE(text, QStringLiteral("Could not open volume"));
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttonCount, 1);
    QVERIFY(wasModal);
    QVERIFY(!QApplication::activeModalWidget());
}

QTEST_MAIN(TestWarning)
#include "tst_warning.moc"
