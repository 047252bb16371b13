#pragma once

// A farm of QuillonOS machines and the maker's web service, answering on loopback only.
//
// In-process use (tests):
//     MinerSimulator sim;
//     sim.setMinerPort(0);                              // 0: one free port, shared by every miner
//     sim.addMiner({.address = QHostAddress(u"127.3.0.1"_qs)});
//     SimMiner bad; bad.address = QHostAddress(u"127.3.0.2"_qs);
//     bad.behaviour = SimBehaviour::WrongPassword;
//     sim.addMiner(bad);
//     sim.startService();                               // 127.0.0.1, free port
//     qputenv("BEXA_SERVICE_URL", sim.serviceUrl().toString().toUtf8());
//     ... probe http://127.3.0.1:<sim.minerPort()>/ ...
//
// Process use (tests, benchmarks, demo): the executable bexa-simulator, see main.cpp --help.
// It prints one line "ready port=<miner port> service=<service url or -> miners=<n>" when
// listening, answers the stdin command "stats" with one JSON line (the same object as
// stats()), exits when stdin closes (unless --no-stdin) or on SIGTERM/SIGINT (printing the
// stats line first). The service also answers GET /_sim/stats with that JSON and
// POST /_sim/reset by clearing the counters.
//
// Every listening socket is bound to an address of 127.0.0.0/8; other addresses are refused.

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

using SimHeaders = QList<QPair<QByteArray, QByteArray>>;

// What one simulated machine does. Normal answers every endpoint as a healthy machine; each
// other value changes one answer (or the whole host) and leaves the rest normal.
enum class SimBehaviour {
    Normal,
    Refused, // nothing listens on the address: connections are refused
    Silent, // accepts connections and reads requests, never answers
    Slow, // every answer is sent whole after SimMiner::delayMs
    OtherPage, // root page 200 that names "quillonos" only in lower case
    NotFoundNamed, // root page 404 whose body contains "QuillonOS" (still a miner)
    Info500, // api/v1/info answers 500
    InfoNoSystem, // api/v1/info holds only "model"
    InfoWrongTypes, // api/v1/info has "model" as a JSON number
    WrongPassword, // unlock always answers 403
    UnlockNoToken, // unlock answers 200 {"ok":true}
    Upload500, // upload answers 500 (after reading the whole body)
    UploadAfter2, // upload answers 200 {"after":2}
    UploadAfterFloat, // upload answers 200 {"after":3.0} (a success)
    UploadAfterString, // upload answers 200 {"after":"3"}
    EndlessBody, // root page 200: the normal page, then filler for ever (no length)
    RootLatin1, // root page without charset, Latin-1 bytes, names QuillonOS (a miner)
    RootBadUtf8, // root page with charset=utf-8, names QuillonOS, holds invalid UTF-8
    InfoUtf8, // info with charset=utf-8; host name "rig-Ä-ж" in UTF-8
    InfoLatin1, // info without charset; host name "rig-Ä" in Latin-1 bytes
    InfoBadUtf8, // info with charset=utf-8 holding invalid UTF-8 bytes
    FirstToken401, // the first token it hands out is refused with 401 (as if it rebooted since)
    RefuseTokens, // unlock hands out tokens, every upload answers 401
    RebootAfterUnlock, // reboots right after answering its first unlock: the tokens become unknown
    InfoHuge, // info answers 50 MiB of JSON-looking filler, its length not announced
    // After an accepted upload the machine reboots: for SimMiner::rebootMs every request is
    // answered 503, then it reports a firmware version again:
    RebootNewVersion, // ... SimMiner::versionAfterUpdate
    RebootOldVersion, // ... the version it had
    NeverBack, // (never: it answers 503 until it is set up anew)
};

// Text names used by --mix and farm files: "normal", "refused", "silent", "slow", "otherpage",
// "notfoundnamed", "info500", "infonosystem", "infowrongtypes", "wrongpassword",
// "unlocknotoken", "upload500", "uploadafter2", "uploadafterfloat", "uploadafterstring",
// "endlessbody", "rootlatin1", "rootbadutf8", "infoutf8", "infolatin1", "infobadutf8",
// "firsttoken401", "refusetokens", "rebootafterunlock", "infohuge", "rebootnewversion",
// "rebootoldversion", "neverback".
QString simBehaviourName(SimBehaviour behaviour);
bool simBehaviourFromName(const QString &name, SimBehaviour *behaviour);

// A fixed answer for one path, replacing what the behaviour would send.
struct SimResponse {
    int status = 200;
    QByteArray contentType = "application/json"; // empty: no Content-Type header
    QByteArray body;
    SimHeaders headers; // extra headers
    int delayMs = 0;
    qint64 bytesPerSecond = 0; // > 0: the body trickles out at this rate (its length announced)
};

// One simulated machine. Text fields that are null (QString()) are left out of the info JSON.
struct SimMiner {
    QHostAddress address; // in 127.0.0.0/8
    QString model = QStringLiteral("S19");
    QString platform = QStringLiteral("xil");
    QString installType = QStringLiteral("nand");
    QString buildName = QStringLiteral("korvel");
    QString hostname; // empty: "rig-" + the address with dashes
    QString fwVersion = QStringLiteral("1.0.0");
    QString password = QStringLiteral("rudur");
    SimBehaviour behaviour = SimBehaviour::Normal;
    int delayMs = 6000; // Slow: delay of every answer
    int uploadDelayMs = 0; // between the end of an upload body and its answer
    int rebootMs = 1000; // RebootNewVersion, RebootOldVersion: how long the reboot lasts
    int rebootDelayMs = 0; // Reboot*, NeverBack: from the accepted upload to going down
    QString versionAfterUpdate = QStringLiteral("2.1.0"); // RebootNewVersion (the default "latest")
    QHash<QByteArray, SimResponse> overrides; // path ("/", "/api/v1/info", ...) → answer
};

// One request as the simulator saw it.
struct SimRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QByteArray path; // decoded path, without query
    QByteArray query; // raw query, without "?"
    SimHeaders headers; // in order, names as sent
    QByteArray body; // first 1 MiB of the body (uploads: empty, see SimUpload)
    qint64 bodySize = 0; // whole body size
    QDateTime receivedAt; // when the first byte of the request arrived

    // First header of that name (case-insensitive), or a null array.
    QByteArray header(const QByteArray &name) const;
};

// One part of a multipart/form-data upload.
struct SimPart {
    SimHeaders headers; // as sent, in order (names keep their case)
    QByteArray name; // the name parameter of content-disposition
    QByteArray filename; // the filename parameter, null when absent
    QByteArray data; // the first 1 MiB of the part's data
    qint64 size = 0; // whole data size
    quint64 checksum = 0; // MinerSimulator::checksum of the whole data
};

// One firmware upload (POST api/v1/firmware/update) as received.
struct SimUpload {
    SimHeaders headers;
    QByteArray authorization; // value of the Authorization header
    QByteArray boundary; // from the Content-Type header
    qint64 contentLength = -1; // announced, -1 when absent
    qint64 bodySize = 0; // bytes received
    QByteArray body; // the whole raw body while it is at most 1 MiB, else empty
    QList<SimPart> parts;
    QString error; // why the body was rejected (malformed multipart), empty if fine
    int status = 0; // status of the answer sent
};

// A firmware file of the service, generated on the fly (never held in memory).
struct SimFirmwareFile {
    qint64 size = 1024 * 1024;
    int status = 200; // 403, 404, 500, ... answer with that status and a short body
    QByteArray cacheControl; // Cache-Control value, empty: no header
    QByteArray etag; // ETag; If-None-Match with it gives 304
    QDateTime lastModified; // Last-Modified; If-Modified-Since not older gives 304
    bool announceLength = true; // false: no Content-Length, body ends with the connection
    qint64 truncateAfter = -1; // >= 0: close the connection after that many body bytes
    qint64 bytesPerSecond = 0; // 0: as fast as the socket takes them
};

class MinerSimulator : public QObject
{
    Q_OBJECT

public:
    explicit MinerSimulator(QObject *parent = nullptr);
    ~MinerSimulator() override;

    // Raises the soft limit of open files to the hard limit; returns the new soft limit.
    static qint64 raiseFileLimit();

    // Byte `offset` of every generated firmware file, and the first `size` bytes of one.
    static char firmwareByte(qint64 offset);
    static QByteArray firmwareBytes(qint64 size);
    // A fast 64-bit checksum (FNV-1a over 8-byte words, then the tail bytes and the length),
    // the same however the data was split when it arrived; firmwareChecksum(size) is that of
    // firmwareBytes(size), computed without holding it.
    static quint64 checksum(QByteArrayView data);
    static quint64 firmwareChecksum(qint64 size);

    QString errorString() const;

    // --- miners ---------------------------------------------------------------------------
    // Port shared by every miner added afterwards; 0 picks a free port at the first addMiner
    // and keeps it. Default 80.
    void setMinerPort(quint16 port);
    quint16 minerPort() const;

    // Starts the miner (listening unless Refused). False when the address is not loopback,
    // already used, or cannot be bound (errorString says why).
    bool addMiner(const SimMiner &miner);
    // `count` miners at consecutive addresses from `first`, each a copy of `templ` (its
    // address replaced). Returns the number added; stops at the first failure.
    int addFarm(const QHostAddress &first, int count, const SimMiner &templ = SimMiner());
    // Changes a miner's setup in place (same address); the listening state follows Refused.
    bool setMiner(const SimMiner &miner);
    SimMiner miner(const QHostAddress &address) const;
    QList<QHostAddress> minerAddresses() const;
    // Tokens handed out so far become unknown: later uploads with them get 401.
    void invalidateTokens(const QHostAddress &address);

    // --- the maker's service --------------------------------------------------------------
    bool startService(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    // http://<address>:<port> (no trailing slash), empty before startService.
    QUrl serviceUrl() const;

    // Catalogue (GET /updater/btcdev.php?minerName=&platform=&installationType=).
    // Default answer for every query: two updates, channels "latest" and "beta", whose url
    // points at this service's generated firmware file for the model (see defaultCatalogue).
    QJsonArray defaultCatalogue(
        const QString &minerName, const QString &platform, const QString &installationType) const;
    // Fixed array for one (minerName, platform, installationType).
    void setCatalogue(
        const QString &minerName, const QString &platform, const QString &installationType, const QJsonArray &updates);
    // Fixed answer (any status and body) for one key, or for every key with empty texts and
    // `all` true.
    void setCatalogueResponse(const QString &minerName, const QString &platform, const QString &installationType,
        const SimResponse &response);
    void setCatalogueResponseForAll(const SimResponse &response);
    // The catalogue's default answers are sent this long after the request (a service far
    // away); 0 by default.
    void setCatalogueDelay(int ms);
    void clearCatalogueResponses();

    // Version endpoint (GET /updater/version.php). Default: 200 {"version":"0.0.25"}.
    void setVersion(const QString &version);
    void setVersionResponse(const SimResponse &response);

    // Firmware files: path on the service ("/firmware/x.bin") → file. Any path under
    // /firmware/ that is not set is served as a generated file of defaultFirmwareSize bytes.
    void setFirmwareFile(const QString &path, const SimFirmwareFile &file);
    void setDefaultFirmwareSize(qint64 size);
    qint64 defaultFirmwareSize() const;
    // Every setting of the generated files that are not set one by one (size included).
    void setDefaultFirmwareFile(const SimFirmwareFile &file);
    // serviceUrl() + path.
    QUrl firmwareUrl(const QString &path) const;

    // --- what was seen --------------------------------------------------------------------
    int downloadCount(const QString &path) const; // GET requests of that firmware path
    int unlockCount(const QHostAddress &address) const; // POST api/v1/unlock requests
    int uploadCount(const QHostAddress &address) const; // firmware upload requests started
    int uploadsInProgress() const; // first byte of request → answer sent
    int peakUploads() const;
    // The most uploads one machine had in progress at the same time.
    int peakUploadsToOneMiner() const;
    QList<SimRequest> requests(const QHostAddress &address) const; // requests to that miner
    QList<SimRequest> serviceRequests() const;
    // The last upload to that miner (its answer may not be sent yet), or a default one.
    SimUpload lastUpload(const QHostAddress &address) const;
    // Counters as JSON: {"downloads":{path:n}, "unlocks":{addr:n}, "uploads":{addr:n},
    // "uploadsInProgress":n, "peakUploads":n, "peakUploadsToOneMiner":n, "uploadsCompleted":n, "uploadBytes":n,
    // "requests":n, "miners":n}.
    QJsonObject stats() const;
    // Zeroes every counter and forgets recorded requests and uploads (setup stays).
    void resetCounters();
    // Keep at most this many requests per miner (default 1000; older ones are dropped).
    void setRequestHistoryLimit(int limit);

Q_SIGNALS:
    void requestReceived(const QHostAddress &address, const SimRequest &request);
    void uploadFinished(const QHostAddress &address, const SimUpload &upload);
    void downloadFinished(const QString &path, qint64 bytesSent);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
