/*
 * Replaces known secrets in text and headers with a fixed mask, and learns secrets from loosely
 * written text. maskValues works in two passes: JSON scalars that hold a secret are rewritten
 * first, then each written form of each secret is replaced in the resulting text. maskHeaders uses
 * it to detect a secret in a value. No state is kept between calls.
 */
#include "net/secret_text.h"

#include "net/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace
{

constexpr qsizetype shortestSecret = 4;

QStringList usable(const QStringList &secrets)
{
    QStringList kept;
    for (const QString &secret : secrets) {
        if (secret.size() >= shortestSecret && !kept.contains(secret))
            kept.append(secret);
    }
    // The longest first: a secret that contains another is masked whole.
    std::sort(kept.begin(), kept.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    return kept;
}

QString jsonEscaped(const QString &text)
{
    // The string is wrapped in an array because a QJsonDocument holds an array or an object, not a
    // bare string. For a"b the compact text is ["a\"b"], 8 bytes; dropping two at each end leaves
    // a\"b.
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(2, array.size() - 4)); // inside ["..."]
}

// The ways a secret may be written in an answer besides as it is.
QStringList writtenForms(const QString &secret)
{
    QStringList forms { secret };
    const QString json = jsonEscaped(secret);
    // For ab/c d the forms added are ab\/c d, ab%2Fc%20d and ab%2Fc+d; the plain JSON form equals
    // the original and goes as a duplicate.
    forms << json << QString(json).replace(u'/', QStringLiteral("\\/"));
    const QString percent = QString::fromLatin1(QUrl::toPercentEncoding(secret));
    forms << percent << QString(percent).replace(QStringLiteral("%20"), QStringLiteral("+"));
    forms.removeDuplicates();
    // Longest first, so that a short form is not replaced inside a longer one, leaving the rest of
    // it readable.
    std::sort(forms.begin(), forms.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    return forms;
}

bool holdsAny(const QString &text, const QStringList &secrets)
{
    return std::any_of(secrets.cbegin(), secrets.cend(), [&text](const QString &s) { return text.contains(s); });
}

// JSON: strings that hold a secret in any escaped form are rewritten with the secret masked;
// numbers and words that are a secret become the mask's JSON string.
QString maskJsonScalars(const QString &json, const std::vector<JsonText::ScalarSpan> &spans, const QStringList &secrets)
{
    QString out;
    qsizetype copied = 0;
    // Spans must come in ascending order without overlap: `copied` marks how far the input has
    // been taken over, and text between replaced spans is copied unchanged.
    for (const JsonText::ScalarSpan &span : spans) {
        if (!holdsAny(span.text, secrets))
            continue;
        QString replacement;
        if (span.isString) {
            QString text = span.text;
            for (const QString &secret : secrets)
                text.replace(secret, SecretText::mask());
            replacement = u'"' + jsonEscaped(text) + u'"';
        } else {
            replacement = u'"' + SecretText::mask() + u'"';
        }
        out += QStringView(json).mid(copied, span.begin - copied);
        out += replacement;
        copied = span.end;
    }
    if (copied == 0)
        return json;
    out += QStringView(json).mid(copied);
    return out;
}

} // namespace

namespace SecretText
{

QString mask()
{
    return QStringLiteral("********");
}

bool isCredentialHeader(QStringView name)
{
    return name.contains(u"token", Qt::CaseInsensitive) || name.contains(u"auth", Qt::CaseInsensitive)
        || name.contains(u"cookie", Qt::CaseInsensitive) || name.contains(u"session", Qt::CaseInsensitive);
}

HeaderMap maskHeaders(HeaderMap headers, const QStringList &secrets)
{
    const QStringList kept = usable(secrets);
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        // A value that differs from its masked copy holds a secret, and is then replaced whole.
        // Without usable secrets maskValues returns its input, so the name alone decides.
        if (isCredentialHeader(it.key()) || maskValues(it.value(), kept) != it.value())
            it.value() = mask();
    }
    return headers;
}

QString maskValues(const QString &text, const QStringList &secrets)
{
    const QStringList kept = usable(secrets);
    if (kept.isEmpty())
        return text;
    QString out = text;
    // Must precede the plain replacement, which would leave unquoted asterisks where a bare number
    // was and break the JSON.
    if (const auto spans = JsonText::scalarSpans(text))
        out = maskJsonScalars(text, *spans, kept);
    for (const QString &secret : kept) {
        for (const QString &form : writtenForms(secret))
            out.replace(form, mask());
    }
    return out;
}

// The lookbehind keeps the key from matching as the tail of a longer name (token in my-token), \1
// demands the same quote on both sides, and groups 2, 3 and 4 hold a double-quoted, single-quoted
// or bare value.
QStringList valuesNamed(const QString &text, const QString &key)
{
    // The key, perhaps quoted, then ':' or '=', then a quoted or a bare value.
    const QRegularExpression pattern(QStringLiteral(R"re((?<![\w-])(["']?)%1\1\s*[:=]\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|([^\s"',;&}\]]+)))re")
                                         .arg(QRegularExpression::escape(key)),
        QRegularExpression::CaseInsensitiveOption);
    QStringList values;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QString value = match.captured(2);
        if (value.isNull())
            value = match.captured(3);
        if (value.isNull())
            value = match.captured(4);
        QStringList found { value };
        // A form-encoded value is also written decoded elsewhere (a header, a message).
        const QString decoded = QUrl::fromPercentEncoding(QString(value).replace(u'+', u' ').toUtf8());
        // Plus signs become spaces before percent-decoding, so an encoded plus survives: ab%2Bcd+e
        // gives ab+cd e. Both spellings are kept.
        found << decoded;
        for (const QString &one : std::as_const(found)) {
            if (one.size() < shortestSecret || one == u"null" || one == u"true" || one == u"false")
                continue;
            if (!values.contains(one))
                values.append(one);
        }
    }
    return values;
}

} // namespace SecretText
