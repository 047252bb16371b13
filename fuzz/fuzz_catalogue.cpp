// The maker's catalogue answer: decoded by the charset its content type names, then read as a
// list of updates.
#include "base/bexa_exception.h"
#include "korvel/korvel_update_api.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const QByteArray contentTypes[] = { "application/json", "application/json; charset=utf-8",
        "text/html; charset=us-ascii", "application/json; charset=unknown" };
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    try {
        for (const KorvelUpdate &update : KorvelUpdateAPI::parseAnswer(body, contentTypes[data[0] % 4]))
            (void)update.toString();
    } catch (const DecodeException &) {
    } catch (const BexaException &) {
    } catch (const PlainFailure &) {
    }
    return 0;
}
