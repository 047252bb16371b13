// The operator's scan range: two address texts (cut at a NUL byte), the range between them and
// the first addresses of its walk.
#include "base/bexa_exception.h"
#include "fuzz_input.h"
#include "miner/miner_scan_range.h"

#include <QHostAddress>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QString> texts = FuzzInput::texts(data, size, 2);
    const QHostAddress first(texts[0]);
    const QHostAddress last(texts[1]);
    if (first.isNull() || last.isNull())
        return 0;
    try {
        const MinerScanRange range = MinerScanRange::fromInterval(first, last);
        (void)range.size();
        MinerScanRange::Iterator walk = range.iterator();
        for (int i = 0; i < 512 && walk.moveNext(); ++i)
            (void)walk.current();
    } catch (const BexaException &) {
    }
    return 0;
}
