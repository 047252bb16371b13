#include "net/http_text.h"

#include "base/bexa_exception.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

namespace HttpText {

Charset charsetOf(const QByteArray &contentType)
{
    for (const QByteArray &part : contentType.split(';')) {
        const QByteArray trimmed = part.trimmed();
        if (!trimmed.toLower().startsWith("charset="))
            continue;
        QByteArray name = trimmed.mid(8).trimmed().toLower();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
            name = name.mid(1, name.size() - 2);
        if (name == "utf-8" || name == "utf8")
            return Charset::Utf8;
        if (name == "us-ascii" || name == "ascii" || name == "us" || name == "iso646-us" || name == "ansi_x3.4-1968"
            || name == "cp367" || name == "ibm367" || name == "csascii" || name == "iso-ir-6")
            return Charset::Ascii;
        return Charset::Latin1;
    }
    return Charset::Latin1;
}

QString decode(const QByteArray &body, const QByteArray &contentType)
{
    switch (charsetOf(contentType)) {
    case Charset::Utf8: {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder(body);
        if (decoder.hasError())
            throw DecodeException(QStringLiteral("FormatException: Invalid UTF-8 byte"));
        return text;
    }
    case Charset::Ascii:
        for (qsizetype i = 0; i < body.size(); ++i) {
            if (static_cast<unsigned char>(body[i]) > 0x7F)
                throw DecodeException(QStringLiteral("FormatException: Invalid value in input: %1 (at offset %2)")
                                          .arg(static_cast<unsigned char>(body[i]))
                                          .arg(i));
        }
        return QString::fromLatin1(body);
    case Charset::Latin1:
        return QString::fromLatin1(body);
    }
    return QString::fromLatin1(body);
}

QJsonValue parseJson(const QString &text)
{
    // QJsonDocument only takes arrays and objects at the top level: wrap the text so that
    // scalars parse as well, as with any JSON decoder.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + QByteArray("]"), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        throw DecodeException(QStringLiteral("FormatException: ") +
                              (error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("Unexpected character")));
    return doc.array().at(0);
}

} // namespace HttpText
