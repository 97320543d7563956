/*
 * Fills a dialog of fixed size with the program's picture, version and texts once, when it is
 * made, and opens the web link when its label is clicked. The picture function stands apart from
 * the dialog, so other windows can use it too.
 */
#include "ui/FormAbout.h"

#include "ui/ButtonKeys.h"
#include "ui/FramePlacement.h"
#include "ProductInfo.h"
#include "platform/VersionRecord.h"
#include "ui_FormAbout.h"

#include <QBitmap>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QUrl>

QPixmap programPicture()
{
    Q_INIT_RESOURCE(morvane); // the picture lives in the program's resources
    const QImage image(QStringLiteral(":/morvane.xpm"));
    QPixmap picture = QPixmap::fromImage(image);
    // Pixels of the bottom-left corner's colour become transparent. A picture that could not be
    // loaded has no such pixel to read, and the null pixmap is returned as it is.
    if (!image.isNull())
        picture.setMask(picture.createMaskFromColor(image.pixelColor(0, image.height() - 1)));
    return picture;
}

TfrmAbout::TfrmAbout(const std::string& exeName, QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmAbout>())
{
    ui->setupUi(this);
    pressButtonsOnEnter(this);
    new FramePlacement(this);
    // This replaces the whole set of window flags, and Qt hides a visible window when they change,
    // so it is done before the dialog is first shown.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(size());

    // Drawn at its own size from the top left: the area is two rows shorter than the picture.
    ui->ProgramIcon->setPixmap(programPicture());
    ui->lblVersion->setText(QString::fromStdString(platform::GetFileVersion(exeName)));
    ui->lblBuildTimestamp->setText(QStringLiteral(__DATE__ ", " __TIME__));
    ui->ProductName->setText(QCoreApplication::applicationName());
    ui->Copyright->setText(QStringLiteral(MORVANE_COPYRIGHT));

    ui->lblInfo2->setText(QStringLiteral(MORVANE_HOMEPAGE));
    // palette() and font() give copies to work on, so each has to be set back on the label to take
    // effect.
    QPalette link = ui->lblInfo2->palette();
    link.setColor(QPalette::WindowText, Qt::blue);
    ui->lblInfo2->setPalette(link);
    QFont underlined = ui->lblInfo2->font();
    underlined.setUnderline(true);
    ui->lblInfo2->setFont(underlined);
    // A plain label has no clicked signal, so its mouse events are watched through eventFilter.
    ui->lblInfo2->installEventFilter(this);

    connect(ui->OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

TfrmAbout::~TfrmAbout() = default;

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event)
{
    // The link opens on release of the left button, and that event ends here; everything else goes
    // on to the base class.
    if (watched == ui->lblInfo2 && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        lblInfo2Click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmAbout::lblInfo2Click()
{
    // The desktop's handler opens the address; if it cannot, nothing else happens.
    QDesktopServices::openUrl(QUrl(ui->lblInfo2->text()));
}


