#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "E2EEnvironment.h"
#include "PanelHarness.h"

// Every end-to-end test binary: a private desktop first, then GTK, then the tests.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    quillora::e2e::E2EEnvironment::setUp();
    // GTK records chosen files as recently used under these names; without a
    // program name the entry it writes crashes the next chooser that lists it.
    g_set_prgname("quillora-e2e-tests");
    g_set_application_name("Quillora end-to-end tests");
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
