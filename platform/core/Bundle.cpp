#include "quillora/platform/Bundle.h"

#include <system_error>

namespace quillora {

std::optional<Bundle> Bundle::besideExecutable(std::string_view bundleName) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return Bundle(executable.parent_path().parent_path() / "share" / "quillora" / bundleName);
}

std::optional<std::filesystem::path> Bundle::urlForResource(std::string_view name,
                                                            std::string_view extension,
                                                            std::string_view subdirectory) const {
    std::string file(name);
    if (!extension.empty()) file += "." + std::string(extension);
    auto path = resourcesPath() / subdirectory / file;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

}  // namespace quillora
