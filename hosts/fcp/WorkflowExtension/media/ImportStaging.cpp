#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>
#include <system_error>

#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "WorkflowExtension/bridge/AckId.h"
#include "quillora/platform/Base64.h"

namespace quillora {
namespace {

constexpr std::string_view kImportFolderName = "Quillora";
constexpr std::size_t kMaxNameLength = 120;
constexpr std::size_t kWriteChunk = 1 << 20;

bool isAllowedNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ' ' || c == '-';
}

// The last path component as path strings see it: trailing "/" ignored, a name
// of only "/" gives "/".
std::string_view lastPathComponent(std::string_view path) {
    if (path.empty()) return path;
    const auto lastNonSlash = path.find_last_not_of('/');
    if (lastNonSlash == std::string_view::npos) return "/";
    path = path.substr(0, lastNonSlash + 1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Decodes the validated text into a hidden temporary file beside `target` and
// moves it into place, so a failed write never leaves a truncated file under the
// final name nor destroys an earlier file of that name.
bool writeDecoded(const std::filesystem::path& target, std::string_view validatedBase64) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        std::array<char, 17> suffix{};
        std::snprintf(suffix.data(), suffix.size(), "%016llx",
                      static_cast<unsigned long long>(random()));
        temporary = target.parent_path() /
                    ("." + target.filename().string() + "." + suffix.data() + ".part");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    Base64StreamDecoder decoder(validatedBase64);
    std::string chunk(std::min(kWriteChunk, decoder.decodedSize()), '\0');
    bool ok = true;
    while (ok && decoder.remaining() > 0) {
        const std::size_t n = decoder.read(chunk);
        ok = writeAll(fd, chunk.data(), n);
    }
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

}  // namespace

std::optional<std::string> WorkflowExtensionViewController::safeMediaName(std::string_view proposed) {
    const auto component = lastPathComponent(proposed);
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    for (char c : component) {
        if (!isAllowedNameCharacter(c)) return std::nullopt;
    }
    // Only ASCII without line breaks is left, so each byte is one user-perceived character.
    if (component.size() > kMaxNameLength) return std::nullopt;
    return std::string(component);
}

std::filesystem::path WorkflowExtensionViewController::importFolder() const {
    const Desktop& desktop = *services_.desktop;
    std::filesystem::path base;
    if (auto downloads = desktop.downloadDirectory(); downloads && !downloads->empty()) {
        base = *downloads;
    } else if (auto home = desktop.homeDirectory(); home && !home->empty()) {
        // The XDG default; the temporary folder would lose the file at the next
        // reboot while an editor's timeline still refers to it.
        base = *home / "Downloads";
    } else {
        base = desktop.temporaryDirectory();
    }
    return base / kImportFolderName;
}

void WorkflowExtensionViewController::stageImportedMedia(Body& body) {
    const std::string ackId = ackIdOf(body);

    auto name = body.find("name");
    if (name == body.end() || !name->is_string()) return ackImport(ackId, false);
    auto safeName = safeMediaName(name->get_ref<const std::string&>());
    if (!safeName) return ackImport(ackId, false);

    auto content = body.find("base64");
    if (content == body.end() || !content->is_string()) return ackImport(ackId, false);
    const std::string& base64 = content->get_ref<const std::string&>();
    if (!base64DecodedSize(base64)) return ackImport(ackId, false);

    const auto folder = importFolder();
    const auto seconds = static_cast<long long>(std::trunc(services_.clock->secondsSince1970()));
    const auto fileURL = folder / (std::to_string(seconds) + "-" + *safeName);

    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error) || !writeDecoded(fileURL, base64)) {
        services_.desktop->beep();
        return ackImport(ackId, false);
    }

    mediaTray_->stage(fileURL);
    mediaTray_->setHidden(false);
    ackImport(ackId, true);
}

std::string WorkflowExtensionViewController::importAckScript(std::string_view ackId, bool success) {
    std::string script = "window.__quilloraImportAck && window.__quilloraImportAck('";
    script += filterAckId(ackId);
    script += "', ";
    script += success ? "true" : "false";
    script += ")";
    return script;
}

void WorkflowExtensionViewController::ackImport(std::string_view ackId, bool success) {
    if (!webView_) return;
    webView_->evaluateJavaScript(importAckScript(ackId, success));
}

}  // namespace quillora
