#pragma once

// `curl -T` of a file to a local HTTPS server: what the benchmarks hold the
// panel's uploads against.

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quillora::bench {

inline std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct CurlUpload {
    std::string curl = "curl";
    std::string caFile;
    std::string resolve;  // host:port:address
    std::string contentType = "application/octet-stream";
};

// curl's own total time in seconds (its process start-up is not counted);
// throws unless the server answered 201.
inline double curlUploadSeconds(const CurlUpload& how, const std::filesystem::path& file,
                                const std::string& url) {
    // "Expect:" keeps curl from waiting a second for a 100-continue our server never
    // sends; the panel's session sends no Expect either.
    const std::string command =
        shellQuoted(how.curl) + " -sS -o /dev/null -T " + shellQuoted(file.string()) +
        " --cacert " + shellQuoted(how.caFile) + " --resolve " + shellQuoted(how.resolve) +
        " -H 'Expect:' -H " + shellQuoted("Content-Type: " + how.contentType) +
        " -w '%{http_code} %{time_total}' " + shellQuoted(url);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run curl");
    char output[256] = {};
    const std::size_t got = std::fread(output, 1, sizeof output - 1, pipe);
    const int status = ::pclose(pipe);
    std::istringstream fields(std::string(output, got));
    long code = 0;
    double seconds = 0;
    fields >> code >> seconds;
    if (status != 0 || code != 201 || seconds <= 0) {
        throw std::runtime_error("curl failed (exit " + std::to_string(status) +
                                 "): " + std::string(output, got));
    }
    return seconds;
}

}  // namespace quillora::bench
