#pragma once

#include <filesystem>
#include <string>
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

}  // namespace quillora::e2e
