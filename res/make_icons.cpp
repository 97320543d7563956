// Draws the program's icons for the desktop: the picture (res/morvane.xpm, taller than wide,
// with a key colour for transparency) centred on a transparent square and scaled to each size.
//     make_icons PICTURE OUTPUT_FOLDER NAME SIZE...
// writes OUTPUT_FOLDER/SIZExSIZE/apps/NAME.png for each SIZE.
#include <QDir>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PICTURE OUTPUT_FOLDER NAME SIZE...\n", argv[0]);
        return 2;
    }
    QImage picture(QString::fromLocal8Bit(argv[1]));
    if (picture.isNull()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    picture = picture.convertToFormat(QImage::Format_ARGB32);
    const QRgb key = picture.pixel(0, picture.height() - 1);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.pixel(x, y) == key)
                picture.setPixel(x, y, qRgba(0, 0, 0, 0));

    const int side = std::max(picture.width(), picture.height());
    QImage square(side, side, QImage::Format_ARGB32);
    square.fill(Qt::transparent);
    {
        QPainter painter(&square);
        painter.drawImage((side - picture.width()) / 2, (side - picture.height()) / 2, picture);
    }

    const QDir output(QString::fromLocal8Bit(argv[2]));
    const QString name = QString::fromLocal8Bit(argv[3]);
    for (int i = 4; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0)
            return 2;
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        if (!output.mkpath(folder)
            || !square.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                    .save(output.filePath(folder + QLatin1Char('/') + name + QStringLiteral(".png")), "PNG")) {
            std::fprintf(stderr, "%s: cannot write the %d-pixel icon\n", argv[0], size);
            return 1;
        }
    }
    return 0;
}
