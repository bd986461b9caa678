// The Flatpak manifests cannot be built here (no runtimes); what can be checked
// is that they parse, name our ids and programs, and grant exactly the
// permissions each program needs, and no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::set<std::string> displayPlumbing = {"--socket=wayland", "--socket=fallback-x11",
                                               "--share=ipc", "--device=dri"};

struct ManifestCase {
    const char* appId;
    const char* command;
    const char* otherProgram;  // the one the manifest must strip out
    std::set<std::string> sandbox;
};

std::vector<ManifestCase> manifestCases() {
    return {
        {QUILLORA_PANEL_APP_ID,
         "QuilloraWorkflowExtension",
         "QuilloraFCP",
         // The tray's "Show in Folder" asks the file manager to select the file.
         {"--share=network", "--filesystem=xdg-download", "--talk-name=org.freedesktop.secrets",
          "--talk-name=org.freedesktop.FileManager1"}},
        {QUILLORA_FCP_APP_ID, "QuilloraFCP", "QuilloraWorkflowExtension", {"--share=network"}},
    };
}

json loadManifest(const std::string& appId) {
    const fs::path path = fs::path(QUILLORA_FLATPAK_DIR) / (appId + ".json");
    std::ifstream in(path);
    EXPECT_TRUE(in) << "missing " << path;
    // Throws on a syntax error, which fails the test with the parser's message.
    return json::parse(in);
}

// Flatpak's rule: letters, digits and "_" in every element, "-" only in the last.
bool isValidFlatpakId(const std::string& id) {
    std::vector<std::string> elements(1);
    for (char c : id) {
        if (c == '.')
            elements.emplace_back();
        else
            elements.back() += c;
    }
    if (elements.size() < 3) return false;
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::string& e = elements[i];
        if (e.empty() || std::isdigit(static_cast<unsigned char>(e[0]))) return false;
        for (char c : e) {
            const bool dashHere = c == '-' && i + 1 == elements.size();
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && !dashHere) return false;
        }
    }
    return true;
}

TEST(FlatpakManifest, each_program_gets_exactly_its_own_permissions) {
    for (const ManifestCase& c : manifestCases()) {
        SCOPED_TRACE(c.appId);
        const json manifest = loadManifest(c.appId);
        EXPECT_TRUE(isValidFlatpakId(c.appId));
        EXPECT_EQ(manifest.at("id"), c.appId);
        EXPECT_EQ(manifest.at("command"), c.command);

        const auto args = manifest.at("finish-args").get<std::vector<std::string>>();
        const std::set<std::string> granted(args.begin(), args.end());
        EXPECT_EQ(granted.size(), args.size()) << "a permission is listed twice";
        std::set<std::string> expected = displayPlumbing;
        expected.insert(c.sandbox.begin(), c.sandbox.end());
        EXPECT_EQ(granted, expected);
    }
}

TEST(FlatpakManifest, builds_on_a_gnome_runtime_with_webkitgtk6) {
    for (const ManifestCase& c : manifestCases()) {
        SCOPED_TRACE(c.appId);
        const json manifest = loadManifest(c.appId);
        EXPECT_EQ(manifest.at("runtime"), "org.gnome.Platform");
        EXPECT_EQ(manifest.at("sdk"), "org.gnome.Sdk");
        EXPECT_GE(std::stoi(manifest.at("runtime-version").get<std::string>()), 47);

        // The project itself is the last module, built with CMake, tests off.
        const json& modules = manifest.at("modules");
        ASSERT_FALSE(modules.empty());
        const json& project = modules.back();
        EXPECT_EQ(project.at("buildsystem"), "cmake-ninja");
        const auto options = project.at("config-opts").get<std::vector<std::string>>();
        EXPECT_NE(std::find(options.begin(), options.end(), "-DQUILLORA_BUILD_TESTS=OFF"),
                  options.end());
        for (const json& module : modules) {
            for (const json& source : module.at("sources")) {
                if (source.at("type") == "archive") {
                    EXPECT_EQ(source.at("sha256").get<std::string>().size(), 64U)
                        << module.at("name");
                }
            }
        }
    }
}

TEST(FlatpakManifest, each_flatpak_strips_the_other_program) {
    for (const ManifestCase& c : manifestCases()) {
        SCOPED_TRACE(c.appId);
        const auto cleanup = loadManifest(c.appId).at("cleanup").get<std::vector<std::string>>();
        const std::string otherBinary = std::string("/bin/") + c.otherProgram;
        EXPECT_NE(std::find(cleanup.begin(), cleanup.end(), otherBinary), cleanup.end());
        // Nothing of its own program may be cleaned away.
        for (const std::string& path : cleanup) {
            EXPECT_EQ(path.find(std::string(c.appId) + "."), std::string::npos) << path;
            EXPECT_NE(path, std::string("/bin/") + c.command);
        }
    }
}

}  // namespace
