#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "support/Bytes.h"
#include "support/TemporaryDirectory.h"
#include "support/TestPlatform.h"

namespace quillora::test {

inline Settings testSettings() {
    return Settings{
        .vendorApexHost = "quillora.test",
        .vendorWebHost = "www.quillora.test",
        .vendorAuthHost = "auth.quillora.test",
        .panelOriginURL = "https://auth.quillora.test/",
        .uploadStorageHost = "storage.upload.test",
    };
}

// A controller over test doubles, with its view loaded, as the runtime leaves it.
class PanelFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        platform.desktop->downloads = temp.path() / "Downloads";
        platform.desktop->home = temp.path();
        controller = WorkflowExtensionViewController::create(
            std::nullopt, Bundle(temp.path() / "bundle"), platform.services(), settings);
        controller->loadView();
        controller->viewDidLoad();
    }

    RecordingWebView& web() { return *platform.views->lastWebView; }

    void post(nlohmann::json body, std::string channel = "quillora") {
        controller->userContentController(
            {std::move(channel), MessageBody::fromJSON(std::move(body))});
    }

    // Scripts evaluated so far, after running everything queued for the main thread.
    const std::vector<std::string>& scripts() {
        platform.queue->drain();
        return web().scripts;
    }

    TemporaryDirectory temp;
    TestPlatform platform;
    Settings settings = testSettings();
    std::shared_ptr<WorkflowExtensionViewController> controller;
};

inline std::string authAck(std::string_view id, bool ok, std::string_view json) {
    return *WorkflowExtensionViewController::authAckScript(id, ok, json);
}

}  // namespace quillora::test
