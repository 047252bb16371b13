#pragma once

#include <QString>

// One firmware update of a miner at a time across every process of the user (the window, a
// scheduled bexa-cli, a second CLI): a flock(2) on a small file per miner address in the
// user's cache folder. The kernel drops the lock when its holder ends, however it ends, so a
// lock left by a dead process is simply taken. The file holds the pid of the holder, for the
// message of the one refused. The files are never removed: removing a lock file that someone
// is about to lock would let two holders in.
class MinerProcessLock final
{
public:
    // The lock for the miner at `address` (its base address text, as http://192.168.1.20/).
    explicit MinerProcessLock(const QString &address);
    ~MinerProcessLock(); // releases
    MinerProcessLock(const MinerProcessLock &) = delete;
    MinerProcessLock &operator=(const MinerProcessLock &) = delete;

    // Takes the lock without waiting; true when this object holds it now.
    bool tryLock();
    void unlock();
    bool isLocked() const { return _fd >= 0; }
    // After a refused tryLock: why, as a miner's failure text names it
    // ("The miner is being updated by another Bexa process (pid 4711)"), or the file's error.
    const QString &refusal() const { return _refusal; }

    // The folder of the lock files: <cache folder>/miner-locks unless set (tests).
    static QString directory();
    static void setDirectory(const QString &path);

private:
    QString _path;
    int _fd = -1;
    QString _refusal;
};
