/*
 * Finds resource files under the share directory that belongs to the running program, and lets a
 * caller swap single files for its own. Lookup and replacement build the same key, the resource's
 * relative path, so a replacement takes effect only where name, extension and subdirectory join to
 * the same string.
 */
#include "quillora/platform/Bundle.h"

#include <system_error>

namespace quillora {

std::optional<Bundle> Bundle::besideExecutable(std::string_view bundleName) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    // Two parent steps drop the program's file name and its directory: /opt/q/bin/app leads to
    // /opt/q/share/quillora.
    return Bundle(executable.parent_path().parent_path() / "share" / "quillora" / bundleName);
}

std::string Bundle::resourceKey(std::string_view name, std::string_view extension,
                                std::string_view subdirectory) {
    std::string file(name);
    if (!extension.empty()) file.append(".").append(extension);
    return (std::filesystem::path(subdirectory) / file).string();
}

std::optional<std::filesystem::path> Bundle::urlForResource(std::string_view name,
                                                            std::string_view extension,
                                                            std::string_view subdirectory) const {
    const auto key = resourceKey(name, extension, subdirectory);
    const auto replaced = replaced_.find(key);
    // A replacement must also pass the file check below; if its file is missing the result is
    // none, with no return to the bundled one.
    auto path = replaced != replaced_.end() ? replaced->second : resourcesPath() / key;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

Bundle Bundle::withResource(std::string_view name, std::string_view extension,
                            std::string_view subdirectory, std::filesystem::path file) const {
    // The change goes into a copy, so this bundle keeps its own replacements.
    Bundle bundle = *this;
    bundle.replaced_[resourceKey(name, extension, subdirectory)] = std::move(file);
    return bundle;
}

}  // namespace quillora
