#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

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

// A hidden temporary file beside `target`: the decoded bytes go there and are
// moved into place only when all of them were written, so a failed write never
// leaves a truncated file under the final name nor destroys an earlier file of
// that name.
int openTemporaryBeside(const std::filesystem::path& target, std::filesystem::path& temporary) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::array<char, 17> suffix{};
        std::snprintf(suffix.data(), suffix.size(), "%016llx",
                      static_cast<unsigned long long>(random()));
        temporary = target.parent_path() /
                    ("." + target.filename().string() + "." + suffix.data() + ".part");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool writeDecoded(const std::filesystem::path& target, std::string_view validatedBase64) {
    std::filesystem::path temporary;
    const int fd = openTemporaryBeside(target, temporary);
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

// The file side of an import whose text is read in slices: checked, decoded
// and written on the import queue, one slice after the other. Only `invalid`
// is read on the main thread.
class ImportFile {
public:
    explicit ImportFile(std::filesystem::path target) : target_(std::move(target)) {}
    ~ImportFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
    }
    ImportFile(const ImportFile&) = delete;
    ImportFile& operator=(const ImportFile&) = delete;

    void open() {
        const auto folder = target_.parent_path();
        std::error_code error;
        for (auto missing = folder; !missing.empty() && !std::filesystem::exists(missing, error);
             missing = missing.parent_path()) {
            createdFolders_.push_back(missing);
            if (missing == missing.parent_path()) break;
        }
        std::filesystem::create_directories(folder, error);
        if (error || !std::filesystem::is_directory(folder, error)) {
            written_ = false;
            return;
        }
        fd_ = openTemporaryBeside(target_, temporary_);
        if (fd_ < 0) {
            temporary_.clear();
            written_ = false;
        }
    }

    // Slices are whole groups of four; padding may only close the last one.
    void write(std::string slice, bool last) {
        if (invalid || abandoned) return;
        if ((!last && slice.find('=') != std::string::npos) || !base64DecodeInPlace(slice)) {
            invalid = true;
            return;
        }
        // A failed write still lets the rest be checked: invalid text is
        // answered as such, not with a beep.
        if (written_) written_ = writeAll(fd_, slice.data(), slice.size());
    }

    void finish() {
        if (fd_ >= 0 && ::close(fd_) != 0) written_ = false;
        fd_ = -1;
        if (abandoned) return;  // the temporary file goes with this object
        if (!invalid && written_) {
            committed_ = ::rename(temporary_.c_str(), target_.c_str()) == 0;
            written_ = committed_;
            return;
        }
        if (invalid) {
            // As if it had been refused before anything was created.
            if (!temporary_.empty()) ::unlink(temporary_.c_str());
            temporary_.clear();
            std::error_code ignored;
            for (const auto& folder : createdFolders_) std::filesystem::remove(folder, ignored);
        }
    }

    bool written() const { return written_; }
    const std::filesystem::path& target() const { return target_; }

    std::atomic<bool> invalid = false;
    // Nobody waits for the file any more (the panel went): it is not put in place.
    std::atomic<bool> abandoned = false;

private:
    const std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::vector<std::filesystem::path> createdFolders_;  // deepest first
    int fd_ = -1;
    bool written_ = true;
    bool committed_ = false;
};

// Slices of a text still in the page in flight to the import queue at most.
constexpr int kSlicesInFlight = 4;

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

// Reads a text that is still in the page, one slice per turn of the main loop,
// and hands each slice to the import queue. Main thread only; owned by its
// pending import, so by the controller.
class WorkflowExtensionViewController::LargeImport
    : public std::enable_shared_from_this<WorkflowExtensionViewController::LargeImport> {
public:
    LargeImport(WorkflowExtensionViewController& owner, std::shared_ptr<PageString> text,
                std::filesystem::path target)
        : owner_(owner),
          text_(std::move(text)),
          length_(text_->length()),
          file_(std::make_shared<ImportFile>(std::move(target))) {}
    ~LargeImport() { file_->abandoned = true; }
    LargeImport(const LargeImport&) = delete;
    LargeImport& operator=(const LargeImport&) = delete;

    void start() {
        owner_.importQueue_->post([file = file_] { file->open(); });
        scheduleStep();
    }

private:
    void scheduleStep() {
        owner_.services_.mainQueue->postIdle([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->step();
        });
    }

    void step() {
        if (finishing_) return;
        if (file_->invalid) return finish();
        const std::size_t count = std::min(importSliceLength, length_ - offset_);
        auto slice = text_->slice(offset_, count);
        // More bytes than code units: not ASCII, so not Base64.
        if (!slice || slice->size() != count) {
            file_->invalid = true;
            return finish();
        }
        offset_ += count;
        const bool last = offset_ == length_;
        ++inFlight_;
        owner_.importQueue_->post([file = file_, slice = std::move(*slice), last,
                                   queue = owner_.services_.mainQueue,
                                   weak = weak_from_this()]() mutable {
            file->write(std::move(slice), last);
            queue->post([weak = std::move(weak)] {
                if (auto self = weak.lock()) self->sliceWritten();
            });
        });
        if (last) return finish();
        if (inFlight_ >= kSlicesInFlight) {
            waiting_ = true;
            return;
        }
        scheduleStep();
    }

    void sliceWritten() {
        --inFlight_;
        if (!waiting_ || finishing_) return;
        waiting_ = false;
        scheduleStep();
    }

    void finish() {
        finishing_ = true;
        owner_.importQueue_->post([file = file_, queue = owner_.services_.mainQueue,
                                   weak = weak_from_this()] {
            file->finish();
            queue->post([weak = std::move(weak), valid = !file->invalid, written = file->written(),
                         target = file->target()] {
                auto self = weak.lock();
                if (!self) return;
                self->owner_.finishLargeImport(valid, written, target);
            });
        });
    }

    WorkflowExtensionViewController& owner_;
    std::shared_ptr<PageString> text_;
    const std::size_t length_;
    std::shared_ptr<ImportFile> file_;
    std::size_t offset_ = 0;
    int inFlight_ = 0;
    bool waiting_ = false;
    bool finishing_ = false;
};

void WorkflowExtensionViewController::stageImportedMedia(Body body,
                                                         std::shared_ptr<PageString> pageText) {
    auto pending = std::make_unique<PendingImport>();
    pending->pageText = std::move(pageText);
    pending->ackId = ackIdOf(body);
    auto name = body.find("name");
    if (name != body.end() && name->is_string()) {
        pending->safeName = safeMediaName(name->get_ref<const std::string&>());
    }
    auto content = body.find("base64");
    if (content != body.end() && content->is_string()) {
        pending->text = std::move(content->get_ref<std::string&>());
    }
    pending->seconds = static_cast<long long>(std::trunc(services_.clock->secondsSince1970()));
    imports_.push_back(std::move(pending));
    runImports();
}

void WorkflowExtensionViewController::runImports() {
    while (!importRunning_ && !imports_.empty()) {
        if (!stageNow(*imports_.front())) {
            importRunning_ = true;
            return;
        }
        imports_.pop_front();
    }
}

bool WorkflowExtensionViewController::stageNow(PendingImport& pending) {
    if (!pending.safeName || (!pending.text && !pending.pageText)) {
        refuseImport(pending);
        return true;
    }
    const auto folder = importFolder();
    const auto fileURL = folder / (std::to_string(pending.seconds) + "-" + *pending.safeName);

    if (pending.pageText) {
        if (pending.pageText->length() % 4 != 0) {
            refuseImport(pending);
            return true;
        }
        pending.reading = std::make_shared<LargeImport>(*this, pending.pageText, fileURL);
        pending.reading->start();
        return false;
    }

    const std::string& base64 = *pending.text;
    if (!base64DecodedSize(base64)) {
        answerImport(pending, false, false, fileURL);
        return true;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const bool written = !error && std::filesystem::is_directory(folder, error) &&
                         writeDecoded(fileURL, base64);
    answerImport(pending, true, written, fileURL);
    return true;
}

void WorkflowExtensionViewController::finishLargeImport(bool valid, bool written,
                                                        const std::filesystem::path& fileURL) {
    // Keeps the reader alive until this returns: it called us.
    auto done = std::move(imports_.front());
    imports_.pop_front();
    importRunning_ = false;
    answerImport(*done, valid, written, fileURL);
    runImports();
}

void WorkflowExtensionViewController::answerImport(const PendingImport& pending, bool valid,
                                                   bool written, const std::filesystem::path& fileURL) {
    if (!valid) return refuseImport(pending);
    if (!written) {
        services_.desktop->beep();
        return ackImport(pending.ackId, false);
    }
    mediaTray_->stage(fileURL);
    mediaTray_->setHidden(false);
    ackImport(pending.ackId, true);
}

void WorkflowExtensionViewController::refuseImport(const PendingImport& pending) {
    ackImport(pending.ackId, false);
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
