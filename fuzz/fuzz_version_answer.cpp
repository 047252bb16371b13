// The maker's answer to the application version check.
#include "base/bexa_exception.h"
#include "fuzz_input.h"
#include "net/app_version_check.h"
#include "net/http_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        const QString body = HttpText::decode(FuzzInput::bytes(data, size), "application/json; charset=utf-8");
        const QString version = AppVersionCheck::versionFromAnswer(body);
        (void)AppVersionCheck::promptFor(version, QStringLiteral("0.0.25"), true);
    } catch (const DecodeException &) {
    } catch (const BexaException &) {
    }
    return 0;
}
