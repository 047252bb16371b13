#include "locking/miner_process_lock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{

QString g_directory;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The pid that the holder wrote, or 0 while it has not written it yet.
qint64 holderPid(int fd)
{
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    return QByteArray(text, got).trimmed().toLongLong();
}

} // namespace

QString MinerProcessLock::directory()
{
    if (!g_directory.isEmpty())
        return g_directory;
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/miner-locks");
}

void MinerProcessLock::setDirectory(const QString &path)
{
    g_directory = path;
}

MinerProcessLock::MinerProcessLock(const QString &address)
{
    // A name safe in any file system, the same for the same address in every process.
    const QByteArray digest
        = QCryptographicHash::hash(address.trimmed().toLower().toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    _path = QDir(directory()).filePath(QString::fromLatin1(digest) + QStringLiteral(".lock"));
}

MinerProcessLock::~MinerProcessLock()
{
    unlock();
}

bool MinerProcessLock::tryLock()
{
    if (_fd >= 0)
        return true;
    _refusal.clear();
    const QString folder = QFileInfo(_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        _refusal = QStringLiteral("Cannot create the folder of the update locks ") + folder;
        return false;
    }
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const int fd = ::open(QFile::encodeName(_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        _refusal = QStringLiteral("Cannot open the update lock ") + _path + QStringLiteral(": ") + systemError(errno);
        return false;
    }
    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            const qint64 pid = holderPid(fd);
            _refusal = QStringLiteral("The miner is being updated by another Bexa process (pid %1)")
                           .arg(pid > 0 ? QString::number(pid) : QStringLiteral("unknown"));
        } else {
            _refusal = QStringLiteral("Cannot take the update lock ") + _path + QStringLiteral(": ") + systemError(error);
        }
        ::close(fd);
        return false;
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // Written over the last holder's pid, then cut to length: a reader never sees it empty.
    // Should it fail, the lock still holds; only a refused process's message is poorer.
    if (::pwrite(fd, pid.constData(), size_t(pid.size()), 0) == pid.size())
        (void)!::ftruncate(fd, pid.size());
    _fd = fd;
    return true;
}

void MinerProcessLock::unlock()
{
    if (_fd < 0)
        return;
    // Closing the descriptor drops the lock; the file stays for the next holder.
    ::close(_fd);
    _fd = -1;
}
