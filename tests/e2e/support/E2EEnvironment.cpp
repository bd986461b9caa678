/*
 * Builds a throwaway desktop on disk, points the process environment at it, and reads back what a
 * test left behind. setUp stores the folder's path in a function-local static from which the other
 * locations are derived, so it has to run before them. Opened links travel through files: a
 * desktop entry starts a small shell script, the script appends its argument to a text file, and
 * openedURIs reads that file. The process queries work from /proc instead.
 */
#include "E2EEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "support/TemporaryDirectory.h"

extern char** environ;

namespace quillora::e2e {

namespace {

using test::writeFile;

std::unique_ptr<test::TemporaryDirectory>& homeDirectory() {
    static std::unique_ptr<test::TemporaryDirectory> directory;
    return directory;
}

// Kept apart from the directory object, so the reference home() returns still holds the path after
// tearDown has reset the owner. Before setUp it is empty.
std::filesystem::path& homePath() {
    static std::filesystem::path path;
    return path;
}

std::filesystem::path openedURIsFile() { return homePath() / "opened-uris.txt"; }

}  // namespace

void E2EEnvironment::setUp() {
    homeDirectory() = std::make_unique<test::TemporaryDirectory>("quillora-e2e");
    homePath() = homeDirectory()->path();
    const auto& home = homePath();
    const auto config = home / ".config";
    const auto data = home / ".local" / "share";
    const auto runtime = home / "runtime";
    std::filesystem::create_directories(home / "Downloads");
    std::filesystem::create_directories(runtime);
    // The XDG base directory specification wants the runtime folder open to its owner only;
    // create_directories alone would leave the mode to the umask.
    chmod(runtime.c_str(), 0700);

    // $HOME goes into the file literally and is expanded by whoever reads it, which matches
    // downloads() because HOME is set to the same folder below.
    writeFile(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");

    const auto recorder = home / "record-uri";
    // Each call appends one line, so the file keeps the order of the calls. The single quotes
    // around the path hold only while the path itself has no single quote.
    writeFile(recorder,
              "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + openedURIsFile().string() + "'\n");
    chmod(recorder.c_str(), 0755);
    writeFile(
        data / "applications" / "quillora-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Quillora test browser\nExec=" + recorder.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    writeFile(config / "mimeapps.list",
              "[Default Applications]\nx-scheme-handler/http=quillora-test-browser.desktop\n"
              "x-scheme-handler/https=quillora-test-browser.desktop\n");

    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local" / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Keep the accessibility bus and desktop portals out of a headless run.
    setenv("GTK_A11Y", "none", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    // WebKit's processes may outlive the clean-up of HOME at the very end.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // A caller that wants a session bus has to set the address again after setUp returns.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void E2EEnvironment::tearDown() { homeDirectory().reset(); }

const std::filesystem::path& E2EEnvironment::home() { return homePath(); }

std::vector<std::string> importedFiles() {
    std::vector<std::string> names;
    std::error_code error;
    // With an error code, a folder that does not exist gives an empty range rather than an
    // exception, so "nothing imported yet" reads as an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(importFolder(), error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool holdsImportFile() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
        // Descriptors for pipes and sockets link to text such as "socket:[123]", which cannot
        // match the folder's absolute path.
        if (!unreadable && target.string().starts_with(importFolder().string())) return true;
    }
    return false;
}

std::vector<pid_t> descendantsNamed(std::string_view name) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto file = entry.path().filename().string();
        if (file.empty() || !std::all_of(file.begin(), file.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can exit between the listing and this read; it is then skipped.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // Skips the parenthesis and the space after it. For "42 (a b) S 7", open is 3 and close is
        // 7, so the rest starts at "S 7" and the name is "a b".
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::stoi(file);
        parents[pid] = parent;
        names[pid] = line.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> found;
    for (const auto& [pid, comm] : names) {
        if (!comm.starts_with(name)) continue;
        // Climbs from the parent, so this process never lists itself. An ancestor missing from the
        // snapshot reads as 0 through operator[], which ends the climb.
        for (pid_t up = parents[pid]; up > 1; up = parents[up]) {
            if (up == getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

std::vector<std::string> E2EEnvironment::openedURIs() {
    std::vector<std::string> uris;
    std::ifstream file(openedURIsFile());
    for (std::string line; std::getline(file, line);) uris.push_back(line);
    return uris;
}

std::vector<std::string> E2EEnvironment::childEnvironment() {
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) variables.emplace_back(*entry);
    return variables;
}

}  // namespace quillora::e2e
