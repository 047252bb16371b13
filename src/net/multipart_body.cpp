/*
 * Presents a form upload as one readable device made of three stretches: a head built in memory,
 * the file, and a closing tail. The constructor builds head and tail, open() fixes the file size,
 * and from then on size() and readData() work from these lengths. The read position is the body's
 * own, not the file's, so bodies sharing one open file can take turns reading it. Any failure to
 * deliver the announced length surfaces as a read error.
 */
#include "net/multipart_body.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstring>

namespace
{

constexpr QByteArrayView crlf { "\r\n" };

QByteArray dispositionLine(const QByteArray &name)
{
    return "content-disposition: form-data; name=\"" + name + '"';
}

} // namespace

QByteArray MultipartBody::newBoundary()
{
    static constexpr char alphabet[] = "+_-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Leaves out the terminating zero, so bounded() yields indexes 0 to 65 and no NUL can enter
    // the boundary.
    constexpr quint32 alphabetSize = sizeof alphabet - 1; // 66
    QByteArray boundary = QByteArray(boundaryPrefix.data(), boundaryPrefix.size());
    // The boundary is not compared with the file's content; the 51 random characters are what
    // makes a clash with it practically impossible.
    QRandomGenerator *random = QRandomGenerator::system();
    while (boundary.size() < boundaryLength)
        boundary.append(alphabet[random->bounded(alphabetSize)]);
    return boundary;
}

MultipartBody::MultipartBody(QByteArray boundary, QList<Field> fields, QByteArray fileField, QString filePath,
    QByteArray fileContentType, QObject *parent)
    : MultipartBody(std::move(boundary), std::move(fields), std::move(fileField), std::make_shared<QFile>(filePath),
          std::move(fileContentType), parent)
{
}

// `file` must not be null. The opening is judged from the member because the parameter has been
// moved from by then, which relies on _file being declared before _ownsOpening. A file handed over
// unopened is opened and closed by this body, as with a path.
MultipartBody::MultipartBody(QByteArray boundary, QList<Field> fields, QByteArray fileField,
    std::shared_ptr<QFile> file, QByteArray fileContentType, QObject *parent)
    : QIODevice(parent)
    , _boundary(std::move(boundary))
    , _file(std::move(file))
    , _ownsOpening(!_file->isOpen())
{
    const QByteArray delimiter = "--" + _boundary + crlf;
    for (const Field &field : fields)
        _head += delimiter + dispositionLine(field.name) + crlf + crlf + field.value + crlf;
    _head += delimiter + "content-type: " + fileContentType + crlf + dispositionLine(fileField) + crlf + crlf;
    // The leading CRLF belongs to the delimiter, not to the file, so the receiver gets the file's
    // bytes with nothing appended.
    _tail = crlf + "--" + _boundary + "--" + crlf;
}

MultipartBody::~MultipartBody() = default;

bool MultipartBody::open(OpenMode mode)
{
    // Masking with ReadWrite ignores extra flags such as Text, but refuses any mode that includes
    // writing, and one without reading.
    if ((mode & ReadWrite) != ReadOnly) {
        setErrorString(QStringLiteral("A multipart body can only be read"));
        return false;
    }
    if (_ownsOpening && !_file->isOpen() && !_file->open(QIODevice::ReadOnly)) {
        setErrorString(
            QStringLiteral("Cannot read ") + _file->fileName() + QStringLiteral(": ") + _file->errorString());
        return false;
    }
    // Reached with a shared file that was closed in the meantime: it is not reopened by path,
    // since the path may now lead to other content.
    if (!_file->isReadable()) {
        setErrorString(QStringLiteral("Cannot read ") + _file->fileName() + QStringLiteral(": it is not open"));
        return false;
    }
    _fileSize = _file->size();
    _readPos = 0;
    // Unbuffered: the parts are read straight into the caller's buffer.
    return QIODevice::open(mode | Unbuffered);
}

void MultipartBody::close()
{
    // Closing a shared file here would cut off the other bodies still reading it.
    if (_ownsOpening)
        _file->close();
    QIODevice::close();
}

QByteArray MultipartBody::contentType() const
{
    return "multipart/form-data; boundary=" + _boundary;
}

qint64 MultipartBody::size() const
{
    return _head.size() + _fileSize + _tail.size();
}

// Moves both the base class position and _readPos, which readData() goes by; they must stay equal.
// Seeking to size() is allowed, and the next read then returns 0.
bool MultipartBody::seek(qint64 pos)
{
    if (pos < 0 || pos > size() || !QIODevice::seek(pos))
        return false;
    _readPos = pos;
    return true;
}

// Each pass copies from one stretch, and the loop crosses the borders. With a head of 200 bytes, a
// file of 1000 and a tail of 78, a read of 4096 from the start takes 200, 1000 and 78 and returns
// 1278.
qint64 MultipartBody::readData(char *data, qint64 maxSize)
{
    qint64 &at = _readPos;
    qint64 done = 0;
    const qint64 headEnd = _head.size();
    const qint64 fileEnd = headEnd + _fileSize;
    const qint64 end = fileEnd + _tail.size();
    while (done < maxSize && at < end) {
        qint64 chunk = 0;
        if (at < headEnd) {
            chunk = std::min(maxSize - done, headEnd - at);
            std::memcpy(data + done, _head.constData() + at, size_t(chunk));
        } else if (at < fileEnd) {
            // A shared file may have been read elsewhere since: always from our own position.
            if (_file->pos() != at - headEnd && !_file->seek(at - headEnd)) {
                setErrorString(
                    QStringLiteral("Cannot read ") + _file->fileName() + QStringLiteral(": ") + _file->errorString());
                // Bytes already copied are delivered first; the position stays at the failing
                // spot, so the next call tries it again and returns -1 if it still fails.
                return done > 0 ? done : -1;
            }
            // May return fewer bytes than asked; the loop then continues from there.
            chunk = _file->read(data + done, std::min(maxSize - done, fileEnd - at));
            if (chunk <= 0) {
                // The file shrank or failed under us: the announced length can no longer be
                // met, so the transfer must fail rather than send a short body.
                setErrorString(QStringLiteral("Cannot read ") + _file->fileName() + QStringLiteral(": ")
                    + (chunk < 0 ? _file->errorString() : QStringLiteral("the file is shorter than announced")));
                return done > 0 ? done : -1;
            }
        } else {
            chunk = std::min(maxSize - done, end - at);
            std::memcpy(data + done, _tail.constData() + (at - fileEnd), size_t(chunk));
        }
        done += chunk;
        at += chunk;
    }
    return done;
}

// open() refuses write modes, so QIODevice::write() fails before getting here; the override exists
// because the base class requires it.
qint64 MultipartBody::writeData(const char *, qint64)
{
    return -1;
}
