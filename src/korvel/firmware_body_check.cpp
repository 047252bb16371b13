#include "korvel/firmware_body_check.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <array>

namespace
{

QByteArray trimmedStart(const QByteArray &bytes)
{
    qsizetype i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    return bytes.mid(i);
}

// Printable UTF-8 text: no NUL or other control bytes beside tab and line ends.
bool isText(const QByteArray &bytes)
{
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r')
            return false;
        if (u == 0x7f)
            return false;
    }
    return QString::fromUtf8(bytes).toUtf8() == bytes; // valid UTF-8
}

} // namespace

namespace FirmwareBodyCheck
{

bool isHtmlType(const QByteArray &contentType)
{
    const QByteArray type = contentType.split(';').constFirst().trimmed().toLower();
    return type == "text/html" || type == "application/xhtml+xml";
}

bool markupStart(const QByteArray &head)
{
    const QByteArray start = trimmedStart(head).left(15).toLower();
    return start.startsWith("<!doctype html") || start.startsWith("<html") || start.startsWith("<head")
        || start.startsWith("<body") || start.startsWith("<!--") || start.startsWith("<?xml");
}

std::optional<QString> notFirmware(const QByteArray &body, qint64 size)
{
    if (markupStart(body.left(headBytes)))
        return QStringLiteral("a web page");
    if (size > smallBody)
        return std::nullopt;
    const QByteArray start = trimmedStart(body);
    if (start.startsWith('{') || start.startsWith('[')) {
        QJsonParseError error;
        QJsonDocument::fromJson(body.startsWith("\xEF\xBB\xBF") ? body.mid(3) : body, &error);
        if (error.error == QJsonParseError::NoError)
            return QStringLiteral("a JSON answer");
    }
    if (size <= shortText && isText(body)) {
        static constexpr std::array errorWords { "error", "not found", "forbidden", "denied", "unauthorized",
            "unauthorised", "unavailable", "invalid", "bad request", "expired", "too many requests", "blocked",
            "failed" };
        const QByteArray lower = body.toLower();
        for (const char *word : errorWords) {
            if (lower.contains(word))
                return QStringLiteral("an error text");
        }
    }
    return std::nullopt;
}

} // namespace FirmwareBodyCheck
