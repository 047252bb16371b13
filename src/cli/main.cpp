#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bexa-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BEXA_VERSION));
    const QStringList args = app.arguments();
    if (args.size() >= 2 && args.at(1) == u"--version") {
        QTextStream(stdout) << BEXA_VERSION << '\n';
        return 0;
    }
    QTextStream(stderr) << "usage: bexa-cli --version\n";
    return 2;
}
