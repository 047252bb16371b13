// A miner's description answer (api/v1/info): decoded by the charset its content type names,
// then read as the miner's details and firmware version.
#include "base/bexa_exception.h"
#include "miner/miner_quillonos.h"
#include "net/http_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const QByteArray contentTypes[] = { "application/json", "application/json; charset=utf-8",
        "text/plain; charset=us-ascii", "application/json; charset=iso-8859-1" };
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    try {
        const MinerKorvelOS::Description description
            = MinerKorvelOS::parseDescription(HttpText::decode(body, contentTypes[data[0] % 4]));
        if (description.details.size() != 5)
            std::abort(); // the table and the catalogue question rely on exactly five details
    } catch (const DecodeException &) {
    } catch (const BexaException &) {
    } catch (const PlainFailure &) {
    }
    return 0;
}
