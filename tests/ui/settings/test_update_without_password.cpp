// A bulk update whose miner password the credential store does not give out stops before
// any miner is touched, in the window and in bexa-cli; once the store answers again, the
// real password is used. The farm is the miner simulator on 127.77.201.0/24.

#include "settings/await_task.h"
#include "settings/credential_store.h"
#include "ui/miner/miner_page_fixture.h"

#include <QJsonObject>
#include <QProcess>

using namespace std::chrono_literals;

namespace
{

const QString passwordKey = QStringLiteral("miner_password");
const QString realPassword = QStringLiteral("the-real-one");

QString credential(const QString &service)
{
    return awaitTask(CredentialStore::read(service, passwordKey, 5s)).text;
}

} // namespace

class TestUpdateWithoutPassword final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        Settings::setCredentialService(_service);
        QCOMPARE(awaitTask(CredentialStore::write(_service, passwordKey, realPassword, 5s)).outcome,
            CredentialStore::Outcome::Ok);
        EventLog::instance().clear();
    }
    void cleanup()
    {
        Settings::setCredentialTimeout(5s);
        awaitTask(CredentialStore::remove(_service, passwordKey, 5s));
        Settings::useStore(QString());
    }

    void pageStopsBeforeAnyUnlockThenRecovers();
    void cliStopsBeforeTouchingAnyMiner();

private:
    const QString _service = QStringLiteral("bexa-test-update-password-%1").arg(QCoreApplication::applicationPid());
};

void TestUpdateWithoutPassword::pageStopsBeforeAnyUnlockThenRecovers()
{
    MinerPageFixture f(201);
    for (int host : { 1, 2, 3 })
        QVERIFY(f.addMiner(host, simMiner([](SimMiner &m) { m.password = realPassword; })));
    f.writeSettings(1, 3);
    // A credential store that answers after the time limit, as a keychain prompt nobody has
    // answered yet: the page opens with the password unknown.
    Settings::setCredentialTimeout(0ms);
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QCOMPARE(f.manager->size(), 3);
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    QCOMPARE(f.manager->selectionSize(), 3);

    qsizetype from = EventLog::instance().size();
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QVERIFY(f.startUpdate()); // Update, then the confirmation's Update
    QVERIFY(!finished.isEmpty() || finished.wait(10000));
    QCOMPARE(finished.first().first().toBool(), false);
    for (int host : { 1, 2, 3 })
        QCOMPARE(f.sim.unlockCount(f.address(host)), 0);
    QStringList errors;
    for (qsizetype i = from; i < EventLog::instance().size(); ++i) {
        if (const MessageRecord *record = EventLog::instance().at(i).message(); record && record->isError)
            errors.append(record->message);
    }
    QCOMPARE(errors,
        QStringList { QStringLiteral("Bulk Update failed: Exception: The stored miner password could not be read from "
                                     "the credential store (the credential store did not answer in time); no miner "
                                     "was touched.") });
    QCOMPARE(MinerPageFixture::messagesSince(from).last(), QStringLiteral("Bulk Update ended with errors."));
    QCOMPARE(credential(_service), realPassword);

    // The store answers again: the next update reads it and unlocks with the real password.
    Settings::setCredentialTimeout(5s);
    from = EventLog::instance().size();
    finished.clear();
    QTRY_VERIFY(f.updateButton()->isEnabled());
    QVERIFY(f.startUpdate()); // Update, then the confirmation's Update
    QVERIFY(!finished.isEmpty() || finished.wait(30000));
    QCOMPARE(finished.first().first().toBool(), true);
    for (int host : { 1, 2, 3 })
        QCOMPARE(f.sim.unlockCount(f.address(host)), 1);
    QCOMPARE(MinerPageFixture::messagesSince(from).last(), QStringLiteral("Bulk Update ended without errors."));
}

// bexa-cli reads the password before it scans: with no credential store to answer, it ends
// with one clear error and no request reaches the farm.
void TestUpdateWithoutPassword::cliStopsBeforeTouchingAnyMiner()
{
    MinerPageFixture f(202);
    QVERIFY(f.addMiner(1));
    QVERIFY(f.sim.startService());
    QTemporaryDir home;
    QVERIFY(home.isValid());

    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME" })
        env.insert(QString::fromLatin1(name), home.path());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.filePath(u"no-bus"_qs));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("BEXA_SERVICE_URL"));
    cli.setProcessEnvironment(env);
    QSignalSpy ended(&cli, &QProcess::finished);
    cli.start(QStringLiteral(BEXA_CLI_PATH),
        { QStringLiteral("update"), f.address(1).toString(), f.address(1).toString(), QStringLiteral("--service-url"),
            f.sim.serviceUrl().toString(), QStringLiteral("--miner-port"), QString::number(f.sim.minerPort()) });
    QVERIFY(cli.waitForStarted());
    cli.closeWriteChannel();
    QVERIFY(!ended.isEmpty() || ended.wait(30000)); // the simulator is served meanwhile
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    QCOMPARE(cli.exitCode(), 1);
    QVERIFY2(err.contains(QStringLiteral("bexa-cli update: Exception: The stored miner password could not be read "
                                         "from the credential store (")),
        qPrintable(err));
    QVERIFY2(err.trimmed().count(u'\n') == 0, qPrintable(err)); // one line
    QCOMPARE(f.sim.stats().value(QStringLiteral("requests")).toInt(), 0);
    QCOMPARE(f.sim.unlockCount(f.address(1)), 0);
}

QTEST_MAIN(TestUpdateWithoutPassword)
#include "test_update_without_password.moc"
