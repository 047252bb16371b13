#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

// Helpers shared by the fuzz targets: the fuzzer's bytes as Qt values.
namespace FuzzInput
{

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// The input cut at each NUL byte into at most `most` texts (UTF-8, invalid sequences replaced).
inline QList<QString> texts(const uint8_t *data, size_t size, int most)
{
    QList<QString> parts;
    for (const QByteArray &part : bytes(data, size).split('\0')) {
        if (parts.size() == most)
            break;
        parts.append(QString::fromUtf8(part));
    }
    while (parts.size() < most)
        parts.append(QString());
    return parts;
}

} // namespace FuzzInput
