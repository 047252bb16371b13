// What the operator types into the settings form: every check and conversion of an entry.
#include "fuzz_input.h"
#include "ui/settings/settings_form_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString entry = FuzzInput::texts(data, size, 1).first();
    (void)SettingsFormChecks::required(entry);
    (void)SettingsFormChecks::ipv4(entry);
    (void)SettingsFormChecks::number(entry);
    (void)SettingsFormChecks::atLeast(entry, 1);
    (void)SettingsFormChecks::readNumber(entry);
    (void)SettingsFormChecks::toWholeNumber(entry);
    (void)SettingsFormChecks::toAddress(entry);
    return 0;
}
