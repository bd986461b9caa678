#pragma once

#include <memory>

#include "quillora/platform/Clock.h"
#include "quillora/platform/Desktop.h"
#include "quillora/platform/HttpSession.h"
#include "quillora/platform/MainQueue.h"
#include "quillora/platform/SecretStore.h"
#include "quillora/platform/Views.h"
#include "quillora/platform/WorkQueue.h"

namespace quillora {

// Everything the panel needs of its platform. The GTK back end fills it with the
// real thing; tests fill it with doubles.
struct PlatformServices {
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<ViewFactory> views;
    std::shared_ptr<SecretStore> secretStore;
    std::shared_ptr<HttpSession> httpSession;
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<Clock> clock;
    // Where the panel's keyring calls and its import writes run. None: a
    // thread of the panel's own for each.
    std::shared_ptr<WorkQueue> keychainQueue;
    std::shared_ptr<WorkQueue> importQueue;
};

// Owns T through a shared_ptr whose last release always destroys it on the main
// thread, wherever that release happens: completions of background work may
// hold the last reference.
template <typename T, typename... Args>
std::shared_ptr<T> makeMainThreadShared(std::shared_ptr<MainQueue> queue, Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [queue](T* object) {
        if (queue->isMainThread()) {
            delete object;
        } else {
            queue->post([object] { delete object; });
        }
    });
}

}  // namespace quillora
