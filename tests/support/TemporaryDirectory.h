#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::test {

// A fresh directory under the temporary folder of the moment (TMPDIR is read
// when it is made, not remembered as GLib does), removed with its contents
// when the object goes.
class TemporaryDirectory {
  public:
    explicit TemporaryDirectory(std::string_view prefix = "quillora-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `contents` to `name` inside the directory, making the folders on
    // the way; the file's path.
    std::filesystem::path write(const std::string& name, const std::string& contents = "x") const;

  private:
    std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Writes `contents` to `path`, making the folders on the way; throws when it cannot.
void writeFile(const std::filesystem::path& path, std::string_view contents);

}  // namespace quillora::test
