#pragma once

// What the miner page tests share: throw-away settings, a simulated farm on loopback and the
// page over a fresh MinerManager.

#include "eventlog/event_log.h"
#include "miner/miner_manager.h"
#include "miner_simulator.h"
#include "settings/settings.h"
#include "ui/common/app_context.h"
#include "ui/common/overlay_dialog.h"
#include "ui/miner/miner_filter_model.h"
#include "ui/miner/miner_list_view.h"
#include "ui/miner/miner_manager_view.h"
#include "ui/miner/miner_table_model.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QPalette>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>

// A simulated machine with the defaults, changed by `tweak`.
template <typename Tweak> SimMiner simMiner(Tweak &&tweak)
{
    SimMiner miner;
    tweak(miner);
    return miner;
}

// What a simulated miner does after it accepted a firmware file.
enum class AfterUpload {
    NewVersion, // comes back running the version installed
    OldVersion, // comes back still on its old version
    NeverBack, // stops answering
};

struct MinerPageFixture {
    // `subnet`: the 127.77.<subnet>.0/24 block the farm and the scan range use.
    explicit MinerPageFixture(int subnet)
        : _subnet(subnet)
    {
        sim.setMinerPort(0);
        sim.setDefaultFirmwareSize(64 * 1024);
        // A miner that took a file "reboots" into it, as the test decided for it.
        QObject::connect(
            &sim, &MinerSimulator::uploadFinished, &sim, [this](const QHostAddress &at, const SimUpload &upload) {
                if (upload.status != 200)
                    return;
                QTimer::singleShot(0, &sim, [this, at] {
                    SimMiner miner = sim.miner(at);
                    switch (afterUpload.value(at.toString(), AfterUpload::NewVersion)) {
                    case AfterUpload::NewVersion:
                        miner.fwVersion = installedVersion;
                        break;
                    case AfterUpload::OldVersion:
                        return;
                    case AfterUpload::NeverBack:
                        miner.behaviour = SimBehaviour::Refused;
                        break;
                    }
                    sim.setMiner(miner);
                });
            });
    }

    QHostAddress address(int host) const { return QHostAddress(QStringLiteral("127.77.%1.%2").arg(_subnet).arg(host)); }

    bool addMiner(int host, SimMiner miner = {})
    {
        miner.address = address(host);
        return sim.addMiner(miner);
    }

    // Settings in a temporary INI file: the scan range .first to .last of the subnet, and any
    // other keys given. The store is reloaded, so the next page reads exactly these.
    void writeSettings(int first, int last, const QVariantMap &more = {})
    {
        const QString path = dir.filePath(QStringLiteral("settings.ini"));
        QFile::remove(path);
        {
            QSettings ini(path, QSettings::IniFormat);
            ini.setValue(QStringLiteral("scan_interval_first"), address(first).toString());
            ini.setValue(QStringLiteral("scan_interval_last"), address(last).toString());
            for (auto it = more.cbegin(); it != more.cend(); ++it)
                ini.setValue(it.key(), it.value());
        }
        Settings::useStore(path);
    }

    // A page over a fresh manager that probes the simulator's port; waits for the settings.
    bool openPage()
    {
        if (!sim.serviceUrl().isValid() && !sim.startService())
            return false;
        qputenv("BEXA_SERVICE_URL", sim.serviceUrl().toString().toUtf8());
        manager = std::make_unique<MinerManager>();
        manager->setMinerPort(sim.minerPort());
        return showPage();
    }

    // A new page object over the same manager, as when the page is shown again.
    bool showPage()
    {
        page = std::make_unique<MinerKorvelOSView>(context, *manager);
        page->setVerifyOptions(verify);
        page->resize(1280, 420);
        page->show();
        QSignalSpy loaded(page.get(), &MinerKorvelOSView::settingsLoadFinished);
        return !page->isLoading() || (loaded.wait(10000) && !page->isLoading());
    }

    // The confirmation before a bulk update, while it is open.
    OverlayDialog *confirmation() const
    {
        for (auto *dialog : page->window()->findChildren<OverlayDialog *>(QStringLiteral("confirmUpdateDialog"))) {
            if (dialog->isVisible())
                return dialog;
        }
        return nullptr;
    }
    // Presses Update and confirms; false when no confirmation came.
    bool startUpdate()
    {
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        OverlayDialog *dialog = confirmation();
        if (!dialog)
            return false;
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("confirmUpdateButton")), Qt::LeftButton);
        return true;
    }

    template <typename T> T *find(const QString &name) const { return page->findChild<T *>(name); }
    QPushButton *scanButton() const { return find<QPushButton>(QStringLiteral("scanButton")); }
    QPushButton *updateButton() const { return find<QPushButton>(QStringLiteral("updateButton")); }
    QCheckBox *selectAllBox() const { return find<QCheckBox>(QStringLiteral("selectAllBox")); }
    MinerListView *list() const { return page->listView(); }
    QString cell(int row, int column) const
    {
        return page->model()->index(row).data(MinerTableModel::CellsRole).toStringList().value(column);
    }
    QVariant role(int row, int role) const { return page->model()->index(row).data(role); }

    // Scans through the Scan button and waits until every found miner has been refreshed.
    bool scan()
    {
        QSignalSpy finished(page.get(), &MinerKorvelOSView::scanFinished);
        QTest::mouseClick(scanButton(), Qt::LeftButton);
        if (finished.isEmpty() && !finished.wait(20000))
            return false;
        for (int i = 0; i < 400 && std::ranges::any_of(manager->miners(), &Miner::isRefreshing); ++i)
            QTest::qWait(25);
        // The list lays out inserted rows once per frame: wait until the last one has its place.
        const int last = int(manager->size()) - 1;
        for (int i = 0; i < 100 && last >= 0 && list()->indexAt(list()->cellCenter(last, 3)).row() != last; ++i)
            QTest::qWait(10);
        return true;
    }

    void clickRow(int row, int cell = 2) const
    {
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->cellCenter(row, cell));
    }
    void clickBox(int row) const { QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->boxCenter(row)); }
    void clickAddress(int row) const
    {
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->addressCenter(row));
    }

    // Messages recorded in the event log since `from`.
    static QStringList messagesSince(qsizetype from)
    {
        QStringList messages;
        const EventLog &log = EventLog::instance();
        for (qsizetype i = from; i < log.size(); ++i) {
            if (const MessageRecord *record = log.at(i).message())
                messages.append(record->message);
        }
        return messages;
    }

    QTemporaryDir dir;
    MinerSimulator sim;
    QHash<QString, AfterUpload> afterUpload; // by address; NewVersion when absent
    QString installedVersion = QStringLiteral("2.1.0");
    // Short limits: the simulated miners are back at once.
    VerifyOptions verify {
        .enabled = true, .timeout = std::chrono::seconds(6), .interval = std::chrono::milliseconds(150)
    };
    AppContext context;
    std::unique_ptr<MinerManager> manager;
    std::unique_ptr<MinerKorvelOSView> page;

private:
    int _subnet;
};

// The dark palette the application uses, enough of it for the page's own colours.
inline QPalette darkTestPalette()
{
    QPalette p = QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette();
    const QColor text(0xee, 0xee, 0xee);
    p.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(0x21, 0x21, 0x21));
    p.setColor(QPalette::AlternateBase, QColor(0x2a, 0x2a, 0x2a));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Mid, QColor(0x28, 0x28, 0x28));
    p.setColor(QPalette::Highlight, QColor(0x64, 0xb5, 0xf6));
    for (const auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        p.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return p;
}

// Writes <dir>/<name>.png of the page as it is drawn now.
inline bool savePageShot(MinerPageFixture &f, const QString &dir, const QString &name)
{
    QTest::qWait(100);
    return f.page->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

// The page in light, dark and Persian (<prefix>-light/-dark/-fa.png), then back to light English.
inline bool savePageShotsInEveryLook(MinerPageFixture &f, const QString &dir, const QString &prefix)
{
    QDir().mkpath(dir);
    bool saved = savePageShot(f, dir, prefix + QStringLiteral("-light"));
    f.context.setDarkMode(true);
    f.page->setPalette(darkTestPalette());
    saved = savePageShot(f, dir, prefix + QStringLiteral("-dark")) && saved;
    f.context.setDarkMode(false);
    f.page->setPalette(QApplication::palette());
    f.context.setLanguage(QStringLiteral("fa"));
    f.page->setLayoutDirection(Qt::RightToLeft);
    saved = savePageShot(f, dir, prefix + QStringLiteral("-fa")) && saved;
    f.context.setLanguage(QStringLiteral("en"));
    f.page->setLayoutDirection(Qt::LeftToRight);
    return saved;
}

// The main() of a miner page test: everything the run writes (settings, firmware cache, update
// history) goes to a throw-away folder; the widgets in the Fusion style.
template <typename Test> int runMinerPageTest(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *name : { "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME" })
        qputenv(name, (home.path() + u'/' + QString::fromLatin1(name)).toUtf8());
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    Test test;
    return QTest::qExec(&test, argc, argv);
}
