#include "korvel/file_digest.h"

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <chrono>

namespace FileDigest
{

namespace
{

    // One piece per turn of the event loop: a few milliseconds of hashing.
    constexpr qint64 pieceSize = 1024 * 1024;

} // namespace

QCoro::Task<std::optional<QByteArray>> sha256(QString path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray piece(pieceSize, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(piece.data(), pieceSize);
        if (read < 0)
            co_return std::nullopt;
        if (read == 0)
            break;
        hash.addData(QByteArrayView(piece.constData(), read));
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    co_return hash.result().toHex();
}

bool isSha256Hex(const QByteArray &text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

} // namespace FileDigest
