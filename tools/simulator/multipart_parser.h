#pragma once

// Reads a multipart/form-data body as it arrives, without holding it: each part keeps its
// headers, its first bytes, its size and a checksum of its data.

#include "miner_simulator.h"

#include "stream_checksum.h"
#include <QByteArrayView>

class MultipartParser final
{
public:
    explicit MultipartParser(const QByteArray &boundary);
    ~MultipartParser();

    // The boundary parameter of a Content-Type value, or a null array.
    static QByteArray boundaryOf(const QByteArray &contentType);

    void feed(QByteArrayView data);
    // The body is over: an error unless the closing delimiter was seen.
    void finish();

    const QList<SimPart> &parts() const { return _parts; }
    QString error() const { return _error; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Data, Epilogue, Failed };

    void run();
    void parseHeaders(const QByteArray &block);
    void appendData(QByteArrayView data);
    void closePart();
    void failWith(const QString &error);

    QByteArray _delimiter; // CRLF "--" boundary
    QByteArray _buffer;
    State _state = State::Preamble;
    QList<SimPart> _parts;
    StreamChecksum _checksum;
    bool _inPart = false;
    QString _error;
};
