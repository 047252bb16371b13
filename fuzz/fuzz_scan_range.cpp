// The operator's scan range: two address texts (cut at a NUL byte), the range between them and
// the first addresses of its walk; the same two texts as lists of targets and exclusions, the
// range they make and its first addresses.
#include "base/bexa_exception.h"
#include "fuzz_input.h"
#include "miner/miner_scan_range.h"
#include "miner/miner_scan_targets.h"

namespace
{

void walkSome(const MinerScanRange &range)
{
    (void)range.size();
    MinerScanRange::Iterator walk = range.iterator();
    for (int i = 0; i < 512 && walk.moveNext(); ++i)
        (void)walk.current();
}

} // namespace

#include <QHostAddress>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QString> texts = FuzzInput::texts(data, size, 2);
    const ScanTargets::ParsedLines targets = ScanTargets::parseLines(texts[0]);
    const ScanTargets::ParsedLines exclusions = ScanTargets::parseLines(texts[1]);
    for (const ScanTargets::LineError &error : targets.errors)
        (void)error.describe();
    walkSome(MinerScanRange::fromIntervals(targets.targets, exclusions.targets));
    try {
        walkSome(ScanTargets::scanRange(
            QHostAddress(QStringLiteral("10.0.0.1")), QHostAddress(QStringLiteral("10.0.0.9")), texts[0], texts[1]));
    } catch (const BexaException &) {
    }
    const QHostAddress first(texts[0]);
    const QHostAddress last(texts[1]);
    if (first.isNull() || last.isNull())
        return 0;
    try {
        walkSome(MinerScanRange::fromInterval(first, last));
    } catch (const BexaException &) {
    }
    return 0;
}
