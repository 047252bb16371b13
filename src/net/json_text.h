#pragma once

#include <QJsonValue>
#include <QString>

#include <optional>
#include <vector>

// The short text form of decoded JSON that failure messages quote:
//     {"after":2,"ok":true,"v":[1,2.5,"x",null]}  →  {after: 2, ok: true, v: [1, 2.5, x, null]}
// Objects as "{key: value, ...}" with members in the order written (a repeated key keeps its
// first place and its last value), arrays as "[a, b]", strings without quotes, integers in
// decimal, other numbers with at least one digit after the point (3.0, 0.25, 1e+21), and
// true, false, null as these words.
namespace JsonText
{

// The text form of the JSON text `json`, which keeps the written kind of each number (3 is
// an integer, 3.0 is not). `json` should already have been checked (HttpText::parseJson);
// should it not be JSON after all, the text form of QJsonValue's reading is returned.
QString format(const QString &json);

// The text form of an already decoded value. QJsonValue keeps neither member order (it sorts
// keys) nor the written kind of numbers: whole numbers within ±2^53 print as integers.
QString format(const QJsonValue &value);

// A double as the text form writes it: the shortest text that reads back as the same value,
// "1.0" for whole values, exponent form below 1e-6 and from 1e21 on.
QString formatDouble(double value);

// `json` with the value of each member named `key` replaced by the JSON string `mask`, the
// rest left byte for byte; used to keep secrets out of log records and failure texts. It
// fails closed: in a JSON object the top-level members are masked; in other JSON (an array
// around the object, say) every such member at any depth; in text that is not JSON (trailing
// bytes, cut short) every value written after "key": is masked as far as it reaches, to the
// end of the text when it never closes.
QString maskMember(const QString &json, const QString &key, const QString &mask);

// One scalar value of a JSON text: where it is written and, for a string, its decoded text.
struct ScalarSpan {
    qsizetype begin = 0;
    qsizetype end = 0;
    bool isString = false;
    QString text; // decoded string, or the value as written
};
// Every scalar value of the JSON text `json` (member values and array elements at any depth,
// not keys), in the order written; nullopt when `json` is not strict JSON.
std::optional<std::vector<ScalarSpan>> scalarSpans(const QString &json);

// "a bool", "a number", "a string", "a list", "an object" or "null": what a type check
// names in its failure text.
QString kindName(const QJsonValue &value);

} // namespace JsonText
