#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <cstddef>
#include <memory>

// One mining machine found on the network, identified by the base address `uri` of its web
// interface: http://host/ (http://host:port/ when the miner port is not 80). Miners order by
// `compare` (kind, then host as a numeric address, port, scheme, path) and are equal when
// that order gives 0. A miner is a change notifier: `changed()` is emitted whenever its data
// changes.
//
// Miners are held through std::shared_ptr: a running refresh keeps its miner alive, so a
// miner dropped by its holder (a duplicate found by a second scan) finishes its refresh
// without touching freed memory.
class Miner : public QObject
{
    Q_OBJECT

public:
    // Whole-probe limit: connection, request and the whole answer.
    static constexpr std::chrono::milliseconds probeTimeout { 5000 };
    // A probe reads at most this much body; a longer answer is not a miner's root page.
    static constexpr qint64 probeBodyLimit = 1024 * 1024;
    // Header bytes a probe reads at most, interim answers and trailers included.
    static constexpr qint64 probeHeaderLimit = 64 * 1024;
    // Pauses before asking an address again when this machine ran short of descriptors,
    // buffers or ports (about 8 s in all, so a burst elsewhere in the process can pass).
    static constexpr std::chrono::milliseconds shortageBackoff[]
        = { std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(200),
              std::chrono::milliseconds(400), std::chrono::milliseconds(800), std::chrono::milliseconds(1600),
              std::chrono::milliseconds(2000), std::chrono::milliseconds(2000) };

    // The miners' web port: 80, unless the environment variable BEXA_MINER_PORT names
    // another (demos against the simulator as a normal user).
    static quint16 defaultPort();

    // http://host/ for port 80, http://host:port/ otherwise. IPv6 hosts get their brackets.
    static QUrl baseUri(const QString &host, quint16 port = 80);

    // How one probe ended. `ScanError` means the address could not be probed at all (this
    // process ran out of sockets or file descriptors): it says nothing about the host.
    enum class ProbeOutcome { Miner, NotMiner, NoAnswer, ScanError };
    struct ProbeResult {
        ProbeOutcome outcome = ProbeOutcome::NoAnswer;
        std::shared_ptr<Miner> miner; // set for ProbeOutcome::Miner
        QString error; // what went wrong, for ScanError
    };

    // Probes `host` (numeric address text): GET of its root page within `probeTimeout`,
    // exchange recorded in the event log, a `MinerKorvelOS` (its first refresh started)
    // when the body names QuillonOS. Never fails.
    static QCoro::Task<ProbeResult> probe(QString host, quint16 port = defaultPort());
    // The same for an address a scan already holds as a number.
    static QCoro::Task<ProbeResult> probe(QHostAddress address, quint16 port = defaultPort());
    // `probe` reduced to its miner: null on every failure.
    static QCoro::Task<std::shared_ptr<Miner>> fromService(QString host, quint16 port = defaultPort());

    // Negative, zero or positive; 0 means the same miner.
    static int compare(const Miner &a, const Miner &b);
    // Combined over the run-time type, host text, effective port, scheme and path.
    static size_t hash(const Miner &miner, size_t seed = 0);

    ~Miner() override;

    const QUrl &uri() const { return _uri; }
    // The host of `uri`, as 192.168.1.20.
    QString name() const { return _uri.host(); }

    int compareTo(const Miner &other) const { return compare(*this, other); }
    size_t hashCode() const { return hash(*this); }
    bool operator==(const Miner &other) const { return compare(*this, other) == 0; }

    // Class name, "@", base address: MinerKorvelOS@http://10.0.0.7/.
    virtual QString toString() const = 0;

    // Reads the miner's description and its available updates again. Never fails: failures
    // are recorded in the event log.
    virtual QCoro::Task<> refresh() = 0;
    // True while at least one refresh of this miner is running.
    virtual bool isRefreshing() const = 0;

Q_SIGNALS:
    // The miner's data changed (the table redraws its row).
    void changed();
    // A refresh ended, successfully or not.
    void refreshFinished();

protected:
    explicit Miner(QUrl uri, QObject *parent = nullptr);

private:
    QUrl _uri;
    // The order's keys, worked out once: a table of thousands orders and finds its miners
    // by `compare` on every change.
    QByteArray _hostBytes; // the host as a numeric address; empty for a name
    int _port = 0; // the effective port
};

inline size_t qHash(const Miner &miner, size_t seed = 0)
{
    return Miner::hash(miner, seed);
}
