#pragma once

#include <QString>

#include <exception>

// A failed diagnostic step, by the kind that decides how the page shows and records it.
class DiagnosticFailure final : public std::exception
{
public:
    enum class Kind {
        Socket, // name not found, connection refused, host unreachable
        Format, // a number that is not one
        Other, // anything else: a port out of range, a program that cannot start
    };

    DiagnosticFailure(Kind kind, QString text)
        : _kind(kind)
        , _text(std::move(text))
        , _utf8(_text.toUtf8())
    {
    }

    Kind kind() const { return _kind; }
    const QString &text() const { return _text; }
    const char *what() const noexcept override { return _utf8.constData(); }

private:
    Kind _kind;
    QString _text;
    QByteArray _utf8;
};
