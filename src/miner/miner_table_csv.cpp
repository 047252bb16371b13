#include "miner/miner_table_csv.h"

#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"

#include <QStringList>

QString csvField(const QString &text)
{
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') && !text.contains(u'\r'))
        return text;
    QString quoted = text;
    quoted.replace(u"\""_qs, u"\"\""_qs);
    return u'"' + quoted + u'"';
}

QString neutralisedForSpreadsheet(const QString &text)
{
    // A leading tab or carriage return is dropped by some spreadsheets before they look for a
    // formula: it gets the apostrophe as well.
    if (!text.isEmpty()
        && (text.front() == u'=' || text.front() == u'+' || text.front() == u'-' || text.front() == u'@'
            || text.front() == u'\t' || text.front() == u'\r'))
        return u'\'' + text;
    return text;
}

namespace
{

QString line(const QStringList &fields)
{
    QStringList quoted;
    quoted.reserve(fields.size());
    for (const QString &field : fields)
        quoted.append(csvField(field));
    return quoted.join(u',') + QStringLiteral("\r\n");
}

} // namespace

QByteArray minersCsv(const QList<Miner *> &rows, const MinerManager &manager, const QString &channel, bool bom)
{
    // The byte-order mark makes spreadsheets that guess the encoding read the file as UTF-8.
    QString text = bom ? QString(QChar(0xfeff)) : QString();
    text += line(
        { QStringLiteral("Address"), QStringLiteral("Host name"), QStringLiteral("Model"), QStringLiteral("Platform"),
            QStringLiteral("Installation type"), QStringLiteral("Build name"), QStringLiteral("Firmware version"),
            QStringLiteral("Available version"), QStringLiteral("Refresh"), QStringLiteral("Update") });
    for (const Miner *miner : rows) {
        if (!miner)
            continue;
        QStringList fields { miner->name() };
        const auto *korvel = qobject_cast<const MinerKorvelOS *>(miner);
        for (int i = 0; i < 5; ++i) {
            // The host name is the last detail but the second column.
            const int detail = i == 0 ? 4 : i - 1;
            fields.append(korvel && korvel->details().size() == 5 ? korvel->details().at(detail) : QString());
        }
        fields.append(korvel ? korvel->firmwareVersion().value_or(QString()) : QString());
        fields.append(MinerManager::offeredVersion(*miner, channel).value_or(QString()));
        fields.append(outcomeText(manager.refreshOutcome(*miner)));
        fields.append(outcomeText(manager.updateOutcome(*miner)));
        for (QString &field : fields)
            field = neutralisedForSpreadsheet(field);
        text += line(fields);
    }
    return text.toUtf8();
}
