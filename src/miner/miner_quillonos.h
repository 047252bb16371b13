#pragma once

#include "base/stop_token.h"
#include "korvel/cache_event_stream.h"
#include "korvel/korvel_update.h"
#include "locking/lock.h"
#include "miner/miner.h"
#include "miner/miner_outcome.h"
#include "miner/miner_status.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

// A miner running the QuillonOS firmware. Its description comes from the JSON interface
// api/v1/info, its available updates from the maker's catalogue.
class MinerKorvelOS final : public Miner, public std::enable_shared_from_this<MinerKorvelOS>
{
    Q_OBJECT

public:
    // Limit of one description request (the refresh would otherwise wait for a hung machine
    // for ever, and the periodic refresh with it).
    static constexpr std::chrono::milliseconds infoTimeout { 15000 };
    // Bounds of the description's answer: a broken or hostile machine cannot fill memory.
    static constexpr qint64 infoBodyLimit = 1024 * 1024;
    static constexpr qint64 infoHeaderLimit = 64 * 1024;

    // What a description answer (api/v1/info) says: model, platform, installation type, build
    // name and host name, with their defaults, and the firmware version if given. Throws
    // PlainFailure or DecodeException when the body is not such a description.
    struct Description {
        QStringList details;
        std::optional<QString> firmwareVersion;
    };
    static Description parseDescription(const QString &body);

    // A miner for `uri` whose first refresh has been started (what a probe makes).
    static std::shared_ptr<MinerKorvelOS> create(const QUrl &uri);

    // A miner for `uri` with nothing read yet and no refresh started.
    explicit MinerKorvelOS(QUrl uri);
    ~MinerKorvelOS() override;

    QString toString() const override;

    // GET api/v1/info, then the catalogue query; `changed()` after each of the two. Every
    // failure ends the refresh with an error record "Failed to refresh Miner <uri>: <why>",
    // except a description failure after one: a miner that stays away is recorded once, and
    // "Miner <uri> answers again." when it is back. What was set before a failure stays.
    QCoro::Task<> refresh() override;
    bool isRefreshing() const override { return _refreshesRunning > 0; }

    // One GET of api/v1/info for the watch after an update: no catalogue query, nothing
    // recorded (the watch records what it saw). Takes the details and firmware version and
    // emits `changed()` when read; the failure's text otherwise. The refresh outcome stays.
    QCoro::Task<std::optional<QString>> readDescription();

    // The description request's address: http://host/api/v1/info.
    QUrl infoUri() const;

    // Empty, or after a successful refresh exactly five texts: model, platform,
    // installation type, build name, host name.
    const QStringList &details() const { return _details; }
    // The firmware version reported at the last successful refresh.
    const std::optional<QString> &firmwareVersion() const { return _firmwareVersion; }
    // The catalogue's updates for this miner, in the catalogue's order.
    const QList<KorvelUpdate> &updates() const { return _updates; }
    // How the last refresh ended (set before `refreshFinished`).
    const RefreshOutcome &refreshOutcome() const { return _refreshOutcome; }

    // Update state (written by the firmware update).
    const MinerStatus &status() const { return _status; }
    MinerStatus &status() { return _status; }
    const std::optional<QString> &token() const { return _token; }
    Lock &lock() { return _lock; }

    // --- firmware update (miner_quillonos_update.cpp) ---
    // Installs the first update of `channel`: unlock for a token (kept for later updates),
    // the file through the firmware cache, the upload. An upload refused with 401 or 403
    // drops the token, unlocks once more and is sent once more. Drives `status`, emits `changed()`,
    // records the outcome. Never fails: false on any failure.
    // `stop` (the bulk update's Cancel) ends the update at once while it has not begun to send
    // the file: during the unlock, while it waits for the download; an upload that is sending
    // finishes. A stopped update returns false and `updateStopped()` is true.
    QCoro::Task<bool> update(QString password, QString channel, StopToken stop = {});
    // Why the last update failed, as its error record says; empty after a success, when
    // the channel had no update and when the update was stopped.
    const QString &updateFailure() const { return _updateFailure; }
    // Whether the last update ended because it was stopped before its upload began.
    bool updateStopped() const { return _updateStopped; }
    // The step the running update is in, or the step the last one ended in (Idle before the
    // first and after one that found no update in its channel). `changed()` follows each move.
    enum class UpdateStep { Idle, Unlocking, Downloading, Uploading, Done };
    UpdateStep updateStep() const { return _updateStep; }
    // Takes / gives back `lock` (the bulk update holds it around `update`).
    QCoro::Task<> acquire();
    void release();

    // The "keep_settings" form field comes from the stored setting unless overridden here.
    void setKeepSettingsOverride(std::optional<bool> keep) { _keepSettingsOverride = keep; }

    QUrl unlockUri() const;
    QUrl firmwareUpdateUri() const;

    // An unlock has this long for its whole exchange, the answer's last byte included; an
    // upload fails when no byte of its body moves for this long (default 60 s).
    static std::chrono::milliseconds inactivityLimit();
    static void setInactivityLimit(std::chrono::milliseconds limit);
    // After the last byte of an upload the miner installs before it answers: its whole answer
    // must have arrived within this long (default 10 min).
    static std::chrono::milliseconds uploadAnswerLimit();
    static void setUploadAnswerLimit(std::chrono::milliseconds limit);
    // What log records show in place of the bearer token.
    static QString secretMask();

private:
    QCoro::Task<> refreshSteps();
    // GET api/v1/info within the bound of description requests; `record`: its exchange goes
    // to the event log. Throws on any failure.
    QCoro::Task<Description> fetchDescription(bool record);
    // Takes a read description's details and firmware version; `changed()`.
    void applyDescription(const Description &description);
    QCoro::Task<QString> _requestToken(QString password, StopToken stop = {});
    // Remembers the token and token-like values that an answer of the miner holds, and returns
    // the answer as records and failure texts may show it.
    QString _learnSecrets(const QString &answerText);
    // Streams the firmware file that the cache handed out to the miner.
    QCoro::Task<> _sendUpdate(CachedFile firmware);

    QStringList _details;
    std::optional<QString> _firmwareVersion;
    QList<KorvelUpdate> _updates;
    MinerStatus _status;
    std::optional<QString> _token; // bearer token of the web interface; never logged; dropped when refused
    QStringList _secrets; // tokens this miner's answers held, newest first: masked wherever they appear
    Lock _lock;
    std::optional<bool> _keepSettingsOverride;
    RefreshOutcome _refreshOutcome;
    QString _updateFailure;
    bool _updateStopped = false;
    UpdateStep _updateStep = UpdateStep::Idle;
    int _refreshesRunning = 0;
};
