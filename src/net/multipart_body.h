#pragma once

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QList>
#include <QString>

#include <memory>

// The body of a multipart/form-data request whose one file part is streamed from disk: a
// read-only, seekable device over the head bytes, the file and the tail bytes, so that an
// upload of a large file never holds it in memory.
//
// Layout (CRLF line ends, lower-case part headers, text fields before the file part, no
// filename parameter):
//     --B
//     content-disposition: form-data; name="keep_settings"
//
//     true
//     --B
//     content-type: application/octet-stream
//     content-disposition: form-data; name="file"
//
//     <file bytes>
//     --B--
class MultipartBody final : public QIODevice
{
    Q_OBJECT

public:
    struct Field {
        QByteArray name;
        QByteArray value;
    };

    // Our fixed start of every boundary (19 characters).
    static constexpr QLatin1StringView boundaryPrefix { "bexa-multipart-form" };
    static constexpr qsizetype boundaryLength = 70;

    // A new boundary: the prefix, then 51 characters drawn at random from + _ - . 0-9 A-Z a-z.
    static QByteArray newBoundary();

    // `fields` are written in the order given, then the file part `fileField` with the
    // content of `filePath`. The file is opened by open(), and its size is fixed then.
    MultipartBody(QByteArray boundary, QList<Field> fields, QByteArray fileField, QString filePath,
        QByteArray fileContentType = "application/octet-stream", QObject *parent = nullptr);
    // The same with a file already open for reading, which may be shared (several bodies read
    // it, each from its own position) and stays open when the body closes. Whatever happens to
    // its path meanwhile (replaced, deleted), the body sends the content that was opened.
    MultipartBody(QByteArray boundary, QList<Field> fields, QByteArray fileField, std::shared_ptr<QFile> file,
        QByteArray fileContentType = "application/octet-stream", QObject *parent = nullptr);
    ~MultipartBody() override;

    // Read-only only. Fails (false, errorString set) when the file cannot be opened.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    // Exact length of the whole body (valid once open).
    qint64 size() const override;
    bool seek(qint64 pos) override;

    const QByteArray &boundary() const { return _boundary; }
    // "multipart/form-data; boundary=" + the boundary.
    QByteArray contentType() const;
    const QByteArray &head() const { return _head; }
    const QByteArray &tail() const { return _tail; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    QByteArray _boundary;
    QByteArray _head;
    QByteArray _tail;
    std::shared_ptr<QFile> _file;
    bool _ownsOpening = true; // opened (and closed) by this body
    qint64 _fileSize = 0;
    qint64 _readPos = 0; // where the next readData starts
};
