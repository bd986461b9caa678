#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::e2e {

// The private desktop that every end-to-end test process runs in: a fresh HOME
// with its XDG folders, a Downloads folder named in user-dirs.dirs, and a
// stand-in web browser registered as the default handler for http and https
// links that only writes down each URI it is asked to open. It must be set up
// before GLib or GTK read the environment; main() does that.
class E2EEnvironment {
  public:
    static void setUp();
    static void tearDown();

    static const std::filesystem::path& home();
    static std::filesystem::path downloads() { return home() / "Downloads"; }
    // Every URI handed to the default browser so far, in the order written.
    static std::vector<std::string> openedURIs();
    // The variables a child process needs to live in the same desktop.
    static std::vector<std::string> childEnvironment();
};

// Where the panel puts imported files, and the names in it, sorted.
inline std::filesystem::path importFolder() { return E2EEnvironment::downloads() / "Quillora"; }
std::vector<std::string> importedFiles();
// Whether this process (the panel runs in it) holds a file open in the import folder.
bool holdsImportFile();

// Processes below this one whose name starts with `name` (WebKit's helpers
// may run inside a sandbox's own process).
std::vector<pid_t> descendantsNamed(std::string_view name);
// "WebKitWebProcess", cut to the kernel's 15 characters of a process name.
inline constexpr std::string_view kWebProcessName = "WebKitWebProces";

}  // namespace quillora::e2e
