// How bexa-cli scan and update size the connection gate: --max-in-flight first, then the
// setting the application stored, then this machine's default. Checked inside the process
// (the gate's size shows nowhere outside a run), with the arguments read as the commands read
// them and the application's preferences store in a folder of the test's own.

#include "cli/cli_common.h"
#include "cli/target_arguments.h"
#include "net/neighbour_limit.h"
#include "net/slot_queue.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace
{

// Made in main() before anything opens a QSettings: the per-user store is looked up once.
std::unique_ptr<QTemporaryDir> home;

} // namespace

class TestCliTargetArguments : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void gateSize_data()
    {
        QTest::addColumn<QVariant>("stored"); // null: nothing stored
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("limit"); // 0: this machine's default
        QTest::addColumn<QString>("refusal");

        const QString refusal = u"--max-in-flight needs a number from 1 to 1000000"_s;
        QTest::newRow("nothing stored") << QVariant() << QStringList {} << 0 << QString();
        QTest::newRow("stored 300") << QVariant(300) << QStringList {} << 300 << QString();
        QTest::newRow("option over stored")
            << QVariant(300) << QStringList { u"--max-in-flight"_s, u"50"_s } << 50 << QString();
        QTest::newRow("option 0") << QVariant(300) << QStringList { u"--max-in-flight"_s, u"0"_s } << -1 << refusal;
        QTest::newRow("option text") << QVariant(300) << QStringList { u"--max-in-flight"_s, u"abc"_s } << -1
                                     << refusal;
        QTest::newRow("option past a million")
            << QVariant() << QStringList { u"--max-in-flight"_s, u"1000001"_s } << -1 << refusal;
    }

    void gateSize()
    {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, options);
        QFETCH(int, limit);
        QFETCH(QString, refusal);

        // Where the application keeps its settings, seen from a process named bexa-cli.
        QSettings store(u"Korvel"_s, u"Bexa"_s);
        QVERIFY2(store.fileName().startsWith(home->path() + u'/'), qPrintable(store.fileName()));
        if (stored.isNull())
            store.remove(u"max_in_flight"_s);
        else
            store.setValue(u"max_in_flight"_s, stored);
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);

        // A size no row asks for: a row that leaves the gate alone shows.
        NeighbourLimit::setAttemptsInFlight(7);

        TargetArguments arguments;
        try {
            const QStringList args = QStringList { u"127.0.0.1-127.0.0.4"_s } + options;
            for (qsizetype i = 0; i < args.size(); ++i) {
                const QString arg = args.at(i);
                const auto value = [&] { return i + 1 < args.size() ? args.at(++i) : QString(); };
                if (!arguments.takeOption(arg, value))
                    arguments.addTarget(arg);
            }
            QCOMPARE(arguments.range().size(), 4);
            QVERIFY2(refusal.isEmpty(), "the arguments were taken");
        } catch (const UsageError &error) {
            QCOMPARE(error.text, refusal);
            QCOMPARE(NeighbourLimit::gate().limit(), 7);
            return;
        }
        QCOMPARE(NeighbourLimit::gate().limit(), limit > 0 ? limit : NeighbourLimit::defaultAttemptsInFlight());
    }
};

int main(int argc, char **argv)
{
    home = std::make_unique<QTemporaryDir>();
    if (!home->isValid())
        qFatal("no temporary folder");
    for (const char *name : { "HOME", "XDG_CONFIG_HOME" })
        qputenv(name, QFile::encodeName(home->path()));
    QCoreApplication app(argc, argv);
    // Named as bexa-cli names itself: no organisation, its own application name.
    QCoreApplication::setApplicationName(u"bexa-cli"_s);
    TestCliTargetArguments test;
    const int status = QTest::qExec(&test, argc, argv);
    home.reset();
    return status;
}

#include "test_cli_target_arguments.moc"
