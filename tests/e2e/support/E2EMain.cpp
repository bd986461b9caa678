#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "E2EEnvironment.h"
#include "PanelHarness.h"

// Every test binary that runs the real panel: a private desktop first, then
// GTK, then the tests. With --keep-session-bus the panel keeps the session bus
// the test was started on (a private one from tests/support/with-keyring, with
// or without its keyring); otherwise the private desktop drops it, so that
// nothing of the caller's answers.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    bool keepSessionBus = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep-session-bus") == 0) {
            keepSessionBus = true;
        } else {
            std::fprintf(stderr, "e2e: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::optional<std::string> keyringBus;
    if (keepSessionBus) {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus) {
            std::fprintf(stderr,
                         "e2e: no session bus; run the tests under tests/support/with-keyring\n");
            return 1;
        }
        keyringBus = bus;
    }
    quillora::e2e::E2EEnvironment::setUp();
    // That bus is private too, with nothing on it but what the test started.
    if (keyringBus) setenv("DBUS_SESSION_BUS_ADDRESS", keyringBus->c_str(), 1);
    // GTK records chosen files as recently used under these names; without a
    // program name the entry it writes crashes the next chooser that lists it.
    g_set_prgname(keepSessionBus ? "quillora-e2e-services-tests" : "quillora-e2e-tests");
    g_set_application_name(keepSessionBus ? "Quillora end-to-end service tests"
                                          : "Quillora end-to-end tests");
    if (!gtk_init_check()) {
        std::fprintf(stderr, "e2e: no display; run the tests under xvfb-run\n");
        quillora::e2e::E2EEnvironment::tearDown();
        return 1;
    }
    quillora::e2e::registerTestScheme();
    const int status = RUN_ALL_TESTS();
    quillora::e2e::E2EEnvironment::tearDown();
    return status;
}
