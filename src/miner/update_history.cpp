/*
 * Keeps the history of bulk updates as one JSON object per line in a file that several processes
 * may append to. UpdateHistory::beginRun() writes a run and its miners, and the HistoryRunWriter
 * it returns adds starts, results, events and the ending as they happen. Nothing is edited in
 * place: runs() replays the lines in file order and folds them into HistoryRun objects. Each
 * append holds the file's lock through LockedHistory, and old runs are dropped only when a new one
 * begins. Readers take no lock, since a shortened file replaces the old one in one step.
 */
#include "miner/update_history.h"

#include "eventlog/event_log.h"
#include "net/secret_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A line longer than this is not one the application wrote: it is skipped.
constexpr qint64 maxLineBytes = 256 * 1024;
// Texts from machines are cut at these lengths.
constexpr qsizetype maxNameLength = 256;
// Failure texts and the reasons of events and endings share this limit. masked() puts an ellipsis
// after the cut, so a stored text can be one character longer.
constexpr qsizetype maxFailureLength = 2048;
// How long a writer waits for another process that holds the history's lock.
constexpr qint64 lockWaitMs = 10000;

// Gives an invalid time for anything but a readable string, such as the null that timeValue()
// writes. Callers have to check isValid() before comparing.
QDateTime parseTime(const QJsonValue &value)
{
    if (!value.isString())
        return {};
    QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    return time.isValid() ? time.toUTC() : QDateTime();
}

QJsonValue timeValue(const QDateTime &time)
{
    return time.isValid() ? QJsonValue(historyTime(time)) : QJsonValue(QJsonValue::Null);
}

QString masked(QString text, const QStringList &secrets, qsizetype maxLength)
{
    // Every written form of a secret (escaped, percent- or form-encoded) as records mask it;
    // that masking leaves secrets shorter than 4 characters alone, but a short password must
    // not reach the file either: those are masked as written.
    text = SecretText::maskValues(text, secrets);
    // These are replaced wherever they occur, even inside a word: the secret "m1" turns "bm1387"
    // into "b", the mask and "387". An empty secret is skipped because it would match between all
    // characters.
    for (const QString &secret : secrets) {
        if (!secret.isEmpty() && secret.size() < 4)
            text.replace(secret, SecretText::mask());
    }
    // The cut has to follow the masking: done first, it could split a secret at the limit, and the
    // part left over would no longer match.
    if (text.size() > maxLength)
        text = text.left(maxLength) + QChar(0x2026);
    return text;
}

// Tells whether a run without an ending may still be going on.
bool processIsRunning(qint64 pid)
{
    // kill() gives 0 and negative numbers a special meaning, as process groups or all processes,
    // so they never reach it.
    if (pid <= 0)
        return false;
    if (pid == QCoreApplication::applicationPid())
        return true;
    // Signal 0 sends nothing and only checks that the process exists. EPERM means it exists but
    // belongs to another user.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// Calls `take` with every line of the file that parses as a JSON object, in file order;
// `take` returning false stops the walk. False with `error` set when the file exists but
// cannot be read.
bool forEachRecord(
    const QString &path, const std::function<bool(const QJsonObject &, qint64 bytes)> &take, QString *error = nullptr)
{
    QFile file(path);
    // No file yet is an empty history, not an error.
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    while (!file.atEnd()) {
        // The extra byte leaves room for the line end: a line of exactly 262144 bytes still
        // arrives with its newline and is accepted, while a longer one comes back without it.
        // Reading with a limit also keeps a damaged file without line breaks from being loaded
        // whole.
        QByteArray line = file.readLine(maxLineBytes + 1);
        if (line.size() > maxLineBytes && !line.endsWith('\n')) {
            // Too long to be ours: skip to the end of that line.
            while (!file.atEnd() && !file.readLine(maxLineBytes).endsWith('\n')) { }
            continue;
        }
        const qint64 bytes = line.size();
        QJsonParseError parsed;
        const QJsonDocument document = QJsonDocument::fromJson(line, &parsed);
        // One unreadable line costs only itself; the walk goes on with the next.
        if (parsed.error != QJsonParseError::NoError || !document.isObject())
            continue; // a torn last line, or damage
        if (!take(document.object(), bytes))
            break;
    }
    return true;
}

// The history file opened for appending, holding its lock. Every process takes the lock
// (flock, advisory) for each append and for a rewrite; a waiter is woken within milliseconds.
// A rewrite replaces the file: a writer that waited for the lock on the old one opens the new
// one and waits again.
class LockedHistory final
{
public:
    // Opens and locks at once, which can take as long as the lock wait. Check isOpen() before
    // using fd() or writeAll(); when it is false, error() says why.
    explicit LockedHistory(QString path)
        : _path(std::move(path))
    {
        open();
    }
    ~LockedHistory() { close(); }
    LockedHistory(const LockedHistory &) = delete;
    LockedHistory &operator=(const LockedHistory &) = delete;

    bool isOpen() const { return _fd >= 0; }
    int fd() const { return _fd; }
    const QString &error() const { return _error; }

    // After this process replaced the file: the lock of the new one.
    bool reopen()
    {
        // The descriptor still refers to the replaced file, so its lock no longer keeps out
        // writers that open the path anew.
        close();
        return open();
    }

    // write() may take only part of the data, so the loop continues from what was written. An
    // interrupted call is repeated; a result of 0 counts as a failure, since the loop would
    // otherwise make no progress. After a failure part of the data may already be in the file.
    bool writeAll(const QByteArray &data)
    {
        qsizetype written = 0;
        while (written < data.size()) {
            const ssize_t n = ::write(_fd, data.constData() + written, size_t(data.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                _error = QString::fromLocal8Bit(std::strerror(errno));
                return false;
            }
            written += n;
        }
        return true;
    }

private:
    // Returns true only with the lock held on the file that the path names at that moment. On
    // failure _fd is -1 again and _error is set.
    bool open()
    {
        const QByteArray name = QFile::encodeName(_path);
        for (int attempt = 0; attempt < 10; ++attempt) {
            // Reading is needed too, because UpdateHistory::append() looks at the last byte.
            // O_APPEND puts each write at the current end, and O_CLOEXEC keeps started programs
            // from inheriting the descriptor and, with it, the lock. A new file is accessible to
            // its owner only.
            _fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (_fd < 0) {
                _error = QString::fromLocal8Bit(std::strerror(errno));
                return false;
            }
            if (!lock()) {
                _error = QStringLiteral("the update history is locked by another process");
                close();
                return false;
            }
            struct stat held {
            };
            struct stat current {
            };
            // Inode and device together identify a file. If they differ, the lock is on a file
            // that was renamed over, and lines written there would be lost with it. A path that
            // has vanished also leads to another attempt, which creates the file again.
            if (::fstat(_fd, &held) == 0 && ::stat(name.constData(), &current) == 0 && held.st_ino == current.st_ino
                && held.st_dev == current.st_dev)
                return true;
            close(); // replaced while this process waited
        }
        _error = QStringLiteral("the update history keeps being replaced");
        return false;
    }

    // flock() has no timeout, so the lock is polled without blocking until lockWaitMs has passed.
    // The lock belongs to the open file, not the process, so two LockedHistory objects in one
    // process exclude each other as well.
    bool lock()
    {
        QElapsedTimer waited;
        waited.start();
        unsigned long pause = 1;
        while (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (waited.elapsed() >= lockWaitMs)
                return false;
            QThread::msleep(pause);
            // The pauses are 1, 2, 4, 8 and then 16 ms: a short wait ends quickly, a long one
            // costs little processor time.
            pause = std::min(pause * 2, 16UL);
        }
        return true;
    }

    void close()
    {
        if (_fd < 0)
            return;
        ::flock(_fd, LOCK_UN);
        ::close(_fd);
        // Marks the object as closed, so the destructor does nothing after a failed open().
        _fd = -1;
    }

    QString _path;
    int _fd = -1;
    QString _error;
};

// A missing key and a value that is not a string both give an empty text, which callers treat as
// absent.
QString str(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

} // namespace

// UTC text with milliseconds, the form parseTime() reads back; all times in the file and in the
// JSON output use it.
QString historyTime(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// --- the records as read --------------------------------------------------------------------

QJsonObject HistoryMiner::toJson() const
{
    return {
        { QStringLiteral("address"), address },
        { QStringLiteral("hostName"), hostName },
        { QStringLiteral("model"), model },
        { QStringLiteral("platform"), platform },
        { QStringLiteral("installType"), installType },
        { QStringLiteral("stage"), stage },
        { QStringLiteral("versionBefore"), versionBefore },
        { QStringLiteral("targetVersion"), targetVersion },
        { QStringLiteral("versionAfter"), versionAfter },
        { QStringLiteral("outcome"), outcome },
        { QStringLiteral("failure"), failure },
        { QStringLiteral("start"), timeValue(start) },
        { QStringLiteral("end"), timeValue(end) },
    };
}

// Distinct target versions in the order they first appear. They are taken from `miners`, so a run
// that runs() narrowed to one address lists only that miner's version.
QStringList HistoryRun::versions() const
{
    QStringList found;
    for (const HistoryMiner &miner : miners) {
        if (!miner.targetVersion.isEmpty() && !found.contains(miner.targetVersion))
            found.append(miner.targetVersion);
    }
    return found;
}

QList<HistoryMiner> HistoryRun::unfinished() const
{
    QList<HistoryMiner> found;
    for (const HistoryMiner &miner : miners) {
        if (miner.isUnfinished())
            found.append(miner);
    }
    return found;
}

QJsonObject HistoryRun::toJson() const
{
    QJsonArray eventList;
    for (const HistoryEvent &entry : events) {
        eventList.append(QJsonObject { { QStringLiteral("at"), timeValue(entry.at) },
            { QStringLiteral("event"), entry.event }, { QStringLiteral("reason"), entry.reason } });
    }
    QJsonArray minerList;
    for (const HistoryMiner &miner : miners)
        minerList.append(miner.toJson());
    // The process id is left out: runs() has already used it to choose between "running" and
    // "interrupted".
    return {
        { QStringLiteral("id"), id },
        { QStringLiteral("source"), source },
        { QStringLiteral("start"), timeValue(start) },
        { QStringLiteral("end"), timeValue(end) },
        { QStringLiteral("channel"), channel },
        { QStringLiteral("versions"), QJsonArray::fromStringList(versions()) },
        { QStringLiteral("plan"), plan ? QJsonValue(plan->toJson()) : QJsonValue(QJsonValue::Null) },
        { QStringLiteral("maxParallel"), double(maxParallel) },
        { QStringLiteral("verify"), verify },
        { QStringLiteral("ending"), ending },
        { QStringLiteral("reason"), reason },
        { QStringLiteral("events"), eventList },
        { QStringLiteral("miners"), minerList },
    };
}

// --- the file ---------------------------------------------------------------------------------

QString UpdateHistory::defaultPath()
{
    // AppDataLocation depends on the application's organisation and name, so two programs share a
    // history by default only when both agree.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/update-history.jsonl");
}

UpdateHistory::UpdateHistory(QString path, Limits limits)
    : _path(std::move(path))
    , _limits(limits)
{
}

// Rebuilds the runs by replaying the file, oldest first. A line that names an unknown run or miner
// is skipped. With an address, only runs that include that miner are returned, each reduced to it.
// When the file cannot be read the list is empty and `error` is set, which tells this apart from
// an empty history.
QList<HistoryRun> UpdateHistory::runs(const QString &address, QString *error) const
{
    QList<HistoryRun> runs;
    // Run id to index in `runs`; minerAt holds, at the same index, each run's addresses and their
    // positions in its miner list. Indexes stay valid while the lists grow, which pointers would
    // not, so the pointer from minerOf() is used only within one record.
    QHash<QString, qsizetype> runAt;
    QList<QHash<QString, qsizetype>> minerAt;
    const auto minerOf = [&](const QJsonObject &record) -> HistoryMiner * {
        const auto run = runAt.constFind(str(record, "run"));
        if (run == runAt.cend())
            return nullptr;
        const auto miner = minerAt.at(*run).constFind(str(record, "address"));
        return miner == minerAt.at(*run).cend() ? nullptr : &runs[*run].miners[*miner];
    };

    const bool readable = forEachRecord(
        _path,
        [&](const QJsonObject &record, qint64) {
            const QString type = str(record, "type");
            const QDateTime at = parseTime(record.value(QStringLiteral("at")));
            if (type == u"run") {
                const QString id = str(record, "run");
                // The first line with an id wins; a repeated one must not reset what has been
                // gathered since.
                if (id.isEmpty() || runAt.contains(id))
                    return true;
                HistoryRun run;
                run.id = id;
                run.source = str(record, "source");
                run.pid = qint64(record.value(QStringLiteral("pid")).toDouble());
                run.start = at;
                run.channel = str(record, "channel");
                // A plan that fromJson() refuses leaves `plan` unset, and the run itself is still
                // listed.
                if (record.value(QStringLiteral("plan")).isObject())
                    run.plan = RolloutOptions::fromJson(record.value(QStringLiteral("plan")).toObject());
                run.maxParallel = qint64(record.value(QStringLiteral("maxParallel")).toDouble());
                run.verify = record.value(QStringLiteral("verify")).toBool();
                runAt.insert(id, runs.size());
                runs.append(run);
                minerAt.append(QHash<QString, qsizetype>());
            } else if (type == u"miner") {
                const auto run = runAt.constFind(str(record, "run"));
                const QString minerAddress = str(record, "address");
                // A miner line counts only after its run's line and once per address, so positions
                // in minerAt stay unique.
                if (run == runAt.cend() || minerAddress.isEmpty() || minerAt.at(*run).contains(minerAddress))
                    return true;
                HistoryMiner miner;
                miner.address = minerAddress;
                miner.hostName = str(record, "hostName");
                miner.model = str(record, "model");
                miner.platform = str(record, "platform");
                miner.installType = str(record, "installType");
                miner.stage = str(record, "stage");
                miner.versionBefore = str(record, "versionBefore");
                miner.targetVersion = str(record, "targetVersion");
                // The outcome until a start or result line changes it; a miner whose turn never
                // came can still be "waiting" after the run ended.
                miner.outcome = QStringLiteral("waiting");
                minerAt[*run].insert(minerAddress, runs.at(*run).miners.size());
                runs[*run].miners.append(miner);
            } else if (type == u"start") {
                // Only a waiting miner can start, so a start line that follows a result does not
                // undo it.
                if (HistoryMiner *miner = minerOf(record); miner && miner->outcome == u"waiting") {
                    miner->outcome = QStringLiteral("running");
                    miner->start = at;
                }
            } else if (type == u"result") {
                // No start line is needed first, so a miner that never ran can still get a result.
                // If there are several, the last one stands.
                if (HistoryMiner *miner = minerOf(record)) {
                    miner->outcome = str(record, "outcome");
                    miner->failure = str(record, "failure");
                    miner->versionAfter = str(record, "versionAfter");
                    miner->end = at;
                }
            } else if (type == u"event" || type == u"end") {
                const auto run = runAt.constFind(str(record, "run"));
                if (run == runAt.cend())
                    return true;
                HistoryRun &held = runs[*run];
                if (type == u"event") {
                    held.events.append({ at, str(record, "event"), str(record, "reason") });
                } else if (held.ending.isEmpty()) {
                    held.end = at;
                    held.ending = str(record, "ending");
                    held.reason = str(record, "reason");
                }
            }
            return true;
        },
        error);
    if (!readable)
        return {};

    QList<HistoryRun> found;
    for (HistoryRun &run : runs) {
        // No end line was found, so the recorded process decides: still alive means "running",
        // otherwise the run was cut off.
        if (run.ending.isEmpty())
            run.ending = processIsRunning(run.pid) ? QStringLiteral("running") : QStringLiteral("interrupted");
        if (!address.isEmpty()) {
            const auto it = std::find_if(run.miners.cbegin(), run.miners.cend(),
                [&address](const HistoryMiner &miner) { return miner.address == address; });
            if (it == run.miners.cend())
                continue;
            // Copied first, because `it` points into the list that the next line replaces.
            const HistoryMiner miner = *it;
            run.miners = { miner };
        }
        found.append(std::move(run));
    }
    return found;
}

// Adds lines without shortening the file, so writes during a run never pay for a rewrite.
bool UpdateHistory::appendLines(const QByteArray &lines, bool sync, QString *error) const
{
    return append(lines, sync, false, error);
}

// The steps depend on their order: the directory must exist before the file is created, the lock
// must be held before the file is shortened or its last byte is read, and the lines are written
// last. The lock is released when `file` goes out of scope, after the optional sync.
bool UpdateHistory::append(const QByteArray &lines, bool sync, bool pruneFirst, QString *error) const
{
    QDir().mkpath(QFileInfo(_path).absolutePath());
    LockedHistory file(_path);
    // When prune() replaced the file, the lock held is on the old one, so the new file has to be
    // opened and locked before writing. When prune() returns false the file is unchanged, the lock
    // still holds, and the append goes ahead.
    if (!file.isOpen() || (pruneFirst && prune() && !file.reopen())) {
        if (error)
            *error = file.error();
        return false;
    }
    QByteArray out;
    struct stat info {
    };
    // An empty file has no last byte to look at. The newline added below turns a torn remainder
    // into a line of its own, which forEachRecord() skips, instead of spoiling the first new
    // record too.
    if (::fstat(file.fd(), &info) == 0 && info.st_size > 0) {
        // A writer killed in the middle of a line left it without its end: this line must
        // not continue it.
        char last = '\n';
        if (::pread(file.fd(), &last, 1, info.st_size - 1) == 1 && last != '\n')
            out.append('\n');
    }
    out.append(lines);
    if (!file.writeAll(out)) {
        if (error)
            *error = file.error();
        return false;
    }
    if (sync)
        ::fsync(file.fd());
    return true;
}

// Drops old runs when the file exceeds maxBytes or its first record is older than maxAge. Returns
// true only if the file was replaced, which obliges the caller to lock the new one. The caller
// must hold the lock, or lines appended between reading and replacing would be lost.
bool UpdateHistory::prune() const
{
    const QFileInfo info(_path);
    if (!info.exists())
        return false;
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(
        -std::chrono::duration_cast<std::chrono::seconds>(_limits.maxAge).count());
    bool tooOld = false;
    if (info.size() <= _limits.maxBytes) {
        // The first line is the oldest one.
        forEachRecord(_path, [&](const QJsonObject &record, qint64) {
            const QDateTime at = parseTime(record.value(QStringLiteral("at")));
            tooOld = at.isValid() && at < cutoff;
            // Ends the walk after the first readable record, so a file within its size limit costs
            // only this short look.
            return false;
        });
        if (!tooOld)
            return false;
    }

    // Whole runs, in the order they started, with their lines and their size.
    struct Kept {
        QDateTime start;
        qint64 bytes = 0;
        QList<QByteArray> lines;
    };
    QList<Kept> runs;
    QHash<QString, qsizetype> runAt;
    forEachRecord(_path, [&](const QJsonObject &record, qint64) {
        const QString id = str(record, "run");
        auto at = runAt.constFind(id);
        if (at == runAt.cend()) {
            // Such lines would be ignored by runs() as well, so the rewrite leaves them out.
            if (str(record, "type") != u"run")
                return true; // a run whose first line is gone
            at = runAt.insert(id, runs.size());
            runs.append({ parseTime(record.value(QStringLiteral("at"))), 0, {} });
        }
        // Lines are written anew from the parsed record, so damaged ones disappear in the rewrite
        // and the size counted is the size that will be written.
        QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
        runs[*at].bytes += line.size();
        runs[*at].lines.append(std::move(line));
        return true;
    });

    // Shortening to three quarters of the limit leaves room, so the next runs do not each cause a
    // rewrite. With a limit of 1000 the budget is 750: of runs sized 300, 400 and 200, oldest
    // first, the last two are kept with 600 bytes, since the first would make it 900.
    const qint64 budget = _limits.maxBytes / 4 * 3;
    qint64 used = 0;
    QList<bool> keep(runs.size(), false);
    for (qsizetype i = runs.size() - 1; i >= 0; --i) {
        const bool newest = i == runs.size() - 1;
        // The newest run is kept whatever its size or age. The first older one that fails a check
        // ends the loop, so what remains is an unbroken series of the latest runs, with no gaps.
        if (!newest && (!runs.at(i).start.isValid() || runs.at(i).start < cutoff || used + runs.at(i).bytes > budget))
            break;
        keep[i] = true;
        used += runs.at(i).bytes;
    }

    // Writes to a temporary file that commit() renames over the history, so a reader sees either
    // the old content or the new, never half of it.
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Matches the owner-only mode with which LockedHistory creates the file.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (qsizetype i = 0; i < runs.size(); ++i) {
        if (!keep.at(i))
            continue;
        for (const QByteArray &line : std::as_const(runs.at(i).lines))
            file.write(line);
    }
    // Failed writes surface here too, as QSaveFile remembers them and refuses to commit. The old
    // file then stays in place and append() carries on with it.
    if (!file.commit()) {
        EventLog::instance().error(QStringLiteral("Cannot shorten the update history: ") + file.errorString());
        return false;
    }
    return true;
}

// Writes the run and all its miners in a single append and returns the writer for what follows. A
// failure to write is logged and kept in the writer, but the caller gets a writer either way.
std::shared_ptr<HistoryRunWriter> UpdateHistory::beginRun(const HistoryRunStart &start) const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The start time in UTC makes ids sort by time; the random number separates runs that start in
    // the same millisecond. It is padded to eight hex digits, so abc becomes 00000abc.
    const QString id = now.toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'")) + u'-'
        + QString::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, u'0');
    std::shared_ptr<HistoryRunWriter> writer(new HistoryRunWriter(*this, id, start.secrets));

    const QStringList &secrets = start.secrets;
    QByteArray lines
        = QJsonDocument(QJsonObject {
                            { QStringLiteral("type"), QStringLiteral("run") },
                            { QStringLiteral("run"), id },
                            { QStringLiteral("at"), historyTime(now) },
                            { QStringLiteral("source"), start.source },
                            { QStringLiteral("pid"), double(QCoreApplication::applicationPid()) },
                            { QStringLiteral("channel"), masked(start.channel, secrets, maxNameLength) },
                            { QStringLiteral("plan"),
                                start.plan ? QJsonValue(start.plan->toJson()) : QJsonValue(QJsonValue::Null) },
                            { QStringLiteral("maxParallel"), double(start.maxParallel) },
                            { QStringLiteral("verify"), start.verify },
                            { QStringLiteral("miners"), double(start.miners.size()) },
                        })
              .toJson(QJsonDocument::Compact)
        + '\n';
    // The miner lines follow the run's line because runs() skips miners of a run it has not met.
    for (const HistoryMiner &miner : start.miners) {
        lines += QJsonDocument(
                     QJsonObject {
                         { QStringLiteral("type"), QStringLiteral("miner") },
                         { QStringLiteral("run"), id },
                         { QStringLiteral("at"), historyTime(now) },
                         { QStringLiteral("address"), miner.address },
                         { QStringLiteral("hostName"), masked(miner.hostName, secrets, maxNameLength) },
                         { QStringLiteral("model"), masked(miner.model, secrets, maxNameLength) },
                         { QStringLiteral("platform"), masked(miner.platform, secrets, maxNameLength) },
                         { QStringLiteral("installType"), masked(miner.installType, secrets, maxNameLength) },
                         { QStringLiteral("stage"), miner.stage },
                         { QStringLiteral("versionBefore"), masked(miner.versionBefore, secrets, maxNameLength) },
                         { QStringLiteral("targetVersion"), masked(miner.targetVersion, secrets, maxNameLength) },
                     })
                     .toJson(QJsonDocument::Compact)
            + '\n';
    }
    QString error;
    // The only append that shortens the file first. It does so before the new lines are in it, so
    // the run it always keeps is the previous one.
    if (!append(lines, false, true, &error)) {
        writer->_error = error;
        EventLog::instance().error(QStringLiteral("Cannot write the update history: ") + error);
    }
    return writer;
}

// --- one run's writer -------------------------------------------------------------------------

HistoryRunWriter::HistoryRunWriter(UpdateHistory history, QString id, QStringList secrets)
    : _history(std::move(history))
    , _id(std::move(id))
    , _secrets(std::move(secrets))
{
}

// Writes no ending. A writer dropped without end() leaves its run open, which runs() shows as
// "running" while this process lives and as "interrupted" afterwards.
HistoryRunWriter::~HistoryRunWriter() = default;

// Completes a record with the run's id and the current time and appends it. A failure does not
// throw or stop the writer: it is kept in _error, and the next record is tried as usual.
void HistoryRunWriter::append(QJsonObject record)
{
    if (_ended)
        return;
    record.insert(QStringLiteral("run"), _id);
    record.insert(QStringLiteral("at"), historyTime(QDateTime::currentDateTimeUtc()));
    // Only the ending is synced to disk; the frequent lines of a run do without that cost.
    const bool closing = record.value(QStringLiteral("type")).toString() == u"end";
    QString error;
    if (!_history.appendLines(QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n', closing, &error)) {
        // Logs only the first of a series of failures, so a full disk does not add a log entry per
        // miner. A success clears _error, and the next failure is logged again. One that
        // beginRun() already logged counts as the first.
        if (_error.isEmpty())
            EventLog::instance().error(QStringLiteral("Cannot write the update history: ") + error);
        _error = error;
    } else {
        _error.clear();
    }
}

// On reading, this line moves the miner from "waiting" to "running", and its time becomes the
// miner's start.
void HistoryRunWriter::minerStarted(const QString &address)
{
    append({ { QStringLiteral("type"), QStringLiteral("start") }, { QStringLiteral("address"), address } });
}

// Masks with the run's secrets and those passed for this miner, since a failure text may quote
// either. Only the address, outcome, failure and new version are used; the end time read back is
// the moment of this append, not `miner.end`.
void HistoryRunWriter::minerEnded(const HistoryMiner &miner, const QStringList &secrets)
{
    const QStringList all = _secrets + secrets;
    append({
        { QStringLiteral("type"), QStringLiteral("result") },
        { QStringLiteral("address"), miner.address },
        { QStringLiteral("outcome"), miner.outcome },
        { QStringLiteral("failure"), masked(miner.failure, all, maxFailureLength) },
        { QStringLiteral("versionAfter"), masked(miner.versionAfter, all, maxNameLength) },
    });
}

void HistoryRunWriter::event(const QString &event, const QString &reason)
{
    append({ { QStringLiteral("type"), QStringLiteral("event") }, { QStringLiteral("event"), event },
        { QStringLiteral("reason"), masked(reason, _secrets, maxFailureLength) } });
}

void HistoryRunWriter::end(const QString &ending, const QString &reason)
{
    append({ { QStringLiteral("type"), QStringLiteral("end") }, { QStringLiteral("ending"), ending },
        { QStringLiteral("reason"), masked(reason, _secrets, maxFailureLength) } });
    // Set after the append, which would otherwise discard the end line itself. From here on every
    // record is ignored, even if writing the ending failed.
    _ended = true;
}
