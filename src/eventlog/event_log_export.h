#pragma once

#include "eventlog/event_log.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The event log written out for a colleague or the maker's support: JSON Lines (one record
// per line with all its fields, exchanges with headers and bodies as kept) or plain text.
// Records already hold secrets masked, so what is written is what the page shows.
namespace EventLogExport
{

enum class Format { JsonLines, PlainText };

QJsonObject toJson(const EventRecord &record);
// One JSON object and a line feed.
QByteArray jsonLine(const EventRecord &record);
// A line per record; an exchange adds its headers and body, indented.
QString toText(const EventRecord &record);

// The format a file name asks for: plain text for .txt and .log, JSON Lines otherwise.
Format formatForPath(const QString &path);
// Writes `records` to `path` at once (never a half-written file); false with `error` set when
// that fails.
bool writeFile(const QString &path, const QList<EventRecord> &records, Format format, QString *error = nullptr);

} // namespace EventLogExport
