#include "ui/app/platform_integrations.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

class TestPlatformIntegrations : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each integration is guarded on its own: a failure prints one line and the rest run.
    void failuresAreReportedAndTheRestRun_data()
    {
        QTest::addColumn<QList<bool>>("fails");
        QTest::newRow("none fails") << QList<bool> { false, false, false };
        QTest::newRow("first fails") << QList<bool> { true, false, false };
        QTest::newRow("middle fails") << QList<bool> { false, true, false };
        QTest::newRow("all fail") << QList<bool> { true, true, true };
    }
    void failuresAreReportedAndTheRestRun()
    {
        QFETCH(QList<bool>, fails);
        QStringList ran;
        QList<PlatformIntegration> integrations;
        for (int i = 0; i < fails.size(); ++i) {
            const QString name = u"service %1"_qs.arg(i);
            const bool fail = fails[i];
            integrations.append({ name, [&ran, name, fail] {
                                     ran.append(name);
                                     if (fail)
                                         throw std::runtime_error("broken " + name.toStdString());
                                 } });
        }
        QStringList printed;
        const int failed = registerPlatformIntegrations(integrations, [&](const QString &line) { printed << line; });

        QCOMPARE(ran.size(), fails.size());
        QCOMPARE(failed, int(fails.count(true)));
        QCOMPARE(printed.size(), failed);
        int line = 0;
        for (int i = 0; i < fails.size(); ++i) {
            if (!fails[i])
                continue;
            QCOMPARE(printed[line++],
                u"Failed to register service %1: broken service %1. The application may not "
                "work as expected."_qs.arg(i));
        }
    }

    void ownIntegrationsSetUpPerUserFolders()
    {
        QTemporaryDir home;
        for (const char *variable : { "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME" })
            qputenv(variable, home.filePath(QString::fromLatin1(variable)).toUtf8());
        setApplicationIdentity();
        QCOMPARE(QCoreApplication::applicationName(), u"Bexa"_qs);
        QCOMPARE(QCoreApplication::applicationVersion(), u"0.0.25"_qs);

        QStringList printed;
        QCOMPARE(
            registerPlatformIntegrations(platformIntegrations(), [&](const QString &line) { printed << line; }), 0);
        QVERIFY2(printed.isEmpty(), qPrintable(printed.join(u'\n')));
        const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY(data.startsWith(home.path()));
        QVERIFY(QDir(data).exists());
    }
};

QTEST_GUILESS_MAIN(TestPlatformIntegrations)
#include "test_platform_integrations.moc"
