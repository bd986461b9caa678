/*
 * Builds a controller over test doubles and plays its main loop: scripts and waitForScripts run
 * the queued work on the calling thread, and load must come before post, which uses the
 * controller.
 */
#include "support/LoadedPanel.h"

#include <thread>

namespace quillora::test {

LoadedPanel::LoadedPanel() {
    platform.desktop->downloads = temp.path() / "Downloads";
    platform.desktop->home = temp.path();
}

PlatformServices LoadedPanel::services() const {
    auto services = platform.services();
    if (httpSession) services.httpSession = httpSession;
    if (ownWorkerThreads) services.keychainQueue = services.importQueue = nullptr;
    return services;
}

void LoadedPanel::load() {
    controller = WorkflowExtensionViewController::create(
        std::nullopt, Bundle(temp.path() / "bundle"), services(), settings);
    controller->loadView();
    controller->viewDidLoad();
}

void LoadedPanel::post(nlohmann::json body, std::string channel) {
    controller->userContentController({std::move(channel), MessageBody::fromJSON(std::move(body))});
}

const std::vector<std::string>& LoadedPanel::scripts() {
    platform.queue->drain();
    // A reference to the web view's live list, which later evaluations extend.
    return web().scripts;
}

const std::vector<std::string>& LoadedPanel::waitForScripts(std::size_t count,
                                                            std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        platform.queue->drain();
        // Checked after the drain, so the queue runs at least once even with a limit of zero; on
        // timeout the list may be shorter than count.
        if (web().scripts.size() >= count || std::chrono::steady_clock::now() > deadline) {
            return web().scripts;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace quillora::test
