#pragma once

#include <QString>

#include <exception>

// A failure raised by the application's own code. Its text form is "Exception: " + message,
// which is what event-log records and output lines show.
class BexaException : public std::exception {
public:
    explicit BexaException(QString message)
        : _message(std::move(message))
        , _utf8(toString().toUtf8())
    {
    }

    const QString &message() const { return _message; }
    QString toString() const { return QStringLiteral("Exception: ") + _message; }
    const char *what() const noexcept override { return _utf8.constData(); }

private:
    QString _message;
    QByteArray _utf8;
};

// A body that is not valid in its charset, or not valid JSON: the decoder's own error text,
// shown as is (no "Exception: " prefix).
class DecodeException : public std::exception {
public:
    explicit DecodeException(QString text)
        : _text(std::move(text))
        , _utf8(_text.toUtf8())
    {
    }

    const QString &toString() const { return _text; }
    const char *what() const noexcept override { return _utf8.constData(); }

private:
    QString _text;
    QByteArray _utf8;
};

// A failure whose text is recorded as it is (no "Exception: " in front): the HTTP client's,
// the file system's or a type check's own words.
class PlainFailure : public std::exception {
public:
    explicit PlainFailure(QString text)
        : _text(std::move(text))
        , _utf8(_text.toUtf8())
    {
    }

    const QString &text() const { return _text; }
    const char *what() const noexcept override { return _utf8.constData(); }

private:
    QString _text;
    QByteArray _utf8;
};

// The text of a caught failure as records and output lines show it: each kind's own form,
// "unknown failure" for anything that is not a std::exception.
inline QString failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const PlainFailure &exception) {
        return exception.text();
    } catch (const BexaException &exception) {
        return exception.toString();
    } catch (const DecodeException &exception) {
        return exception.toString();
    } catch (const std::exception &exception) {
        return QString::fromUtf8(exception.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}
