/*
 * Carries one auth task's keyring work to the keyring queue and its result back to the main queue,
 * where `then` runs and the next auth task is started.
 */
#pragma once

#include "WorkflowExtension/WorkflowExtensionViewController.h"

namespace quillora {

template <typename Work, typename Then>
WorkflowExtensionViewController::AuthStep WorkflowExtensionViewController::withKeychain(Work work,
                                                                                        Then then) {
    // The worker holds the controller weakly and never locks it: its last
    // release must happen on the main thread.
    keychainQueue_->post([credentials = credentials_, queue = services_.mainQueue,
                          weak = weak_from_this(), work = std::move(work),
                          then = std::move(then)]() mutable {
        auto result = work(credentials);
        // Read straight after the work, because it speaks only of the last call.
        const bool reached = credentials.storeReachable();
        queue->post([weak = std::move(weak), then = std::move(then), result = std::move(result),
                     reached]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (!reached) self->tellKeychainUnreachable();
            then(*self, std::move(result));
            // The order matters: `then` finishes this task before the flag falls, and the flag
            // falls before runAuthTasks looks for more.
            self->authTaskWaiting_ = false;
            self->runAuthTasks();
        });
    });
    return AuthStep::waiting;
}

}  // namespace quillora
