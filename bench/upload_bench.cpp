// Upload throughput and memory of the panel's path ("upload-put" message with
// Base64 text -> controller, decoding it in place -> libcurl session) against the
// curl command-line tool sending the same bytes to the same local HTTPS server.
//
//   upload_bench [--sizes 64,256] [--runs 3] [--hash] [--curl /usr/bin/curl]
//
// Sizes are MiB of random bytes. Each run uses a fresh session (a new TLS
// connection), as each curl invocation does. The server reads and drops the
// bodies; with --hash it also hashes them and each transfer's bytes are checked.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CurlHttpSession.h"
#include "CurlUpload.h"
#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "quillora/platform/Base64.h"
#include "support/TemporaryDirectory.h"
#include "support/TestCertificates.h"
#include "support/TestHttpsServer.h"
#include "support/TestPlatform.h"

namespace quillora::bench {
namespace {

using Clock = std::chrono::steady_clock;
using test::ReceivedRequest;
using test::ServerReply;

// Unsigned 64-bit, so a size in MiB times this stays in 64-bit arithmetic: 256 MiB is 268435456
// bytes.
constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kContentType = "application/octet-stream";

struct Options {
    std::vector<std::uint64_t> sizesMiB{64, 256};
    int runs = 3;
    bool hash = false;
    std::string curl = "curl";
};

// Options are read from left to right, and a later one overrides an earlier one. An unknown option
// or a missing value throws, which main turns into a message and exit code 1.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures `i` by reference, so taking a value also moves the loop past it: after "--runs
        // 5" the next argument examined is the one behind the 5.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--sizes") {
            // The given list replaces the default sizes instead of adding to them. "64,256" gives
            // two entries; an empty item, as in "64,,256", makes stoull throw.
            options.sizesMiB.clear();
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                options.sizesMiB.push_back(std::stoull(item));
            }
        } else if (arg == "--runs") {
            // At least one run, because median() indexes into its values and cannot take an empty
            // list.
            options.runs = std::max(1, std::stoi(value()));
        } else if (arg == "--hash") {
            options.hash = true;
        } else if (arg == "--curl") {
            options.curl = value();
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    return options;
}

// Lower-case hex, high half of the byte first: 0x3f becomes "3f". The digest must be in the same
// form as the server's, since check() compares the two as text.
std::string hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Writes `size` random bytes to `path`; their SHA-256.
std::string writeRandomFile(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    // One chunk is reused for the whole file, so memory use does not grow with `size`, and its 4
    // MiB length fits the int that RAND_bytes takes.
    std::vector<unsigned char> chunk(4 * kMiB);
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
    // The last step is cut to what is left. A size of 0 skips the loop and gives an empty file
    // with the digest of no bytes.
    for (std::uint64_t left = size; left > 0;) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (RAND_bytes(chunk.data(), static_cast<int>(step)) != 1) throw std::runtime_error("RAND");
        EVP_DigestUpdate(digest, chunk.data(), step);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(step));
        left -= step;
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest, value, &length);
    EVP_MD_CTX_free(digest);
    // Flushing before the test brings out errors still hidden in the stream's buffer; an earlier
    // failed write leaves the stream failed too, so this one test covers the writes above.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
    return hex(value, length);
}

// The file as Base64 text, encoded piece by piece so that only the text itself
// is added to the process, as when the web view hands over a message.
std::string base64OfFile(const std::filesystem::path& path) {
    const auto size = std::filesystem::file_size(path);
    // Each started group of 3 bytes takes 4 characters: 5 bytes give 8, and 64 MiB give 89478488,
    // about 85.3 MiB. Allocating the full length at once avoids regrowth, which would hold two
    // copies for a while.
    std::string text(4 * ((size + 2) / 3), '\0');
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(3 * 256 * 1024);  // a multiple of 3: no padding inside
    std::size_t written = 0;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // A short last read puts the stream in a failed state but gcount still reports its bytes,
        // so they are encoded before the loop ends. A file that ends exactly on a chunk boundary
        // gets one more read, of 0 bytes.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        // EVP_EncodeBlock also writes a NUL that it does not count. The next piece overwrites it,
        // and the last one lands on the string's own terminator, so `text` needs no extra room.
        written += static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(text.data() + written),
            reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(got)));
    }
    if (written != text.size()) throw std::runtime_error("short read of " + path.string());
    return text;
}

// A "VmXxx:  123 kB" line of /proc/self/status, in bytes.
std::uint64_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The name must start the line and be followed by the colon, so a longer field name with
        // the same beginning does not match.
        if (line.rfind(field + ":", 0) == 0) {
            // stoull skips the blanks before the number and stops at " kB"; 123 kB gives 125952.
            return std::stoull(line.substr(field.size() + 1)) * 1024;
        }
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Sets the high-water mark back to the current resident size.
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The write may sit in the stream's buffer until the close, so testing the stream earlier
    // could miss a refusal by the kernel.
    clear.close();
    if (!clear) throw std::runtime_error("cannot reset VmHWM through /proc/self/clear_refs");
}

// The figures of one upload. `growth` includes the Base64 text itself, while `overhead` leaves it
// out and shows what the handling adds on top. `seconds` includes `handlerSeconds`.
struct PanelRun {
    double seconds = 0;         // from the message to the acknowledgement
    double handlerSeconds = 0;  // the handler's turn: decoding in place, starting the request
    std::uint64_t textBytes = 0;
    std::uint64_t growth = 0;         // peak over the resident size before the text existed
    std::uint64_t overhead = 0;       // peak over the resident size with the text held
    std::uint64_t sampledGrowth = 0;  // the same as `growth` from VmRSS read while waiting
};

// Where both paths send their uploads. The URL carries the host name the certificate was issued
// for, while resolve() directs that name to the loopback address, so certificate checks work
// without DNS.
struct Target {
    std::string host;
    std::uint16_t port;
    std::string caFile;
    // `name` sits between "/" and "?", which is what check() searches for to find the request
    // again.
    std::string url(const std::string& name) const {
        return "https://" + host + ":" + std::to_string(port) + "/bench-bucket/" + name +
               "?X-Goog-Signature=bench";
    }
    // The host:port:address form that curl's --resolve option and libcurl's CURLOPT_RESOLVE take.
    std::string resolve() const { return host + ":" + std::to_string(port) + ":127.0.0.1"; }
};

// Uploads `file` once through a new controller and measures time and memory. The test platform
// supplies the services apart from HTTP, which goes through a real libcurl session. Throws unless
// the page is told of success with status 201.
PanelRun runPanel(const Target& target, const std::filesystem::path& file, const std::string& name,
                  const std::filesystem::path& scratch) {
    test::TestPlatform platform;
    auto http = std::make_shared<CurlHttpSession>(
        CurlHttpSession::Options{target.caFile, {target.resolve()}});
    PlatformServices services = platform.services();
    services.httpSession = http;
    auto controller = WorkflowExtensionViewController::create(
        std::nullopt, Bundle(scratch / "no-bundle"), services, Settings::build());
    controller->loadView();
    controller->viewDidLoad();
    auto& web = *platform.views->lastWebView;

    PanelRun run;
    // The order of the readings matters: the baseline comes before the text exists, the second
    // reading with the text held, and the peak is reset last, so that memory used while encoding
    // the file does not count as the upload's.
    const std::uint64_t before = statusBytes("VmRSS");
    std::string text = base64OfFile(file);
    run.textBytes = text.size();
    const std::uint64_t withText = statusBytes("VmRSS");
    resetPeak();

    nlohmann::json body = {{"type", "upload-put"},
                           {"ackId", "bench"},
                           {"url", target.url(name)},
                           {"contentType", kContentType}};
    body["base64"] = std::move(text);  // the message owns the one copy, as from the web view

    // The clock starts once the text and the JSON body are built, so preparing the message is not
    // timed.
    const auto start = Clock::now();
    controller->userContentController({"quillora", MessageBody::fromJSON(std::move(body))});
    run.handlerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A cross-check of the high-water mark: the resident size seen while waiting.
    std::uint64_t sampled = 0;
    // The upload finishes through the queue, so this thread has to keep draining it until the
    // acknowledgement script reaches the web view. Reading /proc on one turn in 16, at least 3.2
    // ms apart, keeps the sampling from weighing on the timing.
    for (int turn = 0; web.scripts.empty(); ++turn) {
        platform.queue->drain();
        if (turn % 16 == 0) sampled = std::max(sampled, statusBytes("VmRSS"));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The kernel raises VmHWM lazily and can miss a peak that memory freed without
    // unmapping hides again: take the larger of the two.
    const std::uint64_t peak = std::max(statusBytes("VmHWM"), sampled);
    // The values are unsigned: if the process shrank below the baseline, a plain subtraction would
    // wrap to a huge number, so such a run counts as 0.
    run.sampledGrowth = sampled > before ? sampled - before : 0;
    run.growth = peak > before ? peak - before : 0;
    run.overhead = peak > withText ? peak - withText : 0;

    // 201 is the status the server in run() replies with, so any other script means that the
    // upload failed or was answered differently.
    const std::string expected =
        WorkflowExtensionViewController::uploadAckScript("bench", true, 201);
    if (web.scripts.front() != expected) {
        throw std::runtime_error("panel upload failed: " + web.scripts.front());
    }
    // The controller goes first, then whatever is still queued runs while the platform and the web
    // view still exist.
    controller.reset();
    platform.queue->drain();
    return run;
}

// The handler's in-place decode alone, no request.
double decodeSeconds(const std::filesystem::path& file) {
    std::string text = base64OfFile(file);
    const auto start = Clock::now();
    const bool ok = base64DecodeInPlace(text);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok || text.size() != std::filesystem::file_size(file)) {
        throw std::runtime_error("decode failed");
    }
    return seconds;
}

// curl's own total time, in seconds.
double runCurl(const Options& options, const Target& target, const std::filesystem::path& file,
               const std::string& name) {
    return curlUploadSeconds({options.curl, target.caFile, target.resolve(), kContentType}, file,
                             target.url(name));
}

// Takes a copy, so sorting leaves the caller's list in run order. Times of 0.9, 0.7 and 0.8 give
// 0.8; an even count averages the middle two, so 1, 2, 3 and 4 give 2.5. The list must not be
// empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The precision comes from the argument: 0.8765 with 2 decimals gives "0.88".
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Starts one local server for the whole benchmark, then for each size writes a payload, sends it
// by both paths in every run, prints the runs as they finish and keeps one row for the tables at
// the end.
int run(const Options& options) {
    // Declared before the server, so it is destroyed after it: the certificate and payload files
    // outlast everything that uses them.
    test::TemporaryDirectory scratch;
    test::TestCertificateAuthority authority("Quillora Bench CA");
    const std::string host = "uploads." + Settings::build().vendorApexHost;
    const auto caFile = scratch.write("ca.pem", authority.certificatePem()).string();

    test::ServerOptions serverOptions{.keepBodies = false, .hashBodies = options.hash};
    test::TestHttpsServer server(
        authority.issue({host}),
        [](const ReceivedRequest&) {
            ServerReply reply;
            reply.status = 201;
            return reply;
        },
        serverOptions);
    const Target target{host, server.port(), caFile};

    std::cout << "upload_bench: " << options.runs << " run(s) per size and path, server "
              << (options.hash ? "hashing" : "discarding") << " bodies, "
              << std::thread::hardware_concurrency() << " CPUs\n\n";
    std::cout << "size_MiB  run  path   seconds    MiB/s  peak_growth_MiB  over_text_MiB  "
                 "sampled_growth_MiB\n";
    std::cout.flush();

    // The results of one size: times are medians over the runs, memory figures are the largest
    // seen, and the text's size is the same in each run.
    struct Row {
        std::uint64_t sizeMiB;
        double curlSeconds, panelSeconds, textMiB, growthMiB, overheadMiB;
        double handlerSeconds, decodeSeconds;
    };
    std::vector<Row> rows;
    for (const std::uint64_t sizeMiB : options.sizesMiB) {
        const std::uint64_t size = sizeMiB * kMiB;
        const auto file = scratch.path() / ("payload-" + std::to_string(sizeMiB) + ".bin");
        const std::string sha = writeRandomFile(file, size);
        std::vector<double> curlSeconds, panelSeconds, handlerSeconds;
        double growth = 0, overhead = 0, textMiB = 0;
        // Finds the upload by its name in the server's log and compares length and digest with the
        // payload. The closing "?" in the search keeps "panel-64-1" from matching "panel-64-10".
        auto check = [&](const std::string& name) {
            if (!options.hash) return;
            for (const auto& request : server.requests()) {
                if (request.target.find("/" + name + "?") == std::string::npos) continue;
                if (request.bodyLength != size || request.bodySha256 != sha) {
                    throw std::runtime_error(name + ": the server received other bytes");
                }
                return;
            }
            throw std::runtime_error(name + ": the server received nothing");
        };
        for (int r = 1; r <= options.runs; ++r) {
            // Alternate which path goes first, so neither always meets a cold cache.
            for (int step = 0; step < 2; ++step) {
                // Run 1 sends curl first and the panel second, run 2 the other way round, and so
                // on in turn.
                const bool panelTurn = (step == 0) == (r % 2 == 0);
                const std::string name = (panelTurn ? "panel-" : "curl-") +
                                         std::to_string(sizeMiB) + "-" + std::to_string(r);
                if (panelTurn) {
                    const PanelRun run = runPanel(target, file, name, scratch.path());
                    panelSeconds.push_back(run.seconds);
                    handlerSeconds.push_back(run.handlerSeconds);
                    // Memory keeps the worst run, not the median, because the goal is a ceiling
                    // that a single run can break.
                    growth = std::max(growth, double(run.growth) / kMiB);
                    overhead = std::max(overhead, double(run.overhead) / kMiB);
                    textMiB = double(run.textBytes) / kMiB;
                    std::printf("%8llu  %3d  panel  %7.3f  %7.1f  %15.1f  %13.1f  %18.1f\n",
                                static_cast<unsigned long long>(sizeMiB), r, run.seconds,
                                double(sizeMiB) / run.seconds, double(run.growth) / kMiB,
                                double(run.overhead) / kMiB, double(run.sampledGrowth) / kMiB);
                } else {
                    const double seconds = runCurl(options, target, file, name);
                    curlSeconds.push_back(seconds);
                    std::printf("%8llu  %3d  curl   %7.3f  %7.1f\n",
                                static_cast<unsigned long long>(sizeMiB), r, seconds,
                                double(sizeMiB) / seconds);
                }
                std::fflush(stdout);
                check(name);
            }
        }
        // The bare decode is timed once per size, after the uploads. It reads the payload again,
        // so the file can be removed only after this.
        rows.push_back({sizeMiB, median(curlSeconds), median(panelSeconds), textMiB, growth,
                        overhead, median(handlerSeconds), decodeSeconds(file)});
        std::filesystem::remove(file);
    }

    std::cout << "\nMedians (peak growth: largest of the runs)\n";
    std::cout
        << "| size | curl -T MiB/s | panel MiB/s | panel/curl | Base64 text MiB | peak growth MiB "
           "| growth over text MiB | memory goal (text + 16 MiB) |\n";
    std::cout << "|---|---|---|---|---|---|---|---|\n";
    bool met = true;
    for (const auto& row : rows) {
        // Rates come from the median times: 256 MiB in 0.5 s is 512 MiB/s.
        const double curlRate = row.sizeMiB / row.curlSeconds;
        const double panelRate = row.sizeMiB / row.panelSeconds;
        const bool fastEnough = panelRate >= 0.9 * curlRate;
        // For 64 MiB the text is about 85.3 MiB, so the peak may grow by about 101.3 MiB.
        const bool smallEnough = row.growthMiB <= row.textMiB + 16;
        // One missed goal at one size is enough to make the closing line say "missed".
        met = met && fastEnough && smallEnough;
        std::cout << "| " << row.sizeMiB << " MiB | " << fixed(curlRate, 1) << " | "
                  << fixed(panelRate, 1) << " | " << fixed(panelRate / curlRate, 2)
                  << (fastEnough ? "" : " (under 0.90)") << " | " << fixed(row.textMiB, 1) << " | "
                  << fixed(row.growthMiB, 1) << " | " << fixed(row.overheadMiB, 1) << " | "
                  << (smallEnough ? "met" : "missed") << " |\n";
    }
    std::cout << "\nWhere the panel's time goes (medians, seconds)\n";
    std::cout << "| size | curl -T | panel | handler: decode in place, start | in-place decode "
                 "alone | curl + handler |\n";
    std::cout << "|---|---|---|---|---|---|\n";
    for (const auto& row : rows) {
        // The last column adds the handler's time to curl's, as if the transfer began only after
        // the handler and ran at curl's speed. Panel time beyond that sum was spent elsewhere.
        std::cout << "| " << row.sizeMiB << " MiB | " << fixed(row.curlSeconds, 3) << " | "
                  << fixed(row.panelSeconds, 3) << " | " << fixed(row.handlerSeconds, 3) << " | "
                  << fixed(row.decodeSeconds, 3) << " | "
                  << fixed(row.curlSeconds + row.handlerSeconds, 3) << " |\n";
    }
    std::cout << "\nGoals (panel within 10% of curl's throughput, growth at most text + 16 MiB): "
              << (met ? "met" : "missed") << "\n";
    // Missed goals are reported in the text but still give exit code 0; a failed upload or check
    // throws and ends in main with 1.
    return 0;
}

}  // namespace
}  // namespace quillora::bench

int main(int argc, char** argv) {
    try {
        return quillora::bench::run(quillora::bench::parse(argc, argv));
    } catch (const std::exception& error) {
        std::cerr << "upload_bench: " << error.what() << "\n";
        return 1;
    }
}
