#include "WorkflowExtension/media/ImportStaging.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "WorkflowExtension/bridge/AckId.h"
#include "WorkflowExtension/media/ImportFiles.h"
#include "quillora/platform/Base64.h"
#include "quillora/platform/Platform.h"
#include "quillora/platform/Sizes.h"
#include "quillora/platform/TransferPipe.h"

namespace quillora {
namespace {

constexpr std::string_view kImportFolderName = ImportStaging::folderName;
constexpr std::size_t kMaxNameLength = 120;
constexpr std::size_t kWriteChunk = kMebibyte;

// What the page handed over is refused: no valid name, no valid media.
Error invalidText() { return {ErrorCode::invalidInput, "not a valid name or Base64 text"}; }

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

// Decodes into a temporary file in the folder and puts it in place only when
// all of it was written, so a failed write never leaves a truncated file under
// the final name. The name it got.
Result<std::string> writeDecoded(const std::filesystem::path& base,
                                 const media::ImportName& fileName, const std::string& originURL,
                                 std::string_view validatedBase64) {
    media::ImportFileBeside file(base, std::string(kImportFolderName), fileName, originURL);
    Base64StreamDecoder decoder(validatedBase64);
    std::string chunk(file.good() ? std::min(kWriteChunk, decoder.decodedSize()) : 0, '\0');
    while (file.good() && decoder.remaining() > 0) {
        const std::size_t n = decoder.read(chunk);
        (void)file.write(chunk.data(), n);  // a failure shows at the commit
    }
    return file.commit();
}

// The file side of an import whose text is read in slices: checked, decoded
// and written on the import queue, one slice after the other. The main thread
// reads only `invalid`, and may abandon the file at any time.
class ImportFile {
  public:
    ImportFile(std::filesystem::path base, media::ImportName fileName, std::string originURL)
        : base_(std::move(base)),
          fileName_(std::move(fileName)),
          originURL_(std::move(originURL)) {}
    ImportFile(const ImportFile&) = delete;
    ImportFile& operator=(const ImportFile&) = delete;

    void open() {
        std::lock_guard lock(mutex_);
        if (abandoned) return;
        file_.emplace(base_, std::string(kImportFolderName), fileName_, originURL_);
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
        std::lock_guard lock(mutex_);
        if (file_) (void)file_->write(slice.data(), slice.size());
    }

    void finish() {
        std::lock_guard lock(mutex_);
        if (abandoned || !file_) return;
        if (invalid) {
            file_->discardWithCreatedFolders();
        } else {
            written_ = file_->commit();
        }
        file_.reset();
    }

    // Nobody waits for the file any more (the panel goes): it is removed now,
    // on the caller's thread, as the process may end before the queue runs again.
    void abandon() {
        abandoned = true;
        std::lock_guard lock(mutex_);
        if (file_) file_->discard();
    }

    // The name the file got; what failed otherwise (`invalidInput`: the text).
    Result<std::string> written() const {
        if (invalid) return invalidText();
        std::lock_guard lock(mutex_);
        return written_;
    }

    std::atomic<bool> invalid = false;
    std::atomic<bool> abandoned = false;

  private:
    const std::filesystem::path base_;
    const media::ImportName fileName_;
    const std::string originURL_;
    mutable std::mutex mutex_;
    std::optional<media::ImportFileBeside> file_;
    Result<std::string> written_ = Error{ErrorCode::fileSystem, "the import's file was not made"};
};

// Slices of a text still in the page in flight to the import queue at most.
constexpr int kSlicesInFlight = 4;

}  // namespace

struct ImportStaging::PendingImport {
    ReplyTo to;
    std::optional<std::string> safeName;   // none: refused
    long long seconds = 0;                 // when it came: part of the file's name
    std::optional<std::string> text;       // the Base64 text when it came whole
    std::shared_ptr<PageString> pageText;  // or the text still in the page
    std::shared_ptr<DecodedText> decoded;  // or its bytes, decoded by the page's process
    std::shared_ptr<LargeImport> reading;
    std::shared_ptr<DecodedImport> copying;
    std::shared_ptr<IncomingTransfer> streamed;  // or the pipe its bytes come through
    std::shared_ptr<StreamedImport> receiving;
    std::filesystem::path folderURL;  // the import folder, once staged
    // Base64 text it holds until answered, counted in the budget.
    std::size_t held = 0;
};

ImportStaging::ImportStaging(std::shared_ptr<MainQueue> mainQueue,
                             std::shared_ptr<WorkQueue> importQueue,
                             std::shared_ptr<Desktop> desktop, std::shared_ptr<Clock> clock,
                             std::shared_ptr<PendingTextBudget> budget, Answer answer,
                             ProgressReport progress)
    : mainQueue_(std::move(mainQueue)),
      importQueue_(std::move(importQueue)),
      desktop_(std::move(desktop)),
      clock_(std::move(clock)),
      budget_(std::move(budget)),
      answer_(std::move(answer)),
      progress_(std::move(progress)) {}

std::shared_ptr<ImportStaging> ImportStaging::create(std::shared_ptr<MainQueue> mainQueue,
                                                     std::shared_ptr<WorkQueue> importQueue,
                                                     std::shared_ptr<Desktop> desktop,
                                                     std::shared_ptr<Clock> clock,
                                                     std::shared_ptr<PendingTextBudget> budget,
                                                     Answer answer, ProgressReport progress) {
    auto queue = mainQueue;
    return makeMainThreadShared<ImportStaging>(
        std::move(queue), std::move(mainQueue), std::move(importQueue), std::move(desktop),
        std::move(clock), std::move(budget), std::move(answer), std::move(progress));
}

ImportStaging::~ImportStaging() = default;

void ImportStaging::stopAnswering() {
    answer_ = [](const ReplyTo&, const Result<std::filesystem::path>&) {};
    progress_ = nullptr;
}

std::optional<std::string> ImportStaging::safeMediaName(std::string_view proposed) {
    const auto component = lastPathComponent(proposed);
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    for (char c : component) {
        if (!isAllowedNameCharacter(c)) return std::nullopt;
    }
    // Only ASCII without line breaks is left, so each byte is one user-perceived character.
    if (component.size() > kMaxNameLength) return std::nullopt;
    return std::string(component);
}

std::filesystem::path ImportStaging::importBase() const {
    const Desktop& desktop = *desktop_;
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
    return base;
}

void ImportStaging::removeStaleImportFiles() {
    importQueue_->post([base = importBase()] {
        if (auto folder = media::ImportFolder::open(base, std::string(kImportFolderName), false))
            folder->removeStaleTemporaryFiles();
    });
}

// Reads a text that is still in the page, one slice per turn of the main loop,
// and hands each slice to the import queue. Main thread only; owned by its
// pending import, so by the staging.
class ImportStaging::LargeImport : public std::enable_shared_from_this<ImportStaging::LargeImport> {
  public:
    LargeImport(ImportStaging& owner, std::shared_ptr<PageString> text, std::filesystem::path base,
                media::ImportName fileName)
        : owner_(owner),
          text_(std::move(text)),
          length_(text_->length()),
          file_(std::make_shared<ImportFile>(std::move(base), std::move(fileName),
                                             owner.originURL_)) {}
    ~LargeImport() { file_->abandon(); }
    LargeImport(const LargeImport&) = delete;
    LargeImport& operator=(const LargeImport&) = delete;

    void start() {
        owner_.importQueue_->post([file = file_] { file->open(); });
        scheduleStep();
    }

  private:
    void scheduleStep() {
        owner_.mainQueue_->postIdle([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->step();
        });
    }

    void step() {
        if (finishing_) return;
        if (file_->invalid) return finish();
        const std::size_t count = std::min(sliceLength, length_ - offset_);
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
                                   queue = owner_.mainQueue_, weak = weak_from_this()]() mutable {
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
        owner_.importQueue_->post(
            [file = file_, queue = owner_.mainQueue_, weak = weak_from_this()] {
                file->finish();
                queue->post([weak = std::move(weak), written = file->written()] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->owner_.finishLargeImport(written);
                });
            });
    }

    ImportStaging& owner_;
    std::shared_ptr<PageString> text_;
    const std::size_t length_;
    std::shared_ptr<ImportFile> file_;
    std::size_t offset_ = 0;
    int inFlight_ = 0;
    bool waiting_ = false;
    bool finishing_ = false;
};

// Copies bytes the page's process decoded into the file beside, on the import
// queue: the memory is sealed, so it cannot change while it is copied. Main
// thread only; owned by its pending import, so by the staging.
class ImportStaging::DecodedImport
    : public std::enable_shared_from_this<ImportStaging::DecodedImport> {
  public:
    DecodedImport(ImportStaging& owner, std::shared_ptr<DecodedText> text,
                  std::filesystem::path base, media::ImportName fileName)
        : owner_(owner),
          text_(std::move(text)),
          base_(std::move(base)),
          fileName_(std::move(fileName)),
          abandoned_(std::make_shared<std::atomic<bool>>(false)) {}
    ~DecodedImport() { *abandoned_ = true; }
    DecodedImport(const DecodedImport&) = delete;
    DecodedImport& operator=(const DecodedImport&) = delete;

    void start() {
        owner_.importQueue_->post([text = text_, base = base_, fileName = fileName_,
                                   origin = owner_.originURL_, abandoned = abandoned_,
                                   queue = owner_.mainQueue_, weak = weak_from_this()] {
            Result<std::string> written = Error{ErrorCode::cancelled, "the import was abandoned"};
            if (!*abandoned) {
                media::ImportFileBeside file(base, std::string(kImportFolderName), fileName,
                                             origin);
                // Checked between pieces: a panel that goes leaves no file behind.
                auto copied = file.copyFrom(text->memory.get(), text->size,
                                            [&] { return !abandoned->load(); });
                written = copied ? file.commit() : Result<std::string>(copied.error());
            }
            queue->post([weak = std::move(weak), written = std::move(written)] {
                if (auto self = weak.lock()) self->owner_.finishLargeImport(written);
            });
        });
    }

  private:
    ImportStaging& owner_;
    const std::shared_ptr<DecodedText> text_;
    const std::filesystem::path base_;
    const media::ImportName fileName_;
    const std::shared_ptr<std::atomic<bool>> abandoned_;
};

// Writes media that arrive through a transfer pipe into the file beside, on
// the import queue, as fast as they come: the kernel moves the pipe's pages
// into the file. Main thread only; owned by its pending import, so by the
// staging, whose going wakes the queue from its wait.
class ImportStaging::StreamedImport
    : public std::enable_shared_from_this<ImportStaging::StreamedImport> {
  public:
    StreamedImport(ImportStaging& owner, std::shared_ptr<IncomingTransfer> transfer,
                   std::filesystem::path base, media::ImportName fileName, std::string name)
        : owner_(owner),
          transfer_(std::move(transfer)),
          base_(std::move(base)),
          fileName_(std::move(fileName)),
          name_(std::move(name)),
          stop_(std::make_shared<FileDescriptor>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}
    ~StreamedImport() {
        const std::uint64_t one = 1;
        if (*stop_) (void)!::write(stop_->get(), &one, sizeof one);
    }
    StreamedImport(const StreamedImport&) = delete;
    StreamedImport& operator=(const StreamedImport&) = delete;

    void start() {
        owner_.importQueue_->post([transfer = transfer_, base = base_, fileName = fileName_,
                                   name = name_, origin = owner_.originURL_, stop = stop_,
                                   queue = owner_.mainQueue_, weak = weak_from_this()] {
            TransferPipeReader pipe(std::move(transfer->pipe), transfer->size);
            const auto total = transfer->size;
            using Steady = std::chrono::steady_clock;
            auto reported = Steady::now();
            auto report = [&](std::uint64_t done) {
                reported = Steady::now();
                queue->post([weak, name, done, total] {
                    if (auto self = weak.lock()) self->reportProgress(name, done, total);
                });
            };
            auto progress = [&](std::uint64_t done) {
                if (Steady::now() - reported >= std::chrono::milliseconds(50)) report(done);
            };
            auto wait = [&] {
                pollfd watched[2] = {{pipe.fd(), POLLIN, 0}, {stop->get(), POLLIN, 0}};
                for (;;) {
                    const int n = ::poll(watched, 2, 100);
                    if (n < 0 && errno == EINTR) continue;
                    // A page that pauses still shows what came so far.
                    if (n == 0) {
                        report(pipe.records().received());
                        continue;
                    }
                    return n > 0 && watched[1].revents == 0;
                }
            };
            Result<std::string> written =
                Error{ErrorCode::fileSystem, "no descriptor to stop the import with"};
            if (*stop) {
                media::ImportFileBeside file(base, std::string(kImportFolderName), fileName,
                                             origin);
                auto received = file.receive(pipe, wait, progress);
                if (received) {
                    written = file.commit();
                } else {
                    // A transfer that was not what it said is the page's fault,
                    // not the disk's: as if refused.
                    if (received.error().code == ErrorCode::invalidInput) {
                        file.discardWithCreatedFolders();
                    }
                    written = received.error();
                }
            }
            queue->post([weak = std::move(weak), written = std::move(written)] {
                if (auto self = weak.lock()) self->owner_.finishLargeImport(written);
            });
        });
    }

  private:
    void reportProgress(const std::string& name, std::uint64_t done,
                        std::optional<std::uint64_t> total) {
        owner_.reportProgress(name, done, total);
    }

    ImportStaging& owner_;
    const std::shared_ptr<IncomingTransfer> transfer_;
    const std::filesystem::path base_;
    const media::ImportName fileName_;
    const std::string name_;
    // Written once when the import is abandoned: the queue's wait ends.
    const std::shared_ptr<FileDescriptor> stop_;
};

void ImportStaging::stage(nlohmann::json body, PostedText text, DocumentToken document) {
    auto pending = std::make_unique<PendingImport>();
    pending->streamed = std::move(text.streamed);
    pending->pageText = std::move(text.inPage);
    pending->decoded = std::move(text.decoded);
    pending->to = ReplyTo{ackIdOf(body), document};
    auto name = body.find("name");
    if (name != body.end() && name->is_string()) {
        pending->safeName = safeMediaName(name->get_ref<const std::string&>());
    }
    auto content = body.find("base64");
    if (content != body.end() && content->is_string()) {
        pending->text = std::move(content->get_ref<std::string&>());
    }
    pending->seconds = static_cast<long long>(std::trunc(clock_->secondsSince1970()));
    // A transfer holds its window, whatever its size.
    pending->held = pending->streamed   ? (pending->streamed->pipe ? kTransferWindow : 0)
                    : pending->text     ? pending->text->size()
                    : pending->pageText ? pending->pageText->length()
                    : pending->decoded  ? budgetedTextLength(*pending->decoded)
                                        : 0;
    budget_->hold(pending->held);
    imports_.push_back(std::move(pending));
    runImports();
}

void ImportStaging::runImports() {
    while (!importRunning_ && !imports_.empty()) {
        if (!stageNow(*imports_.front())) {
            importRunning_ = true;
            return;
        }
        budget_->release(imports_.front()->held);
        imports_.pop_front();
    }
}

bool ImportStaging::stageNow(PendingImport& pending) {
    if (!pending.safeName ||
        (!pending.text && !pending.pageText && !pending.decoded && !pending.streamed)) {
        answerImport(pending, invalidText());
        return true;
    }
    const auto base = importBase();
    const media::ImportName fileName{pending.seconds, *pending.safeName};
    pending.folderURL = base / kImportFolderName;

    if (pending.streamed) {
        // "data" that is no media, or given beside "base64".
        if (!pending.streamed->pipe) {
            answerImport(pending, invalidText());
            return true;
        }
        pending.receiving = std::make_shared<StreamedImport>(*this, pending.streamed, base,
                                                             fileName, *pending.safeName);
        pending.receiving->start();
        return false;
    }

    if (pending.decoded) {
        // Refused text fails quietly, bytes that were lost beep.
        if (!pending.decoded->outcome) {
            answerImport(pending, pending.decoded->outcome.error());
            return true;
        }
        pending.copying = std::make_shared<DecodedImport>(*this, pending.decoded, base, fileName);
        pending.copying->start();
        return false;
    }

    if (pending.pageText) {
        if (pending.pageText->length() % 4 != 0) {
            answerImport(pending, invalidText());
            return true;
        }
        pending.reading = std::make_shared<LargeImport>(*this, pending.pageText, base, fileName);
        pending.reading->start();
        return false;
    }

    const std::string& base64 = *pending.text;
    if (!base64DecodedSize(base64)) {
        answerImport(pending, invalidText());
        return true;
    }
    answerImport(pending, writeDecoded(base, fileName, originURL_, base64));
    return true;
}

void ImportStaging::finishLargeImport(const Result<std::string>& written) {
    // Keeps the reader alive until this returns: it called us.
    auto done = std::move(imports_.front());
    imports_.pop_front();
    budget_->release(done->held);
    importRunning_ = false;
    answerImport(*done, written);
    runImports();
}

void ImportStaging::answerImport(const PendingImport& pending, const Result<std::string>& written) {
    if (written) return answer(pending.to, pending.folderURL / *written);
    // The page's text or name was refused: no beep. A write that failed beeps.
    if (written.error().code != ErrorCode::invalidInput) desktop_->beep();
    answer(pending.to, written.error());
}

void ImportStaging::refuse(const ReplyTo& to) {
    desktop_->beep();
    answer(to, Error{ErrorCode::outOfMemory, "the pending imports hold as much text as they may"});
}

void ImportStaging::answer(const ReplyTo& to, const Result<std::filesystem::path>& staged) {
    endProgress();
    answer_(to, staged);
}

void ImportStaging::largeTextProgress(MessageBody& envelope, std::uint64_t decoded,
                                      std::uint64_t total) {
    auto name = envelope.member("name");
    if (!name || !name->value || !name->value->is_string()) return;
    const auto safeName = safeMediaName(name->value->get_ref<const std::string&>());
    if (!safeName) return;
    // A text's first report: its moment starts now.
    if (decoded == 0) progressSince_.reset();
    reportProgress(*safeName, decoded, total);
}

void ImportStaging::largeTextsAbandoned() { endProgress(); }

void ImportStaging::endProgress() {
    progressSince_.reset();
    if (progress_) progress_(std::nullopt);
}

void ImportStaging::reportProgress(const std::string& name, std::uint64_t done,
                                   std::optional<std::uint64_t> total) {
    const double now = clock_->secondsSince1970();
    if (!progressSince_) progressSince_ = now;
    // A quick import shows no progress.
    if (now - *progressSince_ < progressDelay) return;
    if (progress_) progress_(Progress{name, done, total});
}

}  // namespace quillora
