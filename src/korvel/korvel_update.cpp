#include "korvel/korvel_update.h"

#include "base/bexa_exception.h"

#include <QJsonValue>

namespace
{

QString kindOf(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a bool");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("missing");
}

QString requireString(const QJsonObject &map, const QString &key)
{
    const QJsonValue value = map.value(key);
    if (!value.isString()) {
        throw BexaException(
            QStringLiteral("Type error: update field \"%1\" is %2, not a string").arg(key, kindOf(value)));
    }
    return value.toString();
}

} // namespace

KorvelUpdate KorvelUpdate::parse(const QJsonObject &map)
{
    return KorvelUpdate {
        .channel = requireString(map, QStringLiteral("channel")),
        .version = requireString(map, QStringLiteral("version")),
        .label = requireString(map, QStringLiteral("label")),
        .url = requireString(map, QStringLiteral("url")),
    };
}

QString KorvelUpdate::toString() const
{
    return channel + u'/' + label + u'-' + version + u'@' + url;
}
