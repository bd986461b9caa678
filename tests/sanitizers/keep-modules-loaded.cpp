// Linked into every executable of a build with AddressSanitizer.
//
// LeakSanitizer names a leak's frames at exit, after libraries such as Mesa's
// DRI driver have been unloaded; a frame in an unloaded module can be neither
// named nor matched by a suppression, so a library's own allocation would read
// as a leak of ours. Keeping every module mapped lets the suppressions apply.
#include <dlfcn.h>

extern "C" int dlclose(void*) noexcept { return 0; }
