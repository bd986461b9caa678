/*
 * Gathers the build's configured host and origin macros into one Settings object, made on the
 * first call and shared by later ones.
 */
#include "WorkflowExtension/Settings.h"

#include "quillora/BuildSettings.h"

namespace quillora {

const Settings& Settings::build() {
    static const Settings settings{
        .vendorApexHost = QUILLORA_VENDOR_APEX_HOST,
        .vendorWebHost = QUILLORA_VENDOR_WEB_HOST,
        .vendorAuthHost = QUILLORA_VENDOR_AUTH_HOST,
        .panelOriginURL = QUILLORA_PANEL_ORIGIN_URL,
        .uploadStorageHost = QUILLORA_UPLOAD_STORAGE_HOST,
    };
    return settings;
}

}  // namespace quillora
