// The firmware cache's index as found on disk: written by this or another process, possibly
// damaged or edited by hand. Every entry read must have survived the range checks.
#include "korvel/cache_index.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir folder;
    static const QString path = folder.filePath(QStringLiteral("index.json"));
    constexpr qint64 maxFileSize = qint64(2) << 30;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    const CacheIndex index(path, maxFileSize, 100ms);
    const CacheIndex::Entries entries = index.read();
    for (const CacheIndex::Entry &entry : entries) {
        if (entry.size < 1 || entry.size > maxFileSize || entry.sha256.size() != 64
            || !CacheIndex::isPlainFileName(entry.fileName) || !entry.validTill.isValid() || !entry.touched.isValid())
            std::abort(); // a value out of range got through
    }
    return 0;
}
