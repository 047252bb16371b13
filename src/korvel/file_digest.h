#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <optional>

// SHA-256 of a file read in pieces, handing the event loop back between pieces: a 64 MiB
// firmware file is checked without freezing the window and without a thread.
namespace FileDigest
{

// The digest as 64 lower-case hex digits, or none when the file cannot be read.
QCoro::Task<std::optional<QByteArray>> sha256(QString path);

// Whether `text` has the form of such a digest.
bool isSha256Hex(const QByteArray &text);

} // namespace FileDigest
