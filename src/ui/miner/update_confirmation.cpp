#include "ui/miner/update_confirmation.h"

#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "ui/common/app_context.h"
#include "ui/common/focus_keeper.h"
#include "ui/common/overlay_dialog.h"
#include "ui/common/readable_check_box.h"
#include "ui/miner/miner_table_model.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSet>

namespace
{

QString text(const AppContext &context, const char *key)
{
    return context.localizations().text(QString::fromLatin1(key));
}

} // namespace

UpdateConfirmation::Counts UpdateConfirmation::count(
    const MinerManager &manager, const QString &channel, const QList<Miner *> &shown)
{
    Counts counts;
    const QSet<const Miner *> onRows(shown.cbegin(), shown.cend());
    for (Miner *miner : manager.selection()) {
        ++counts.selected;
        const bool onRow = onRows.contains(miner);
        counts.hidden += onRow ? 0 : 1;
        // Which version the miner gets: the first its channel offers, counted by version.
        const auto *korvel = qobject_cast<const MinerKorvelOS *>(miner);
        const QStringList offered = korvel ? MinerTableModel::channelVersions(*korvel, channel) : QStringList();
        if (offered.isEmpty()) {
            // Nothing offered because nothing could be asked is not the channel's answer.
            if (korvel && korvel->refreshOutcome().failed())
                ++counts.unreadable;
            else
                ++counts.without;
            continue;
        }
        const qsizetype at = counts.versions.indexOf(offered.first());
        if (at < 0) {
            counts.versions.append(offered.first());
            counts.perVersion.append(1);
        } else {
            ++counts.perVersion[at];
        }
        if (manager.isUpToDate(*miner, channel)) {
            ++counts.upToDate;
            counts.upToDateShown += onRow ? 1 : 0;
        }
    }
    return counts;
}

QList<Miner *> UpdateConfirmation::upToDateSelection(const MinerManager &manager, const QString &channel)
{
    QList<Miner *> miners;
    for (Miner *miner : manager.selection()) {
        if (manager.isUpToDate(*miner, channel))
            miners.append(miner);
    }
    return miners;
}

UpdateConfirmation *UpdateConfirmation::open(QWidget *window, AppContext &context, MinerManager &manager,
    QString channel, QList<Miner *> shown, bool leaveOutUpToDate)
{
    auto *dialog = new OverlayDialog(window, QStringLiteral("confirmUpdateDialog"));
    auto *confirmation = new UpdateConfirmation(
        dialog, context, manager, std::move(channel), std::move(shown), leaveOutUpToDate);
    dialog->open();
    return confirmation;
}

UpdateConfirmation::UpdateConfirmation(OverlayDialog *dialog, AppContext &context, MinerManager &manager,
    QString channel, QList<Miner *> shown, bool leaveOutUpToDate)
    : QObject(dialog)
    , _dialog(dialog)
    , _context(context)
    , _manager(&manager)
    , _channel(std::move(channel))
    , _shown(std::move(shown))
{
    _dialog->messageLabel()->setTextFormat(Qt::PlainText);
    // Above the buttons, and before them on the way of Tab.
    _leaveOut = new ReadableCheckBox;
    _leaveOut->setObjectName(QStringLiteral("confirmLeaveOutUpToDate"));
    _leaveOut->setChecked(leaveOutUpToDate);
    _dialog->addContent(_leaveOut);
    connect(_leaveOut, &QCheckBox::toggled, this, &UpdateConfirmation::showCounts);
    _onlyShown = _dialog->addButton(QString(), QStringLiteral("confirmShownOnlyButton"));
    _ok = _dialog->addButton(QString(), QStringLiteral("confirmUpdateButton"));
    _cancel = _dialog->addButton(QString(), QStringLiteral("confirmCancelButton"));
    _dialog->setDismissButton(_cancel);
    // Flashing a farm is not undone: the safe answer is the one a stray Enter or Space gives.
    _dialog->setInitialFocus(_cancel);
    _dialog->setRetranslate([this] { retranslate(); });
    connect(&_context, &AppContext::languageChanged, _dialog, &OverlayDialog::retranslate);
    connect(_dialog, &OverlayDialog::finished, this, [this](QPushButton *button) {
        if (button != _ok && button != _onlyShown)
            return;
        const bool offered = !_leaveOut->isHidden();
        Q_EMIT accepted(UpdateChoice { .onlyShown = button == _onlyShown,
            .leaveOutUpToDate = offered && _leaveOut->isChecked(),
            .upToDateOffered = offered });
    });
}

void UpdateConfirmation::retranslate()
{
    _counts = _manager ? count(*_manager, _channel, _shown) : Counts();
    _dialog->setMessage(message(_context, _counts, _channel));
    _ok->setText(text(_context, "confirmUpdateButton"));
    _leaveOut->setText(text(_context, "confirmLeaveOutUpToDate").arg(_counts.upToDate));
    // Asked only when there is something to leave out.
    _leaveOut->setVisible(_counts.upToDate > 0);
    _cancel->setText(_context.localizations().cancel());
    showCounts();
}

void UpdateConfirmation::showCounts()
{
    const bool leaveOut = !_leaveOut->isHidden() && _leaveOut->isChecked();
    const qsizetype all = _counts.selected - (leaveOut ? _counts.upToDate : 0);
    const qsizetype shown = _counts.selected - _counts.hidden - (leaveOut ? _counts.upToDateShown : 0);
    _dialog->setTitle(text(_context, "confirmUpdateTitle").arg(all));
    _onlyShown->setText(text(_context, "confirmUpdateShownOnly").arg(shown));
    // Offered only when it means something: some selected miners hidden, some shown.
    FocusKeeper::setVisible(_onlyShown, _counts.hidden > 0 && shown > 0);
    // Nothing left to update: only Cancel answers.
    FocusKeeper::setEnabled(_ok, all > 0);
}

QString UpdateConfirmation::message(const AppContext &context, const Counts &counts, const QString &channel)
{
    QStringList parts;
    for (qsizetype i = 0; i < counts.versions.size(); ++i)
        parts << QStringLiteral("%1 (%2)").arg(counts.versions.at(i)).arg(counts.perVersion.at(i));
    QStringList lines { text(context, "confirmUpdateChannel").arg(channel) };
    if (!parts.isEmpty())
        lines << text(context, "confirmUpdateVersions").arg(parts.join(text(context, "listSeparator")));
    if (counts.upToDate > 0)
        lines << text(context, "confirmUpdateUpToDate").arg(counts.upToDate);
    if (counts.without > 0)
        lines << text(context, "confirmUpdateWithout").arg(counts.without);
    if (counts.unreadable > 0)
        lines << text(context, "confirmUpdateUnreadable").arg(counts.unreadable);
    if (counts.hidden > 0)
        lines << text(context, "confirmUpdateHidden").arg(counts.hidden);
    return lines.join(u'\n');
}
