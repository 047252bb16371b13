// The JSON text form and the token mask on large unlock answers, as the update runs them on
// the event loop: a flat object of many members, a long array of small objects, a deeply
// nested document, and a body that is not strict JSON (masked by pattern).
//
//     bench_json_text [--kb N]
//
// Prints the time of JsonText::format and JsonText::maskMember for each shape (answers of
// about N KiB, default 480). Exit status 1 when one of them takes longer than 1 s.

#include "net/json_text.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <functional>

namespace
{

QString flatObject(qsizetype bytes)
{
    QString json = QStringLiteral("{\"token\":\"secret-token\"");
    for (int i = 0; json.size() < bytes; ++i)
        json += QStringLiteral(",\"member%1\":%2").arg(i).arg(i);
    return json + u'}';
}

QString arrayOfObjects(qsizetype bytes)
{
    QString json = QStringLiteral("[");
    for (int i = 0; json.size() < bytes; ++i)
        json += QStringLiteral("%1{\"token\":\"t%2\",\"n\":%2}").arg(i ? QStringLiteral(",") : QString()).arg(i);
    return json + u']';
}

QString nested(qsizetype bytes)
{
    // The deepest the reader takes, with long strings at every level.
    constexpr int depth = 500;
    const QString filler(std::max<qsizetype>(1, bytes / depth - 20), u'x');
    QString json;
    for (int i = 0; i < depth; ++i)
        json += QStringLiteral("{\"s\":\"") + filler + QStringLiteral("\",\"n\":[");
    for (int i = 0; i < depth; ++i)
        json += QStringLiteral("]}");
    return json;
}

double millisecondsOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption kbOption(QStringLiteral("kb"), QStringLiteral("Size of each answer in KiB."),
        QStringLiteral("N"), QStringLiteral("480"));
    parser.addOption(kbOption);
    parser.process(app);
    const qsizetype bytes = parser.value(kbOption).toLongLong() * 1024;

    const QList<std::pair<const char *, QString>> shapes {
        { "flat object", flatObject(bytes) },
        { "array of objects", arrayOfObjects(bytes) },
        { "nested 500 deep", nested(bytes) },
        { "object + trailing bytes", flatObject(bytes) + QStringLiteral(" trailing") },
    };
    QTextStream out(stdout);
    bool withinGoal = true;
    for (const auto &[name, json] : shapes) {
        qsizetype sink = 0;
        const double format = millisecondsOf([&] { sink += JsonText::format(json).size(); });
        const double mask = millisecondsOf(
            [&] { sink += JsonText::maskMember(json, QStringLiteral("token"), QStringLiteral("********")).size(); });
        out << qSetFieldWidth(26) << Qt::left << name << qSetFieldWidth(0)
            << QStringLiteral(" %1 KiB").arg(json.size() / 1024)
            << QStringLiteral("  format %1 ms  mask %2 ms").arg(format, 0, 'f', 1).arg(mask, 0, 'f', 1) << "  (" << sink
            << " chars)\n";
        withinGoal = withinGoal && format < 1000 && mask < 1000;
    }
    out.flush();
    return withinGoal ? 0 : 1;
}
