#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>

// The index of the firmware cache on disk, shared by every process of the user (the window
// and bexa-cli use the same folder). Nobody writes it from memory: each change takes the lock
// file beside it, reads what is on disk now, applies the change to that and writes the
// result, so that one process never drops what another has added. Reads need no lock: the
// file is replaced whole.
//
// What is read is checked: entries with a value out of range (a size beyond the download
// limit, a time outside the calendar, a digest of the wrong form, a file name that could
// leave the folder) are dropped, as if never stored.
class CacheIndex final
{
public:
    struct Entry {
        QString url;
        QString fileName; // a plain name inside the cache's folder
        qint64 size = 0;
        QByteArray sha256; // 64 lower-case hex digits
        QDateTime validTill;
        QDateTime touched; // last use
    };
    using Entries = QHash<QString, Entry>; // by URL

    CacheIndex(QString path, qint64 maxFileSize, std::chrono::milliseconds lockWait);

    QString path() const { return _path; }
    QString lockPath() const { return _path + QStringLiteral(".lock"); }

    // The entries on disk now; a missing index is an empty one, a damaged one is recorded in
    // the event log and read as empty.
    Entries read() const;

    // Runs `change` on the entries on disk while holding the lock, then writes them. Returns
    // the entries written, or false with `error` set when the lock could not be taken or the
    // index not written (`change` has then run only if the lock was taken).
    bool update(const std::function<void(Entries &)> &change, Entries *written = nullptr, QString *error = nullptr);

    // Whether `name` is one the cache could have generated (no path, not a part file).
    static bool isPlainFileName(const QString &name);
    static QString partSuffix() { return QStringLiteral(".part"); }

private:
    bool write(const Entries &entries, QString *error) const;

    QString _path;
    qint64 _maxFileSize;
    std::chrono::milliseconds _lockWait;
};
