// A JSON answer as the miners' unlock and upload answers are read: decoded by the charset of
// its content type, parsed, written in the text form that failure messages quote, and with
// its token masked as log records keep it.
#include "base/bexa_exception.h"
#include "fuzz_input.h"
#include "net/http_text.h"
#include "net/json_text.h"

#include <QJsonObject>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the content type the answer claims.
    static const QByteArray contentTypes[] = { "application/json; charset=utf-8", "application/json",
        "text/plain; charset=us-ascii", "text/html; charset=iso-8859-1" };
    const QByteArray &contentType = contentTypes[data[0] % 4];
    const QByteArray body = FuzzInput::bytes(data + 1, size - 1);
    try {
        const QString text = HttpText::decode(body, contentType);
        const QString masked = JsonText::maskMember(text, QStringLiteral("token"), QStringLiteral("*****"));
        // An unlock answer's token must never survive the mask, whatever the answer's shape: a
        // strict object whose only mention of a long token is its value must lose it.
        const QJsonValue parsed = [&] {
            try {
                return HttpText::parseJson(text);
            } catch (const DecodeException &) {
                return QJsonValue();
            }
        }();
        const QString token = parsed.toObject().value(QStringLiteral("token")).toString();
        if (token.size() >= 8 && text.count(token) == 1 && masked.contains(token))
            std::abort();
        const QJsonValue json = HttpText::parseJson(text);
        (void)JsonText::format(text);
        (void)JsonText::format(json);
        (void)JsonText::kindName(json);
    } catch (const DecodeException &) {
    } catch (const BexaException &) {
    }
    return 0;
}
