#pragma once

#include <filesystem>
#include <map>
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

    // This bundle with the resource `name.ext` of `subdirectory` read from `file`
    // instead: a page under development in place of the shipped one.
    Bundle withResource(std::string_view name, std::string_view extension,
                        std::string_view subdirectory, std::filesystem::path file) const;

  private:
    static std::string resourceKey(std::string_view name, std::string_view extension,
                                   std::string_view subdirectory);

    std::filesystem::path root_;
    std::map<std::string, std::filesystem::path> replaced_;
};

}  // namespace quillora
