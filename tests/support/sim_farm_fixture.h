#pragma once

// A simulated farm and the maker's service on loopback for tests of scans and updates: the
// firmware cache and the settings in a temporary home, a fresh simulator per test, the
// records cleared. Header-only; the test links bexa_miner and bexa_simulator.

#include "eventlog/event_log.h"
#include "miner/miner_manager.h"
#include "miner/miner_scan_range.h"
#include "net/service_url.h"
#include "settings/settings.h"

#include "miner_simulator.h"

#include <QFile>
#include <QTemporaryDir>

#include <QCoroTask>

#include <chrono>
#include <memory>

class SimFarmFixture final
{
public:
    // Once per test program, before anything reads the settings or the cache.
    bool setUp()
    {
        if (!_home.isValid())
            return false;
        qputenv("XDG_CACHE_HOME", QFile::encodeName(_home.filePath(QStringLiteral("cache"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(_home.filePath(QStringLiteral("data"))));
        Settings::setCredentialTimeout(std::chrono::seconds(2));
        MinerSimulator::raiseFileLimit();
        return true;
    }

    // Per test: fresh settings, a fresh simulator with its service, no records.
    bool reset()
    {
        Settings::useStore(_home.filePath(QStringLiteral("settings-%1.ini").arg(++_generation)));
        _sim = std::make_unique<MinerSimulator>();
        _sim->setMinerPort(0);
        _sim->setDefaultFirmwareSize(16 * 1024);
        if (!_sim->startService())
            return false;
        ServiceUrl::setBase(_sim->serviceUrl());
        QCoro::waitFor(Settings::getInstance());
        EventLog::instance().clear();
        return true;
    }

    MinerSimulator &sim() { return *_sim; }

    // Finds the miners of `first`..`last`, waits for their first refresh, selects them all.
    void scanAndSelectAll(MinerManager &manager, const QString &first, const QString &last)
    {
        manager.setMinerPort(_sim->minerPort());
        QCoro::waitFor(manager.findMiners(MinerScanRange::fromInterval(QHostAddress(first), QHostAddress(last))));
        QCoro::waitFor(manager.waitForRefreshes());
        manager.selectAll();
    }

    // The texts of the info (errors false) or error records, in order.
    static QStringList messages(bool errors)
    {
        QStringList found;
        for (const EventRecord &record : EventLog::instance().records()) {
            if (const MessageRecord *message = record.message(); message && message->isError == errors)
                found.append(message->message);
        }
        return found;
    }

private:
    QTemporaryDir _home;
    std::unique_ptr<MinerSimulator> _sim;
    int _generation = 0;
};
