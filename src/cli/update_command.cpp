// bexa-cli update: finds the miners of an IPv4 range, selects all of them and installs the
// update of one channel with the application's own bulk update, then prints one result per
// miner.

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "cli/password_input.h"
#include "cli/target_arguments.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "miner/miner_scan_range.h"
#include "miner/update_history_recorder.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace
{

// The shared target lines are joined in by literal concatenation, so BEXA_CLI_TARGET_USAGE has to
// stay a string literal. The limits and exit statuses described here are put into effect by
// parseArguments and update; change them together.
constexpr auto usage
    = "usage: bexa-cli update TARGET... | FIRST LAST [--targets-file F] [--exclude TARGET]\n"
      "                       [--channel C] [--max-parallel N] [--keep-settings true|false]\n"
      "                       [--password-stdin] [--verify [--verify-timeout SECONDS]] [--skip-current]\n"
      "                       [--pilot auto|none|N] [--batch N] [--max-failures K|P%] [--json]\n"
      "                       [--service-url URL] [--miner-port N] [--log]\n"
      "  Finds the miners of the targets (IPv4), less the exclusions, updates every one of them to\n"
      "  the update of the channel and prints one result per miner.\n" BEXA_CLI_TARGET_USAGE "Options:\n"
      "  --channel C            update channel (default: the stored setting, else \"latest\")\n"
      "  --max-parallel N       miners updated at the same time, at least 1 (default: the stored setting, else 2)\n"
      "  --keep-settings B      whether the miners keep their configuration (default: the stored setting, else true)\n"
      "  --password-stdin       read the miner password from the first line of standard input\n"
      "                         (not echoed when typed at a terminal)\n"
      "                         (default: the stored password, else the factory default)\n"
      "  --verify               after each accepted upload, read the miner's description until it reports\n"
      "                         the installed version, or the time limit passes\n"
      "  --verify-timeout S     that limit in seconds (default 600; implies --verify)\n"
      "  --pilot auto|none|N    a staged rollout (implies --verify): first one miner of each kind (model,\n"
      "                         platform, installation type), or N miners, or none; each verified\n"
      "                         before anything else starts (default with --batch or --max-failures: auto)\n"
      "  --batch N              after the pilot, N miners at a time, each batch verified before the next\n"
      "                         starts (default: all the others at once; implies a rollout)\n"
      "  --max-failures K|P%    stop the rollout when K miners (or P% of those it installs) have failed;\n"
      "                         any failure in the pilot stops it (default 1; implies a rollout). The\n"
      "                         miners not started then are left untouched\n"
      "  --skip-current         leave out the miners already on the version the channel offers\n"
      "                         (listed as skipped; by default they are updated as well)\n"
      "  --json                 one JSON object: {\"result\": bool, \"miners\": [{\"address\", \"success\", "
      "\"message\",\n"
      "                         \"outcome\", \"cause\", \"expectedVersion\"}]}; with a rollout each miner adds\n"
      "                         \"stage\" (\"pilot\", \"batch 1\", ... or null) and the object \"rollout\": "
      "{\"plan\",\n"
      "                         \"stages\", \"stopped\", \"stopReason\", \"verified\", \"failed\", \"notStarted\"}; "
      "\"success\" is true only when the\n"
      "                         miner's whole work succeeded (with --verify: verified on the new version);\n"
      "                         with --verify, each accepted upload adds \"verification\": {\"outcome\":\n"
      "                         \"updated\"|\"unchanged\"|\"unreachable\"|\"cancelled\", \"firmwareVersion\": last\n"
      "                         seen or null, \"lastSeen\": time or null}\n"
      "  --service-url URL      base URL of the maker's service (catalogue and firmware files)\n"
      "  --miner-port N         port of the miners' web interface (default 80)\n"
      "  --log                  print the event log to standard error as it is written\n"
      "Exit status: 0 every miner updated (with --verify: and verified on the new version; or none found),\n"
      "             1 at least one failed or the rollout stopped, 2 bad arguments.\n";

// What the command line asked for. An empty optional means the option was not given, which lets
// update() fall back to the stored setting; an explicit "false" stays distinct from that. The
// range is filled in last by parseArguments, and update() dereferences it without a check.
struct UpdateOptions {
    std::optional<MinerScanRange> range;
    std::optional<QString> channel;
    std::optional<qint64> maxParallel;
    std::optional<bool> keepSettings;
    bool passwordStdin = false;
    bool skipCurrent = false;
    VerifyOptions verify;
    // Its mere presence selects a staged rollout, even with --pilot none.
    std::optional<RolloutOptions> rollout; // --pilot, --batch, --max-failures
    bool json = false;
    bool log = false;
    std::optional<QUrl> serviceUrl;
    quint16 minerPort = Miner::defaultPort();
};

// Walks the arguments once and throws a UsageError at the first bad one. Checks that involve two
// options, and the building of the range, wait until the loop has ended, so the order of the
// options does not matter to them.
UpdateOptions parseArguments(const QStringList &args)
{
    UpdateOptions options;
    TargetArguments targets;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString arg = args.at(i);
        QString value;
        bool hasValue = false;
        // Splits "--batch=5" into "--batch" and "5". The value is everything after the first
        // equals sign, so "--channel=a=b" gives "a=b". hasValue is kept apart from the text so
        // that "--channel=" counts as a given but empty value.
        if (arg.startsWith(u"--") && arg.contains(u'=')) {
            value = arg.section(u'=', 1);
            arg = arg.section(u'=', 0, 0);
            hasValue = true;
        }
        // Without an inline value this advances the loop index, so a branch must call it at most
        // once: a second call would swallow the following argument.
        const auto takeValue = [&]() -> QString {
            if (hasValue)
                return value;
            if (i + 1 >= args.size())
                throw UsageError { arg + QStringLiteral(" needs a value") };
            return args.at(++i);
        };
        // Refuses forms such as "--json=true", whose value would otherwise be dropped silently.
        const auto noValue = [&] {
            if (hasValue)
                throw UsageError { arg + QStringLiteral(" takes no value") };
        };
        if (arg == u"--json") {
            noValue();
            options.json = true;
        } else if (arg == u"--log") {
            noValue();
            options.log = true;
        } else if (arg == u"--password-stdin") {
            noValue();
            options.passwordStdin = true;
        } else if (arg == u"--skip-current") {
            noValue();
            options.skipCurrent = true;
        } else if (arg == u"--verify") {
            noValue();
            options.verify.enabled = true;
        } else if (arg == u"--verify-timeout") {
            const QString text = takeValue();
            bool ok = false;
            const double seconds = text.toDouble(&ok);
            // Written as !(seconds > 0) because "nan" converts successfully and fails every
            // comparison; a test for seconds <= 0 would let it through.
            if (!ok || !(seconds > 0) || seconds > 86400)
                throw UsageError { QStringLiteral("--verify-timeout needs a number of seconds above 0, at most 86400: ")
                    + text };
            options.verify.enabled = true;
            // Fractions are kept to the millisecond: 1.5 becomes 1500 ms. For the read interval
            // below, 20 s gives 2 s, 600 s gives 60 s cut to 5 s, and 0.5 s gives 50 ms raised to
            // 100 ms.
            options.verify.timeout = std::chrono::milliseconds(qint64(seconds * 1000));
            // A short limit is read more often: about ten reads within it, every 5 s at most.
            options.verify.interval = std::clamp(
                options.verify.timeout / 10, std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
        } else if (arg == u"--pilot") {
            const QString text = takeValue();
            bool ok = false;
            const int count = text.toInt(&ok);
            // Creates the rollout options on the first rollout flag and keeps what earlier flags
            // stored on later ones. value_or makes its copy before emplace replaces the held
            // value, so --pilot, --batch and --max-failures combine in any order.
            RolloutOptions &rollout = options.rollout.emplace(options.rollout.value_or(RolloutOptions()));
            if (text == u"auto") {
                rollout.pilot = RolloutOptions::Pilot::PerKind;
            } else if (text == u"none") {
                rollout.pilot = RolloutOptions::Pilot::None;
            } else if (ok && count >= 1) {
                rollout.pilot = RolloutOptions::Pilot::Count;
                rollout.pilotCount = count;
            } else {
                throw UsageError { QStringLiteral("--pilot takes auto, none or a whole number of at least 1: ")
                    + text };
            }
        } else if (arg == u"--batch") {
            const QString text = takeValue();
            bool ok = false;
            const int size = text.toInt(&ok);
            if (!ok || size < 1)
                throw UsageError { QStringLiteral("--batch needs a whole number of at least 1: ") + text };
            // Same pattern as for --pilot: the other rollout fields keep their earlier values or
            // their defaults.
            options.rollout.emplace(options.rollout.value_or(RolloutOptions())).batchSize = size;
        } else if (arg == u"--max-failures") {
            const QString text = takeValue();
            const std::optional<FailureLimit> limit = FailureLimit::fromText(text);
            if (!limit)
                throw UsageError { QStringLiteral(
                                       "--max-failures takes a whole number of at least 1 or a share above 0%, at most "
                                       "100%: ")
                    + text };
            options.rollout.emplace(options.rollout.value_or(RolloutOptions())).maxFailures = *limit;
        } else if (arg == u"--channel") {
            const QString text = takeValue();
            if (text.isEmpty())
                throw UsageError { QStringLiteral("--channel needs a channel name") };
            options.channel = text;
        } else if (arg == u"--max-parallel") {
            const QString text = takeValue();
            bool ok = false;
            const qint64 maximum = text.toLongLong(&ok);
            if (!ok || maximum < 1)
                throw UsageError { QStringLiteral("--max-parallel needs a whole number of at least 1: ") + text };
            options.maxParallel = maximum;
        } else if (arg == u"--keep-settings") {
            const QString text = takeValue();
            // The spelling is exact: "True", "yes" and "1" are refused rather than read as false.
            if (text != u"true" && text != u"false")
                throw UsageError { QStringLiteral("--keep-settings takes true or false: ") + text };
            options.keepSettings = text == u"true";
        } else if (arg == u"--service-url") {
            options.serviceUrl = parseServiceUrl(takeValue());
        } else if (arg == u"--miner-port") {
            options.minerPort = parseMinerPort(takeValue());
        } else if (targets.takeOption(arg, takeValue)) {
        } else if (arg.startsWith(u'-') && arg.size() > 1) {
            // Reached once the target options have declined the argument too. A lone "-" has size
            // 1, so it passes this test and is kept as a target text.
            throw UsageError { QStringLiteral("unknown option: ") + arg };
        } else {
            // The text is not looked at yet; a malformed target is reported by range() after the
            // loop.
            targets.addTarget(arg);
        }
    }
    // Both would compete for the same stream. The test has to come before range(), which reads the
    // target files, and after the loop, since the two options may come in either order.
    if (options.passwordStdin && targets.readsStandardInput())
        throw UsageError { QStringLiteral("--password-stdin and --targets-file - both read standard input") };
    // Left until the other options have been accepted, because it reads files and sets the
    // process-wide connection limit.
    options.range = targets.range();
    if (options.rollout)
        options.verify.enabled = true; // a stage is judged by its verdicts
    return options;
}

// One row of the report, shared by the JSON and the text output. resultOf() and the skipped branch
// in update() fill it by position, so a field added or moved here has to be matched in both.
struct MinerResult {
    QString address;
    bool success = false; // the whole work asked for succeeded (with --verify: verified updated)
    QString message; // the version installed, or why the miner was not updated
    UpdateOutcome outcome;
    bool watched = false; // verification followed its accepted upload
    bool skipped = false; // --skip-current: already on the version offered, left out
    QString stage; // its rollout stage, empty without one
};

// Null tells a script that there is no value, where an empty string could pass for one.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// What the results say of one miner, from its outcome.
MinerResult resultOf(const QString &address, const UpdateOutcome &outcome, const QString &channel)
{
    // Starts as a failure with an empty message; of the cases below, only Uploaded and Updated
    // turn success on.
    MinerResult result { address, false, QString(), outcome, false, false, {} };
    switch (outcome.kind) {
    case UpdateOutcome::Kind::NoUpdateInChannel:
        result.message = QStringLiteral("No update available in channel ") + channel + u'.';
        break;
    case UpdateOutcome::Kind::CouldNotCheck:
        result.message = outcomeText(outcome);
        break;
    case UpdateOutcome::Kind::Failed:
        result.message = outcome.text.isEmpty() ? QStringLiteral("Update failed") : outcome.text;
        break;
    case UpdateOutcome::Kind::Uploaded:
        // The upload was accepted but no verdict followed. watched stays false, so the text output
        // says "updated to" without ", verified" and the JSON entry has no "verification" object.
        result.success = true;
        result.message = outcome.expected;
        break;
    case UpdateOutcome::Kind::Updated:
        result.success = true;
        result.watched = true;
        result.message = outcome.expected;
        break;
    case UpdateOutcome::Kind::Unchanged:
        // The upload was watched but the version did not change, so success stays false. A valid
        // downSince means the miner was seen going down and came back on the old version;
        // otherwise no restart was seen, and the message says so.
        result.watched = true;
        result.message = outcome.downSince.isValid()
            ? QStringLiteral("uploaded ") + outcome.expected + QStringLiteral(", but the miner is still on ")
                + outcome.version
            : QStringLiteral("uploaded ") + outcome.expected
                + QStringLiteral(", but the miner was never seen restarting; it answers on ") + outcome.version;
        break;
    case UpdateOutcome::Kind::Unreachable:
        // Watched without success: the JSON entry still gets its "verification" object, with
        // "unreachable" as the outcome.
        result.watched = true;
        result.message
            = QStringLiteral("uploaded ") + outcome.expected + QStringLiteral(", but the miner did not come back");
        break;
    case UpdateOutcome::Kind::Cancelled:
        // Cancelled while it was watched: its file went out, the verdict is missing.
        result.watched = outcome.watched;
        result.message = outcomeText(outcome);
        break;
    default:
        // Kinds without a case of their own, such as Rebooting, are reported as failures instead
        // of leaving an empty message.
        result.message = QStringLiteral("Update failed");
        break;
    }
    return result;
}

// withStage is set for a rollout. The "stage" key is then present in every entry, null for a miner
// that has no stage, so a reader need not test for the key.
QJsonObject jsonOf(const MinerResult &result, bool withStage)
{
    const UpdateOutcome &outcome = result.outcome;
    const UpdateFailureCause cause = failureCause(outcome);
    // A skipped miner carries a default-built outcome, so "skipped" takes the place of that
    // outcome's name.
    QJsonObject entry { { QStringLiteral("address"), result.address }, { QStringLiteral("success"), result.success },
        { QStringLiteral("message"), result.message },
        { QStringLiteral("outcome"), result.skipped ? QStringLiteral("skipped") : outcomeName(outcome.kind) },
        { QStringLiteral("cause"), textOrNull(causeName(cause)) },
        { QStringLiteral("expectedVersion"), textOrNull(outcome.expected) } };
    if (withStage)
        entry.insert(QStringLiteral("stage"), textOrNull(result.stage));
    if (result.watched) {
        // A cancelled watch has no version to vouch for and reports null, though the time the
        // miner was last seen is still given when known.
        entry.insert(QStringLiteral("verification"),
            QJsonObject { { QStringLiteral("outcome"), outcomeName(outcome.kind) },
                { QStringLiteral("firmwareVersion"),
                    outcome.kind == UpdateOutcome::Kind::Cancelled ? QJsonValue(QJsonValue::Null)
                                                                   : textOrNull(outcome.version) },
                { QStringLiteral("lastSeen"),
                    outcome.lastSeen.isValid() ? QJsonValue(outcome.lastSeen.toString(Qt::ISODateWithMs))
                                               : QJsonValue(QJsonValue::Null) } });
    }
    return entry;
}

// What one miner's status shows, for the progress lines.
QString stage(const MinerStatus &status)
{
    // The end states come first, so whatever progress value is left over does not hide a failure
    // or a success.
    if (status.hasError)
        return QStringLiteral("failed");
    if (status.hasSuccess)
        return QStringLiteral("done");
    // Without a determinate progress the number serves as a phase marker: 0.8 reads as
    // "uploading", 0.5 as "unlocking".
    if (!status.determinate)
        return status.progress >= 0.75 ? QStringLiteral("uploading") : QStringLiteral("unlocking");
    // Whole percents also keep the output short: 0.421 and 0.424 both give "42%", and the listener
    // in update() drops a text equal to the last one shown.
    return QStringLiteral("%1%").arg(qRound(status.progress * 100));
}

// The whole run, from the stored settings to the printed report; the result is the exit status.
// The options are taken by value because the coroutine suspends, and a reference could outlive the
// object it refers to.
QCoro::Task<int> update(UpdateOptions options)
{
    // The application's own preferences, credential entry and firmware cache, not a
    // separate set for the command-line tool.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvel"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvel.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Bexa"));

    std::shared_ptr<Settings> settings;
    // Failing here ends the run before the network is scanned.
    try {
        settings = co_await Settings::getInstance();
    } catch (const BexaException &failure) {
        QTextStream(stderr) << "bexa-cli update: " << failure.toString() << '\n';
        co_return 1;
    }
    QString password;
    // With --password-stdin the stored password is not asked for at all, so a failure to read it
    // cannot stop such a run.
    if (options.passwordStdin) {
        const std::optional<QString> line = readPasswordLine(STDIN_FILENO, "Miner password: ");
        // No line at all and an empty line are told apart for the message; both end with status 2,
        // like other bad arguments.
        if (!line) {
            QTextStream(stderr) << "bexa-cli update: --password-stdin given, but standard input is empty\n";
            co_return 2;
        }
        if (line->isEmpty()) {
            // Every miner would be sent an empty password, and every unlock refused.
            QTextStream(stderr) << "bexa-cli update: --password-stdin given, but the password read is empty\n";
            co_return 2;
        }
        password = *line;
    } else {
        try {
            password = co_await Settings::minerPasswordForUpdate();
        } catch (const BexaException &failure) {
            QTextStream(stderr) << "bexa-cli update: " << failure.toString() << '\n';
            co_return 1;
        }
    }
    // The command line wins over the stored setting, for this run only: nothing here writes the
    // choice back.
    const QString channel = options.channel.value_or(settings->softwareChannel());
    const qint64 maxParallel = options.maxParallel.value_or(settings->maxParallelUpdates());
    // parseArguments has already refused an option below 1, so a value caught here comes from the
    // stored setting, and the message points to the option that overrides it.
    if (maxParallel < 1) {
        QTextStream(stderr) << "bexa-cli update: the stored maximum number of parallel updates is " << maxParallel
                            << "; give --max-parallel N (at least 1)\n";
        co_return 1;
    }

    MinerManager manager;
    // Set before findMiners, so the port is in place when the scan starts.
    manager.setMinerPort(options.minerPort);
    // Progress lines go out only when standard error is a terminal. Redirected to a file it gets
    // the error messages, and standard output carries nothing but the report either way.
    const bool showProgress = isatty(STDERR_FILENO) != 0;
    try {
        co_await manager.findMiners(*options.range);
    } catch (const BexaException &failure) {
        QTextStream(stderr) << "bexa-cli update: " << failure.toString() << '\n';
        co_return 1;
    }
    // The names and versions read from here on should not be taken while refreshes are still
    // running; --skip-current decides by the version.
    co_await manager.waitForRefreshes();
    // A copy of the counts as the scan left them, used at the very end for the exit status.
    const ScanProgress scanned = manager.scanProgress();
    if (showProgress)
        QTextStream(stderr) << "Found " << manager.size() << " miners; updating to channel " << channel << ", at most "
                            << maxParallel << " at a time\n";

    // Fixes the miners and the order of the report, by row, before anything is updated.
    QList<MinerKorvelOS *> miners;
    for (qsizetype row = 0; row < manager.size(); ++row) {
        // Rows of another type get no settings override and no line in the report.
        auto *miner = qobject_cast<MinerKorvelOS *>(manager.at(row));
        if (!miner)
            continue;
        miners.append(miner);
        // Set only when the option was given; otherwise the miner is left without an override from
        // here.
        if (options.keepSettings)
            miner->setKeepSettingsOverride(options.keepSettings);
        if (showProgress) {
            // Shared because the handler keeps it between signals, after this loop iteration has
            // ended. It holds the last text printed for this miner, so a change that leaves the
            // text the same prints nothing.
            auto lastShown = std::make_shared<QString>();
            // The manager is the context object, so the connection ends with it at the latest.
            QObject::connect(miner, &Miner::changed, &manager, [miner, lastShown] {
                const QString now = stage(miner->status());
                if (now == *lastShown)
                    return;
                *lastShown = now;
                QTextStream(stderr) << miner->name() << ": " << now << '\n';
            });
        }
    }
    if (showProgress && options.verify.enabled) {
        // Covers what follows the upload, the restart and its verdict. Other kinds are passed
        // over, since the status lines above already show failures and upload progress.
        QObject::connect(&manager, &MinerManager::outcomeChanged, &manager, [&manager](qsizetype row) {
            const UpdateOutcome outcome = manager.updateOutcome(*manager.at(row));
            if (outcome.kind == UpdateOutcome::Kind::Rebooting || outcome.kind == UpdateOutcome::Kind::Updated
                || outcome.kind == UpdateOutcome::Kind::Unchanged || outcome.kind == UpdateOutcome::Kind::Unreachable)
                QTextStream(stderr) << manager.at(row)->name() << ": " << outcomeText(outcome) << '\n';
        });
    }
    // Everything is selected first and the current miners are taken out afterwards, so the update
    // calls below need only the selection.
    manager.selectAll();
    // Kept beyond the deselection, because the report lists these miners as skipped. Stays empty
    // without --skip-current.
    QList<Miner *> current;
    if (options.skipCurrent) {
        for (MinerKorvelOS *miner : std::as_const(miners)) {
            // Judged against the channel of this run, which may differ from the stored one.
            if (manager.isUpToDate(*miner, channel))
                current.append(miner);
        }
        manager.deselectMiners(current);
    }

    // The run and each miner's outcome go to the update history as they happen.
    UpdateHistoryRecorder history(manager, QStringLiteral("bexa-cli"));
    // Has to come before the run starts. The recorder lives until the coroutine returns, so it is
    // there for the whole run.
    history.prepareRun(channel, maxParallel, options.verify.enabled, password, options.rollout);
    // Both calls work on the selection and finish when the run has ended. The flag feeds the JSON
    // "result" and the exit status.
    const bool allUpdated = options.rollout
        ? co_await manager.rolloutSelection(password, channel, maxParallel, *options.rollout, options.verify)
        : co_await manager.updateSelection(password, channel, maxParallel, options.verify);
    // Not owned here. Below, a null plan stands for a run without a rollout and leaves out the
    // stage column and the "rollout" object.
    const RolloutPlan *plan = options.rollout ? manager.rollout() : nullptr;

    // Built after the run, in the order of the miners list, so each entry reflects the outcome the
    // run ended with.
    QList<MinerResult> results;
    for (MinerKorvelOS *miner : std::as_const(miners)) {
        // No outcome is looked up for a skipped miner. It counts as a success, and its message is
        // the version it already runs, empty if that is unknown.
        if (current.contains(miner)) {
            MinerResult skipped { miner->name(), true, miner->firmwareVersion().value_or(QString()), {}, false, false,
                {} };
            skipped.skipped = true;
            results.append(skipped);
            continue;
        }
        results.append(resultOf(miner->name(), manager.updateOutcome(*miner), channel));
        // Not known to resultOf(), which sees just the outcome, so it is added afterwards.
        results.last().stage = manager.rolloutStage(*miner);
    }

    QTextStream out(stdout);
    if (options.json) {
        QJsonArray array;
        for (const MinerResult &result : std::as_const(results))
            array.append(jsonOf(result, plan != nullptr));
        // The top-level "result" is the return value of the run, not a sum of the entries.
        QJsonObject document { { QStringLiteral("result"), allUpdated }, { QStringLiteral("miners"), array } };
        if (plan) {
            const RolloutPlan::Counts counts = plan->counts();
            document.insert(QStringLiteral("rollout"),
                QJsonObject { { QStringLiteral("plan"), plan->options().toJson() },
                    { QStringLiteral("stages"), plan->stageCount() },
                    { QStringLiteral("stopped"), plan->state() == RolloutPlan::State::Stopped },
                    { QStringLiteral("stopReason"), textOrNull(plan->stopReason()) },
                    { QStringLiteral("verified"), counts.succeeded }, { QStringLiteral("failed"), counts.failed },
                    { QStringLiteral("notStarted"), counts.notStarted } });
        }
        out << QJsonDocument(document).toJson(QJsonDocument::Indented);
    } else {
        // The widths are measured before anything is printed so that the columns line up: with
        // addresses of 8 and 11 characters, both are padded to 13.
        qsizetype width = 0;
        for (const MinerResult &result : std::as_const(results))
            width = std::max(width, result.address.size());
        qsizetype stageWidth = 0;
        for (const MinerResult &result : std::as_const(results))
            stageWidth = std::max(stageWidth, result.stage.size());
        for (const MinerResult &result : std::as_const(results)) {
            out << result.address.leftJustified(width + 2);
            // The column appears for a rollout only; a miner without a stage, such as a skipped
            // one, shows "-".
            if (plan)
                out << (result.stage.isEmpty() ? QStringLiteral("-") : result.stage).leftJustified(stageWidth + 2);
            // The order of these tests matters. A skipped miner has success set and would read as
            // updated; a miner cancelled before its upload has success unset and would read as
            // FAILED.
            if (result.skipped)
                out << "already on " << terminalText(result.message) << ", skipped";
            else if (result.outcome.kind == UpdateOutcome::Kind::Cancelled && !result.watched)
                out << terminalText(result.message); // never started: untouched, not failed
            else if (!result.success)
                out << "FAILED: " << terminalText(result.message);
            else if (!result.watched)
                out << "updated to " << terminalText(result.message);
            else
                out << "updated to " << terminalText(result.message) << ", verified";
            out << '\n';
        }
        if (results.isEmpty())
            out << "No miners found.\n";
        else if (plan && plan->state() == RolloutPlan::State::Stopped)
            out << "Rollout: " << plan->stopReason() << "; " << plan->counts().notStarted << " miners not started.\n";
    }
    // Pushes the report out before the warning below, so they appear in this order when both
    // streams go to one terminal.
    out.flush();

    // Status 1 even if every miner found was updated: an address that was not probed may hold a
    // miner that was missed.
    if (scanned.scanErrors > 0) {
        QTextStream(stderr) << "bexa-cli update: " << scanned.scanErrors
                            << " addresses could not be probed (out of sockets); miners there were not updated\n";
        co_return 1;
    }
    // The conditional applies to the whole && expression: 0 needs both a successful run and a
    // rollout that was not stopped.
    co_return allUpdated && !(plan && plan->state() == RolloutPlan::State::Stopped) ? 0 : 1;
}

} // namespace

// The synchronous entry point of the command; it returns the exit status of the process.
int runUpdateCommand(const QStringList &args)
{
    // Looked at before parsing, so help works even next to arguments that would be refused.
    if (helpRequested(args, usage))
        return 0;
    UpdateOptions options;
    try {
        // Covers the target files and exclusions too, as the range is built inside this call;
        // nothing has been scanned when it throws.
        options = parseArguments(args);
    } catch (const UsageError &error) {
        return usageFailure("update", error);
    }
    // Comes before the coroutine starts, so the service address and the event log output are in
    // place for its first step.
    prepareRun(options.serviceUrl, options.log);
    // Blocks here while the event loop runs, until the coroutine has finished and yields its
    // status.
    return QCoro::waitFor(update(options));
}
