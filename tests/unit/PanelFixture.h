#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "WorkflowExtension/WorkflowExtensionViewController.h"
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

// A temporary folder removed with the fixture.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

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

    TempDir temp;
    TestPlatform platform;
    Settings settings = testSettings();
    std::shared_ptr<WorkflowExtensionViewController> controller;
};

inline std::string authAck(std::string_view id, bool ok, std::string_view json) {
    return *WorkflowExtensionViewController::authAckScript(id, ok, json);
}

}  // namespace quillora::test
