#include "ui/miner/update_confirmation.h"

#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "ui/common/app_context.h"
#include "ui/common/overlay_dialog.h"
#include "ui/miner/miner_table_model.h"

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
        counts.hidden += onRows.contains(miner) ? 0 : 1;
        // Which version the miner gets: the first its channel offers, counted by version.
        const auto *korvel = qobject_cast<const MinerKorvelOS *>(miner);
        const QStringList offered = korvel ? MinerTableModel::channelVersions(*korvel, channel) : QStringList();
        if (offered.isEmpty()) {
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
    }
    return counts;
}

UpdateConfirmation *UpdateConfirmation::open(
    QWidget *window, AppContext &context, MinerManager &manager, QString channel, QList<Miner *> shown)
{
    auto *dialog = new OverlayDialog(window, QStringLiteral("confirmUpdateDialog"));
    auto *confirmation = new UpdateConfirmation(dialog, context, manager, std::move(channel), std::move(shown));
    dialog->open();
    return confirmation;
}

UpdateConfirmation::UpdateConfirmation(
    OverlayDialog *dialog, AppContext &context, MinerManager &manager, QString channel, QList<Miner *> shown)
    : QObject(dialog)
    , _dialog(dialog)
    , _context(context)
    , _manager(&manager)
    , _channel(std::move(channel))
    , _shown(std::move(shown))
{
    _dialog->messageLabel()->setTextFormat(Qt::PlainText);
    _onlyShown = _dialog->addButton(QString(), QStringLiteral("confirmShownOnlyButton"));
    _ok = _dialog->addButton(QString(), QStringLiteral("confirmUpdateButton"));
    _cancel = _dialog->addButton(QString(), QStringLiteral("confirmCancelButton"));
    _dialog->setDismissButton(_cancel);
    // Flashing a farm is not undone: the safe answer is the one a stray Enter or Space gives.
    _dialog->setInitialFocus(_cancel);
    _dialog->setRetranslate([this] { retranslate(); });
    connect(&_context, &AppContext::languageChanged, _dialog, &OverlayDialog::retranslate);
    connect(_dialog, &OverlayDialog::finished, this, [this](QPushButton *button) {
        if (button == _ok)
            Q_EMIT accepted(UpdateChoice { .onlyShown = false });
        else if (button == _onlyShown)
            Q_EMIT accepted(UpdateChoice { .onlyShown = true });
    });
}

void UpdateConfirmation::retranslate()
{
    const Counts counts = _manager ? count(*_manager, _channel, _shown) : Counts();
    _dialog->setTitle(text(_context, "confirmUpdateTitle").arg(counts.selected));
    _dialog->setMessage(message(_context, counts, _channel));
    _ok->setText(text(_context, "confirmUpdateButton"));
    const qsizetype shown = counts.selected - counts.hidden;
    _onlyShown->setText(text(_context, "confirmUpdateShownOnly").arg(shown));
    // Offered only when it means something: some selected miners hidden, some shown.
    _onlyShown->setVisible(counts.hidden > 0 && shown > 0);
    _cancel->setText(_context.localizations().cancel());
}

QString UpdateConfirmation::message(const AppContext &context, const Counts &counts, const QString &channel)
{
    QStringList parts;
    for (qsizetype i = 0; i < counts.versions.size(); ++i)
        parts << QStringLiteral("%1 (%2)").arg(counts.versions.at(i)).arg(counts.perVersion.at(i));
    QStringList lines { text(context, "confirmUpdateChannel").arg(channel) };
    if (!parts.isEmpty())
        lines << text(context, "confirmUpdateVersions").arg(parts.join(text(context, "listSeparator")));
    if (counts.without > 0)
        lines << text(context, "confirmUpdateWithout").arg(counts.without);
    if (counts.hidden > 0)
        lines << text(context, "confirmUpdateHidden").arg(counts.hidden);
    return lines.join(u'\n');
}
