#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "E2EEnvironment.h"
#include "PanelHarness.h"

// The end-to-end main, except that the panel keeps the session bus it was
// started on: the one whose gnome-keyring the tests use.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) {
        std::fprintf(stderr,
                     "e2e: no session bus; run the tests under tests/support/with-keyring\n");
        return 1;
    }
    const std::string keyringBus = bus;
    quillora::e2e::E2EEnvironment::setUp();
    // The private desktop drops the bus so that nothing of the caller's answers;
    // this bus is private too, with nothing on it but the test keyring.
    setenv("DBUS_SESSION_BUS_ADDRESS", keyringBus.c_str(), 1);
    g_set_prgname("quillora-e2e-services-tests");
    g_set_application_name("Quillora end-to-end service tests");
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
