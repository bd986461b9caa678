#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// A folder with a manifest ("manifest.json") and resources ("Resources/").
class Bundle {
public:
    explicit Bundle(std::filesystem::path root) : root_(std::move(root)) {}

    // The bundle installed beside the running executable:
    // <prefix>/bin/<exe> -> <prefix>/share/quillora/<bundleName>.
    static std::optional<Bundle> besideExecutable(std::string_view bundleName);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path manifestPath() const { return root_ / "manifest.json"; }
    std::filesystem::path resourcesPath() const { return root_ / "Resources"; }

    // The resource file `name.ext` in `subdirectory` of the resources, if it exists.
    std::optional<std::filesystem::path> urlForResource(std::string_view name,
                                                        std::string_view extension,
                                                        std::string_view subdirectory) const;

private:
    std::filesystem::path root_;
};

}  // namespace quillora
