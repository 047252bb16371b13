/*
 * Splits a multipart/form-data body into parts while it arrives, in pieces of whatever size.
 * feed() adds bytes to a buffer and run() walks the states until it lacks the bytes to decide, so
 * a piece may end anywhere, even inside a delimiter. Part data leaves the buffer as soon as it
 * cannot belong to a delimiter, which keeps memory small however long the upload is. The caller
 * feeds the pieces in order, calls finish() after the last one, and then reads parts() and
 * error().
 */
#include "multipart_parser.h"

#include <string_view>

namespace
{

constexpr qsizetype kMaxPartHead = 16 * 1024;
constexpr qsizetype kStoredPartData = 1024 * 1024;

// Strips one surrounding pair of quotes. A lone quote stays, and so do backslash escapes inside.
QByteArray unquote(QByteArray value)
{
    value = value.trimmed();
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        value = value.mid(1, value.size() - 2);
    return value;
}

// The value of `name` among the ";"-separated parameters of a header value, or a null array.
QByteArray parameter(const QByteArray &headerValue, const QByteArray &name)
{
    const QList<QByteArray> items = headerValue.split(';');
    // Item 0 is the header value itself, such as form-data; parameters start at 1.
    for (qsizetype i = 1; i < items.size(); ++i) {
        const QByteArray item = items[i].trimmed();
        // The first "=" separates, so boundary=a=b gives a=b.
        const qsizetype equals = item.indexOf('=');
        if (equals > 0 && item.left(equals).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return unquote(item.mid(equals + 1));
    }
    return {};
}

} // namespace

// The buffer starts with a CRLF that was never sent: a body usually opens with "--" and the
// boundary, and this lets the search for the full delimiter find that one too.
MultipartParser::MultipartParser(const QByteArray &boundary)
    : _delimiter("\r\n--" + boundary)
    , _buffer("\r\n")
{
    if (boundary.isEmpty())
        failWith(QStringLiteral("no multipart boundary"));
}

MultipartParser::~MultipartParser() = default;

QByteArray MultipartParser::boundaryOf(const QByteArray &contentType)
{
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data"))
        return {};
    return parameter(contentType, "boundary");
}

void MultipartParser::feed(QByteArrayView data)
{
    if (_state == State::Failed || _state == State::Epilogue)
        return;
    // With the boundary "abc" the delimiter has 7 bytes, so the last 6 bytes seen may be an
    // unfinished one and must wait for the next piece.
    const qsizetype hold = _delimiter.size() - 1;
    if (_state == State::Data && _buffer.size() <= hold && data.size() > 4 * _delimiter.size()) {
        // Inside a large part: search the new bytes where they lie instead of gathering them.
        // A delimiter that starts in the held-back tail ends within the first `hold` new bytes.
        const QByteArray joint = _buffer + data.first(hold);
        // Without a hit the held-back bytes are plain data and go in first, as the checksum
        // depends on order. With a hit, the gathering path below handles the piece.
        if (joint.indexOf(_delimiter) < 0) {
            appendData(_buffer);
            const std::string_view view(data.data(), size_t(data.size()));
            const size_t at = view.find(std::string_view(_delimiter.constData(), size_t(_delimiter.size())));
            if (at == std::string_view::npos) {
                appendData(data.first(data.size() - hold));
                _buffer = data.last(hold).toByteArray();
                return;
            }
            appendData(data.first(qsizetype(at)));
            // The rest begins with the delimiter, so run() finds it at 0 and closes the part
            // without adding data.
            _buffer = data.sliced(qsizetype(at)).toByteArray();
            run();
            return;
        }
    }
    _buffer.append(data);
    run();
}

void MultipartParser::run()
{
    while (true) {
        switch (_state) {
        case State::Preamble: {
            const qsizetype at = _buffer.indexOf(_delimiter);
            if (at < 0) {
                // Preamble text is dropped, except for a tail that may begin the first delimiter.
                const qsizetype keep = _delimiter.size() - 1;
                if (_buffer.size() > keep)
                    _buffer.remove(0, _buffer.size() - keep);
                return;
            }
            _buffer.remove(0, at + _delimiter.size());
            _state = State::AfterDelimiter;
            break;
        }
        case State::AfterDelimiter:
            // Two bytes tell the closing "--" from the line end that leads to another part.
            if (_buffer.size() < 2)
                return;
            if (_buffer.startsWith("--")) {
                _state = State::Epilogue;
                _buffer.clear();
                return;
            }
            if (!_buffer.startsWith("\r\n")) {
                failWith(QStringLiteral("a delimiter is not followed by a line end"));
                return;
            }
            _buffer.remove(0, 2);
            _state = State::Headers;
            break;
        case State::Headers: {
            if (_buffer.size() < 2)
                return;
            // A part without headers has a single CRLF here, which the search for the double one
            // would miss.
            if (_buffer.startsWith("\r\n")) {
                _buffer.remove(0, 2);
                parseHeaders({});
            } else {
                const qsizetype end = _buffer.indexOf("\r\n\r\n");
                if (end < 0) {
                    // Bounds what is gathered while the blank line is still to come.
                    if (_buffer.size() > kMaxPartHead)
                        failWith(QStringLiteral("part headers too long"));
                    return;
                }
                parseHeaders(_buffer.left(end));
                _buffer.remove(0, end + 4);
            }
            _state = State::Data;
            break;
        }
        case State::Data: {
            const qsizetype at = _buffer.indexOf(_delimiter);
            if (at >= 0) {
                appendData(QByteArrayView(_buffer.constData(), at));
                _buffer.remove(0, at + _delimiter.size());
                closePart();
                _state = State::AfterDelimiter;
                break;
            }
            // Hold back what could be the start of a delimiter split across two reads.
            const qsizetype keep = _delimiter.size() - 1;
            if (_buffer.size() > keep) {
                appendData(QByteArrayView(_buffer.constData(), _buffer.size() - keep));
                _buffer.remove(0, _buffer.size() - keep);
            }
            return;
        }
        case State::Epilogue:
        case State::Failed:
            return;
        }
    }
}

void MultipartParser::parseHeaders(const QByteArray &block)
{
    SimPart part;
    if (!block.isEmpty()) {
        for (const QByteArray &line : block.split('\n')) {
            QByteArray text = line;
            if (text.endsWith('\r'))
                text.chop(1);
            const qsizetype colon = text.indexOf(':');
            // Zero is refused as well: a header needs a name before its colon.
            if (colon <= 0) {
                failWith(QStringLiteral("malformed part header: %1").arg(QString::fromLatin1(text)));
                return;
            }
            part.headers.append({ text.left(colon).trimmed(), text.mid(colon + 1).trimmed() });
        }
    }
    for (const auto &[name, value] : part.headers) {
        if (name.compare("content-disposition", Qt::CaseInsensitive) == 0) {
            part.name = parameter(value, "name");
            part.filename = parameter(value, "filename");
        }
    }
    _parts.append(part);
    _checksum = StreamChecksum();
    _inPart = true;
}

// Size and checksum cover every byte of the part, while only its first 1 MiB is stored: with
// 1,000,000 bytes held, a piece of 100,000 adds 48,576.
void MultipartParser::appendData(QByteArrayView data)
{
    if (!_inPart)
        return;
    SimPart &part = _parts.last();
    part.size += data.size();
    _checksum.add(data);
    if (part.data.size() < kStoredPartData)
        part.data.append(data.first(std::min<qsizetype>(data.size(), kStoredPartData - part.data.size())));
}

// The checksum reaches the part only here, so a part cut off before its delimiter keeps 0.
void MultipartParser::closePart()
{
    if (!_inPart)
        return;
    _parts.last().checksum = _checksum.result();
    _inPart = false;
}

void MultipartParser::finish()
{
    if (_state != State::Epilogue && _state != State::Failed)
        failWith(QStringLiteral("the body ended before the closing delimiter"));
}

void MultipartParser::failWith(const QString &error)
{
    _state = State::Failed;
    _error = error;
    _buffer.clear();
}
