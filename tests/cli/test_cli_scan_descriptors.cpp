// bexa-cli scan in a process allowed few open files, as some service managers and shells
// start programs: the scan sizes itself to what is left and probes every address.

#include "miner_simulator.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace Qt::StringLiterals;

class TestCliScanDescriptors : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        MinerSimulator::raiseFileLimit();
        _sim.setMinerPort(0);
        QVERIFY2(_sim.startService(), qPrintable(_sim.errorString()));
        QCOMPARE(_sim.addFarm(QHostAddress(u"127.93.1.1"_s), 60), 60);
    }

    void slashTwentyFourUnderSixtyFourDescriptors()
    {
        const QString prlimit = QStandardPaths::findExecutable(u"prlimit"_s);
        if (prlimit.isEmpty())
            QSKIP("prlimit (util-linux) is not installed");
        QProcess process;
        process.start(prlimit,
            { u"--nofile=64:64"_s, u"--"_s, QStringLiteral(BEXA_CLI_PATH), u"scan"_s, u"127.93.1.0/24"_s,
                u"--service-url"_s, _sim.serviceUrl().toString(), u"--miner-port"_s,
                QString::number(_sim.minerPort()) });
        QVERIFY(process.waitForStarted());
        process.closeWriteChannel();
        // The simulator answers on this thread's event loop: wait without blocking it.
        QSignalSpy finished(&process, &QProcess::finished);
        QVERIFY(finished.wait(60000));
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(process.exitCode() == 0, err.constData());
        QVERIFY2(!err.contains("could not be probed"), err.constData());
        QCOMPARE(process.readAllStandardOutput().trimmed().split('\n').size(), 60);
    }

private:
    MinerSimulator _sim;
};

QTEST_GUILESS_MAIN(TestCliScanDescriptors)
#include "test_cli_scan_descriptors.moc"
