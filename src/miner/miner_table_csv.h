#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class Miner;
class MinerManager;

// The miner table as CSV (RFC 4180, UTF-8, CRLF line ends): a header line, then one line per
// miner of `rows` in that order with its address, host name, model, platform, installation
// type, build name, firmware version, the version `channel` offers it, and the outcomes of
// its last refresh and last update. Texts that came from devices or services are
// neutralised for spreadsheets: one starting with =, +, -, @, a tab or a carriage return gets
// a leading apostrophe, so that it is never read as a formula. `bom`: the file starts with
// the UTF-8 byte-order mark (EF BB BF).
QByteArray minersCsv(const QList<Miner *> &rows, const MinerManager &manager, const QString &channel, bool bom = false);

// One CSV field: quoted when it holds a comma, a quote or a line break, quotes doubled.
QString csvField(const QString &text);
// `text` with an apostrophe in front when a spreadsheet would read it as a formula.
QString neutralisedForSpreadsheet(const QString &text);
