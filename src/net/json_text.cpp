#include "net/json_text.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace
{

// One decoded JSON value that remembers what QJsonValue forgets: member order, the written
// kind of numbers, and where each value stands in the text.
struct Node {
    enum class Kind { Object, Array, String, Integer, Double, True, False, Null };
    Kind kind = Kind::Null;
    QString text; // String: the decoded text
    qint64 integer = 0;
    double number = 0;
    // Object members in order, as two lists: a pair holding a Node could not be declared
    // inside Node itself.
    std::vector<QString> keys;
    std::vector<Node> members;
    std::vector<Node> elements;
    qsizetype begin = 0; // span of the value in the source text
    qsizetype end = 0;
};

// A strict reader of RFC 8259 JSON text (nesting bounded so that a hostile answer cannot
// exhaust the stack).
class Reader
{
public:
    explicit Reader(QStringView text)
        : _text(text)
    {
    }

    std::optional<Node> document()
    {
        Node node;
        skipSpace();
        if (!value(node, 0))
            return std::nullopt;
        skipSpace();
        if (_pos != _text.size())
            return std::nullopt;
        return node;
    }

    // Spans of the values of the members named `spanKey`, at every depth; `topLevelSpans`
    // only those of the top-level object's own members.
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    std::vector<std::pair<qsizetype, qsizetype>> topLevelSpans;
    QString spanKey;
    // When set, every scalar value read (those of repeated keys too) is added here.
    std::vector<JsonText::ScalarSpan> *scalars = nullptr;

private:
    static constexpr int maxDepth = 512;

    QChar peek() const { return _pos < _text.size() ? _text[_pos] : QChar(); }
    bool atEnd() const { return _pos >= _text.size(); }

    void skipSpace()
    {
        while (!atEnd()) {
            const char16_t c = _text[_pos].unicode();
            if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r')
                return;
            ++_pos;
        }
    }

    bool literal(QStringView word)
    {
        if (_text.mid(_pos).startsWith(word)) {
            _pos += word.size();
            return true;
        }
        return false;
    }

    bool value(Node &node, int depth)
    {
        if (depth > maxDepth || atEnd())
            return false;
        node.begin = _pos;
        const char16_t c = peek().unicode();
        bool ok = false;
        if (c == u'{')
            ok = object(node, depth);
        else if (c == u'[')
            ok = array(node, depth);
        else if (c == u'"') {
            node.kind = Node::Kind::String;
            ok = string(node.text);
        } else if (c == u't') {
            node.kind = Node::Kind::True;
            ok = literal(u"true");
        } else if (c == u'f') {
            node.kind = Node::Kind::False;
            ok = literal(u"false");
        } else if (c == u'n') {
            node.kind = Node::Kind::Null;
            ok = literal(u"null");
        } else {
            ok = number(node);
        }
        node.end = _pos;
        if (ok && scalars && node.kind != Node::Kind::Object && node.kind != Node::Kind::Array)
            scalars->push_back({ node.begin, node.end, node.kind == Node::Kind::String,
                node.kind == Node::Kind::String ? node.text : _text.mid(node.begin, node.end - node.begin).toString() });
        return ok;
    }

    bool object(Node &node, int depth)
    {
        node.kind = Node::Kind::Object;
        ++_pos; // {
        skipSpace();
        if (peek() == u'}') {
            ++_pos;
            return true;
        }
        // Members are found by key through a hash: a repeated key must not cost a walk over
        // every member before it (tens of thousands in a hostile answer).
        QHash<QString, size_t> index;
        while (true) {
            skipSpace();
            QString key;
            if (peek() != u'"' || !string(key))
                return false;
            skipSpace();
            if (peek() != u':')
                return false;
            ++_pos;
            skipSpace();
            Node member;
            if (!value(member, depth + 1))
                return false;
            if (!spanKey.isNull() && key == spanKey) {
                spans.emplace_back(member.begin, member.end);
                if (depth == 0)
                    topLevelSpans.emplace_back(member.begin, member.end);
            }
            // A repeated key keeps its first place and takes the last value.
            if (const auto found = index.constFind(key); found != index.cend()) {
                node.members[*found] = std::move(member);
            } else {
                index.insert(key, node.members.size());
                node.keys.push_back(std::move(key));
                node.members.push_back(std::move(member));
            }
            skipSpace();
            if (peek() == u',') {
                ++_pos;
                continue;
            }
            if (peek() == u'}') {
                ++_pos;
                return true;
            }
            return false;
        }
    }

    bool array(Node &node, int depth)
    {
        node.kind = Node::Kind::Array;
        ++_pos; // [
        skipSpace();
        if (peek() == u']') {
            ++_pos;
            return true;
        }
        while (true) {
            skipSpace();
            Node element;
            if (!value(element, depth + 1))
                return false;
            node.elements.push_back(std::move(element));
            skipSpace();
            if (peek() == u',') {
                ++_pos;
                continue;
            }
            if (peek() == u']') {
                ++_pos;
                return true;
            }
            return false;
        }
    }

    static int hexDigit(char16_t c)
    {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        if (c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        return -1;
    }

    bool string(QString &out)
    {
        ++_pos; // opening quote
        while (!atEnd()) {
            const char16_t c = _text[_pos++].unicode();
            if (c == u'"')
                return true;
            if (c < 0x20)
                return false;
            if (c != u'\\') {
                out.append(QChar(c));
                continue;
            }
            if (atEnd())
                return false;
            const char16_t e = _text[_pos++].unicode();
            switch (e) {
            case u'"':
                out.append(u'"');
                break;
            case u'\\':
                out.append(u'\\');
                break;
            case u'/':
                out.append(u'/');
                break;
            case u'b':
                out.append(u'\b');
                break;
            case u'f':
                out.append(u'\f');
                break;
            case u'n':
                out.append(u'\n');
                break;
            case u'r':
                out.append(u'\r');
                break;
            case u't':
                out.append(u'\t');
                break;
            case u'u': {
                if (_pos + 4 > _text.size())
                    return false;
                int code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hexDigit(_text[_pos++].unicode());
                    if (digit < 0)
                        return false;
                    code = code * 16 + digit;
                }
                out.append(QChar(char16_t(code)));
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    static bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

    bool number(Node &node)
    {
        const qsizetype start = _pos;
        bool whole = true;
        if (peek() == u'-')
            ++_pos;
        if (peek() == u'0') {
            ++_pos;
        } else if (isDigit(peek())) {
            while (isDigit(peek()))
                ++_pos;
        } else {
            return false;
        }
        if (peek() == u'.') {
            whole = false;
            ++_pos;
            if (!isDigit(peek()))
                return false;
            while (isDigit(peek()))
                ++_pos;
        }
        if (peek() == u'e' || peek() == u'E') {
            whole = false;
            ++_pos;
            if (peek() == u'+' || peek() == u'-')
                ++_pos;
            if (!isDigit(peek()))
                return false;
            while (isDigit(peek()))
                ++_pos;
        }
        const QStringView written = _text.mid(start, _pos - start);
        if (whole) {
            bool fits = false;
            const qint64 integer = written.toLongLong(&fits);
            if (fits) {
                node.kind = Node::Kind::Integer;
                node.integer = integer;
                return true;
            }
        }
        // Integers beyond 64 bits are read as doubles, as a JSON decoder with 64-bit
        // integers does.
        const QByteArray latin = written.toLatin1();
        double number = 0;
        const auto [end, error] = std::from_chars(latin.constData(), latin.constData() + latin.size(), number);
        if (error == std::errc::result_out_of_range)
            number = latin.startsWith('-') ? -HUGE_VAL : HUGE_VAL;
        else if (error != std::errc() || end != latin.constData() + latin.size())
            return false;
        node.kind = Node::Kind::Double;
        node.number = number;
        return true;
    }

    QStringView _text;
    qsizetype _pos = 0;
};

// A decoded value as a node: object members in QJsonObject's (sorted) order, whole numbers
// within the exactly representable range as integers.
Node nodeOf(const QJsonValue &value)
{
    Node node;
    switch (value.type()) {
    case QJsonValue::Object: {
        node.kind = Node::Kind::Object;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            node.keys.push_back(it.key());
            node.members.push_back(nodeOf(it.value()));
        }
        break;
    }
    case QJsonValue::Array:
        node.kind = Node::Kind::Array;
        for (const QJsonValue &element : value.toArray())
            node.elements.push_back(nodeOf(element));
        break;
    case QJsonValue::String:
        node.kind = Node::Kind::String;
        node.text = value.toString();
        break;
    case QJsonValue::Double: {
        constexpr double exactIntegers = 9007199254740992.0; // 2^53
        node.number = value.toDouble();
        const bool whole = std::trunc(node.number) == node.number && std::fabs(node.number) <= exactIntegers;
        node.kind = whole ? Node::Kind::Integer : Node::Kind::Double;
        node.integer = whole ? qint64(node.number) : 0;
        break;
    }
    case QJsonValue::Bool:
        node.kind = value.toBool() ? Node::Kind::True : Node::Kind::False;
        break;
    default:
        break;
    }
    return node;
}

// Appends to one string: a nested document costs its length, not its length times its depth.
void formatNode(const Node &node, QString &out)
{
    switch (node.kind) {
    case Node::Kind::Object: {
        out += u'{';
        bool first = true;
        for (size_t i = 0; i < node.members.size(); ++i) {
            const QString &key = node.keys[i];
            const Node &member = node.members[i];
            if (!first)
                out += QStringLiteral(", ");
            first = false;
            out += key;
            out += QStringLiteral(": ");
            formatNode(member, out);
        }
        out += u'}';
        return;
    }
    case Node::Kind::Array: {
        out += u'[';
        bool first = true;
        for (const Node &element : node.elements) {
            if (!first)
                out += QStringLiteral(", ");
            first = false;
            formatNode(element, out);
        }
        out += u']';
        return;
    }
    case Node::Kind::String:
        out += node.text;
        return;
    case Node::Kind::Integer:
        out += QString::number(node.integer);
        return;
    case Node::Kind::Double:
        out += JsonText::formatDouble(node.number);
        return;
    case Node::Kind::True:
        out += QStringLiteral("true");
        return;
    case Node::Kind::False:
        out += QStringLiteral("false");
        return;
    case Node::Kind::Null:
        break;
    }
    out += QStringLiteral("null");
}

QString formatNode(const Node &node)
{
    QString out;
    formatNode(node, out);
    return out;
}

// Reads the string literal that starts at `from` (a double quote) leniently, decoding at most
// `maxChars` characters of source. Returns the position after its closing quote, or -1 when
// it does not close within that bound.
qsizetype readShortString(QStringView text, qsizetype from, qsizetype maxChars, QString *decoded)
{
    decoded->clear();
    const qsizetype limit = std::min(text.size(), from + 1 + maxChars);
    qsizetype pos = from + 1;
    while (pos < limit) {
        const char16_t c = text[pos].unicode();
        if (c == u'"')
            return pos + 1;
        if (c != u'\\') {
            decoded->append(QChar(c));
            ++pos;
            continue;
        }
        if (pos + 1 >= limit)
            return -1;
        const char16_t e = text[pos + 1].unicode();
        if (e == u'u') {
            if (pos + 6 > limit)
                return -1;
            bool ok = false;
            const ushort code = text.mid(pos + 2, 4).toUShort(&ok, 16);
            if (!ok)
                return -1;
            decoded->append(QChar(code));
            pos += 6;
            continue;
        }
        decoded->append(QChar(e == u'n' ? u'\n' : e == u't' ? u'\t' : e == u'r' ? u'\r' : e));
        pos += 2;
    }
    return -1;
}

// Where the value that starts at `from` ends, read leniently: a string to its closing quote,
// an object or array to its matching bracket, anything else to the next delimiter; the end
// of the text when it never closes.
qsizetype lenientValueEnd(QStringView text, qsizetype from)
{
    const qsizetype size = text.size();
    if (from >= size)
        return size;
    const char16_t first = text[from].unicode();
    if (first == u'"') {
        for (qsizetype pos = from + 1; pos < size; ++pos) {
            if (text[pos] == u'\\')
                ++pos;
            else if (text[pos] == u'"')
                return pos + 1;
        }
        return size;
    }
    if (first == u'{' || first == u'[') {
        int depth = 0;
        bool inString = false;
        for (qsizetype pos = from; pos < size; ++pos) {
            const char16_t c = text[pos].unicode();
            if (inString) {
                if (c == u'\\')
                    ++pos;
                else if (c == u'"')
                    inString = false;
            } else if (c == u'"') {
                inString = true;
            } else if (c == u'{' || c == u'[') {
                ++depth;
            } else if ((c == u'}' || c == u']') && --depth == 0) {
                return pos + 1;
            }
        }
        return size;
    }
    qsizetype pos = from;
    while (pos < size) {
        const char16_t c = text[pos].unicode();
        if (c == u',' || c == u'}' || c == u']' || c == u' ' || c == u'\t' || c == u'\n' || c == u'\r')
            break;
        ++pos;
    }
    return pos;
}

// The spans of every value written after `"key":` anywhere in `text`, found without relying
// on the text being JSON: every double quote is tried as the start of the key, so a broken
// string before it cannot hide a later member.
std::vector<std::pair<qsizetype, qsizetype>> patternSpans(QStringView text, const QString &key)
{
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    const qsizetype maxKeyChars = key.size() * 6 + 1; // six characters each when all are escaped
    QString decoded;
    qsizetype pos = 0;
    while ((pos = text.indexOf(u'"', pos)) >= 0) {
        const qsizetype afterKey = readShortString(text, pos, maxKeyChars, &decoded);
        if (afterKey < 0 || decoded != key) {
            ++pos;
            continue;
        }
        qsizetype at = afterKey;
        while (at < text.size() && text[at].isSpace())
            ++at;
        if (at >= text.size() || text[at] != u':') {
            pos = afterKey - 1; // the closing quote may open the next string
            continue;
        }
        ++at;
        while (at < text.size() && text[at].isSpace())
            ++at;
        const qsizetype end = std::max(lenientValueEnd(text, at), at);
        spans.emplace_back(at, end);
        pos = std::max(end, at + 1);
    }
    return spans;
}

QString jsonString(const QString &text)
{
    // The array form gives the string's JSON encoding without hand-written escaping.
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

} // namespace

namespace JsonText
{

QString formatDouble(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");
    if (value == 0)
        return std::signbit(value) ? QStringLiteral("-0.0") : QStringLiteral("0.0");

    // Shortest round-trip digits and the exponent, then laid out by magnitude.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const QByteArray scientific(buffer, result.ptr - buffer);
    const qsizetype e = scientific.indexOf('e');
    QByteArray digits = scientific.left(e);
    digits.replace(".", "");
    const int exponent = scientific.mid(e + 1).toInt();
    const qsizetype k = digits.size();
    const qsizetype n = exponent + 1; // digits before the decimal point

    QByteArray out;
    if (k <= n && n <= 21)
        out = digits + QByteArray(n - k, '0') + ".0";
    else if (0 < n && n <= 21)
        out = digits.left(n) + '.' + digits.mid(n);
    else if (-6 < n && n <= 0)
        out = "0." + QByteArray(-n, '0') + digits;
    else
        out = digits.left(1) + (k > 1 ? "." + digits.mid(1) : QByteArray()) + 'e' + (n - 1 >= 0 ? "+" : "-")
            + QByteArray::number(std::abs(n - 1));
    return (value < 0 ? QStringLiteral("-") : QString()) + QString::fromLatin1(out);
}

QString format(const QString &json)
{
    if (const std::optional<Node> node = Reader(json).document())
        return formatNode(*node);
    // Wrapped in an array so that a scalar document reads too.
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + json.toUtf8() + ']');
    return format(wrapped.array().isEmpty() ? QJsonValue() : wrapped.array().first());
}

QString format(const QJsonValue &value)
{
    return formatNode(nodeOf(value));
}

std::optional<std::vector<ScalarSpan>> scalarSpans(const QString &json)
{
    std::vector<ScalarSpan> spans;
    Reader reader(json);
    reader.scalars = &spans;
    if (!reader.document())
        return std::nullopt;
    std::sort(spans.begin(), spans.end(), [](const ScalarSpan &a, const ScalarSpan &b) { return a.begin < b.begin; });
    return spans;
}

QString kindName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return QStringLiteral("a bool");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("a list");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    default:
        return QStringLiteral("null");
    }
}

QString maskMember(const QString &json, const QString &key, const QString &mask)
{
    Reader reader(json);
    reader.spanKey = key;
    const std::optional<Node> node = reader.document();
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    if (node && node->kind == Node::Kind::Object) {
        spans = std::move(reader.topLevelSpans);
    } else if (node) {
        // JSON, but not the object the answer should be: the member may stand at any depth.
        spans = std::move(reader.spans);
    } else {
        // Not JSON at all: a secret must not pass just because the text around it is broken.
        spans = patternSpans(json, key);
    }
    if (spans.empty())
        return json;
    std::sort(spans.begin(), spans.end());

    const QString replacement = jsonString(mask);
    QString out;
    out.reserve(json.size());
    qsizetype copied = 0;
    for (const auto &[begin, end] : spans) {
        if (begin < copied)
            continue; // inside a value already masked
        out += QStringView(json).mid(copied, begin - copied);
        out += replacement;
        copied = end;
    }
    out += QStringView(json).mid(copied);
    return out;
}

} // namespace JsonText
