#pragma once

// What the simulator's miners and service share: their setup and the counters that tests and
// benchmarks read through MinerSimulator.

#include "miner_simulator.h"

#include <QHash>
#include <QList>
#include <QSet>

class SimMinerHost;
class SimService;

struct SimHostRecord {
    int unlocks = 0;
    int uploads = 0;
    int uploadsInProgress = 0; // first byte of request → answer sent
    int peakUploads = 0; // most uploads to this one machine at once
    QList<SimRequest> requests;
    SimUpload lastUpload;
    QSet<QByteArray> tokens;
};

struct SimCatalogueKey {
    QString minerName, platform, installationType;
    friend bool operator==(const SimCatalogueKey &, const SimCatalogueKey &) = default;
};
size_t qHash(const SimCatalogueKey &key, size_t seed = 0);

struct SimulatorState {
    MinerSimulator *q = nullptr;
    QString error;

    // Miners.
    quint16 minerPort = 80;
    QHash<quint32, SimMinerHost *> hosts;
    QHash<quint32, SimHostRecord> records;
    int historyLimit = 1000;

    // Service.
    SimService *service = nullptr;
    QHash<SimCatalogueKey, QJsonArray> catalogues;
    QHash<SimCatalogueKey, SimResponse> catalogueResponses;
    std::optional<SimResponse> catalogueResponseForAll;
    int catalogueDelayMs = 0;
    SimResponse versionResponse;
    QHash<QString, SimFirmwareFile> firmwareFiles;
    SimFirmwareFile defaultFirmwareFile;
    QList<SimRequest> serviceRequests;

    // Counters.
    QHash<QString, int> downloads;
    int uploadsInProgress = 0;
    int peakUploads = 0;
    int uploadsCompleted = 0;
    qint64 uploadBytes = 0;
    qint64 requestCount = 0;

    void recordRequest(QList<SimRequest> &list, const SimRequest &request) const
    {
        list.append(request);
        if (historyLimit >= 0 && list.size() > historyLimit)
            list.remove(0, list.size() - historyLimit);
    }
    void uploadStarted(SimHostRecord &host)
    {
        ++uploadsInProgress;
        peakUploads = std::max(peakUploads, uploadsInProgress);
        ++host.uploadsInProgress;
        host.peakUploads = std::max(host.peakUploads, host.uploadsInProgress);
    }
    void uploadEnded(SimHostRecord &host)
    {
        --uploadsInProgress;
        --host.uploadsInProgress;
    }
};

// Fixed answers written as bytes so that numbers keep their written form (3.0 stays 3.0).
QByteArray jsonBytes(const QJsonObject &object);

// `length` bytes of the generated firmware content from `offset` (see MinerSimulator::firmwareByte).
QByteArray firmwareChunk(qint64 offset, qint64 length);

// Form-decoded query items in order; a bare name gives an empty value.
QList<QPair<QString, QString>> decodeQuery(const QByteArray &query);
