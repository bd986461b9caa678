// The tests' build of the web process extension: a web process that lies to
// the panel in the way QUILLORA_TEST_TRANSFER_FAULT names (one fault per
// process: a web process keeps the environment it started with).

#include "TransferFaults.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

namespace quillora::webext {
namespace {

std::string_view testFault() {
    const char* fault = std::getenv("QUILLORA_TEST_TRANSFER_FAULT");
    return fault ? fault : "";
}

}  // namespace

std::optional<ForgedProgress> progressAfterProgress(guint64 transferId) {
    // Progress for a transfer that never started.
    if (testFault() == "forged-progress") return ForgedProgress{transferId + 1000, 1, 2};
    return std::nullopt;
}

void afterSliceDecoded(std::size_t offset, std::size_t characters) {
    if (testFault() == "kill-mid-read" && offset >= characters / 2) std::raise(SIGKILL);
    if (testFault() == "slow-read") g_usleep(100 * 1000);
}

void beforeDecodedSent(std::uint64_t& size, FileDescriptor& memory) {
    const auto fault = testFault();
    if (fault == "unsealed") {
        // An unsealed memory file in place of the sealed one.
        memory = FileDescriptor(memfd_create("quillora-unsealed", MFD_CLOEXEC));
    } else if (fault == "wrong-size") {
        size += 1;
    } else if (fault == "no-descriptor") {
        memory = FileDescriptor();
    } else if (fault == "sparse") {
        // Sealed memory of a TiB that was never written: it costs nothing.
        constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
        FileDescriptor sparse(memfd_create("quillora-sparse", MFD_ALLOW_SEALING | MFD_CLOEXEC));
        if (ftruncate(sparse.get(), static_cast<off_t>(kTiB)) != 0 ||
            fcntl(sparse.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK) != 0)
            g_warning("no sparse memory for the test");
        size = kTiB;
        memory = std::move(sparse);
    }
}

std::optional<ForgedProgress> progressAfterEnd(guint64 transferId, guint64 size) {
    // Progress for a transfer that has ended.
    if (testFault() == "forged-progress") return ForgedProgress{transferId, 0, size};
    return std::nullopt;
}

}  // namespace quillora::webext
