// Build-time tool: renders the application icon in the sizes a desktop asks for from the logo.
// usage: render_icons LOGO SIZE:OUTPUT.png [SIZE:OUTPUT.png ...]
// The icon is the logo's centred square, as the window icon is, scaled smoothly; no
// QGuiApplication is needed to read, scale and write PNG files.

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QString>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QTextStream err(stderr);
    if (argc < 3) {
        err << "usage: render_icons LOGO SIZE:OUTPUT.png [SIZE:OUTPUT.png ...]\n";
        return 2;
    }
    const QString logoPath = QString::fromLocal8Bit(argv[1]);
    const QImage logo(logoPath);
    if (logo.isNull()) {
        err << "render_icons: cannot read " << logoPath << '\n';
        return 1;
    }
    const int side = qMin(logo.width(), logo.height());
    const QImage square = logo.copy((logo.width() - side) / 2, (logo.height() - side) / 2, side, side)
                              .convertToFormat(QImage::Format_ARGB32_Premultiplied);

    for (int i = 2; i < argc; ++i) {
        const QString request = QString::fromLocal8Bit(argv[i]);
        bool ok = false;
        const int size = request.section(u':', 0, 0).toInt(&ok);
        const QString output = request.section(u':', 1);
        if (!ok || size <= 0 || output.isEmpty()) {
            err << "render_icons: expected SIZE:OUTPUT.png, got " << request << '\n';
            return 2;
        }
        const QImage icon = square.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!QDir().mkpath(QFileInfo(output).absolutePath()) || !icon.save(output, "PNG")) {
            err << "render_icons: cannot write " << output << '\n';
            return 1;
        }
    }
    return 0;
}
