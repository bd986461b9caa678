/*
 * Builds the tests' `Settings` from the shared host constants, with the panel origin derived from
 * `kAuthHost`.
 */
#include "support/TestSettings.h"

namespace quillora::test {

Settings testSettings() {
    return Settings{
        .vendorApexHost = kApexHost,
        .vendorWebHost = kWebHost,
        .vendorAuthHost = kAuthHost,
        .panelOriginURL = "https://" + kAuthHost + "/",
        .uploadStorageHost = kStorageHost,
    };
}

}  // namespace quillora::test
