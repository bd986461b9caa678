#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "support/TemporaryDirectory.h"
#include "support/TestPlatform.h"
#include "support/TestSettings.h"

namespace quillora::test {

// A controller over test doubles with its view loaded, as the runtime leaves
// it; the test thread is its main thread. Its downloads and home folders and
// its bundle lie in `temp`. Change doubles or settings before load().
class LoadedPanel {
  public:
    LoadedPanel();
    LoadedPanel(const LoadedPanel&) = delete;
    LoadedPanel& operator=(const LoadedPanel&) = delete;

    // Creates the controller, then loadView and viewDidLoad.
    void load();
    // The doubles as the controller gets them, with the choices below applied.
    PlatformServices services() const;

    RecordingWebView& web() { return *platform.views->lastWebView; }
    void post(nlohmann::json body, std::string channel = "quillora");
    // Scripts evaluated so far, after running everything queued for the main thread.
    const std::vector<std::string>& scripts();
    // Runs the main queue until `count` scripts have been evaluated or `limit`
    // passes; every script evaluated so far.
    const std::vector<std::string>& waitForScripts(std::size_t count,
                                                   std::chrono::milliseconds limit);

    TemporaryDirectory temp;
    TestPlatform platform;
    Settings settings = testSettings();
    // In place of the scripted session when set.
    std::shared_ptr<HttpSession> httpSession;
    // Keyring calls and import writes on the controller's own threads, not on
    // the test's work queues.
    bool ownWorkerThreads = false;
    std::shared_ptr<WorkflowExtensionViewController> controller;
};

// The loaded panel as a test fixture: loaded in SetUp, so that a fixture may
// change doubles and settings in its constructor.
class PanelFixture : public ::testing::Test, public LoadedPanel {
  protected:
    void SetUp() override { load(); }
};

}  // namespace quillora::test
