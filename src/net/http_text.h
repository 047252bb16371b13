#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace HttpText {

enum class Charset { Utf8, Ascii, Latin1 };

// The charset named by a Content-Type header value; ISO-8859-1 when it names none
// or one we do not know.
Charset charsetOf(const QByteArray &contentType);

// Decodes strictly: bytes not valid in the charset throw DecodeException.
QString decode(const QByteArray &body, const QByteArray &contentType);

// Parses JSON text; throws DecodeException when it is not JSON. Scalars at the top level
// are accepted, as any JSON decoder does.
QJsonValue parseJson(const QString &text);

} // namespace HttpText
