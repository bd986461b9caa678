/*
 * Plays the vendor's token and storage endpoints inside the test process and records what arrives.
 * Every request enters through handle(), which routes it by path to grant() or upload(), or
 * answers 404. One mutex guards the tokens, the records, the delay and the hold flag, since server
 * threads write them while a test reads, and the getters hand out copies. A request is recorded
 * before any delay or hold, so a test can see it in the records while its answer is still held
 * back.
 */
#include "VendorServer.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

namespace quillora::e2e {

namespace {

// Writes two lowercase digits per byte, so 12 bytes give 24 characters. If RAND_bytes fails the
// text is just "0", and only counter_ then keeps the tokens in grant() apart.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return "0";
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : raw) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// Gives 0 to 15, or -1 for a character that is no hex digit; formDecode() tests the sign before it
// combines two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept as it stands: "100%" and "%zz" come out unchanged.
std::string formDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            // For "%2B" this is 2 * 16 + 11 = 43, a plus sign. The two digits are then skipped
            // here and the '%' by the loop itself.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

test::ServerReply json(long status, const nlohmann::json& body) {
    test::ServerReply reply;
    reply.status = status;
    reply.body = body.dump();
    reply.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    return reply;
}

}  // namespace

std::map<std::string, std::string> decodeForm(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // The bound includes body.size(), so an empty body or one ending in '&' gives one last empty
    // pair, which is skipped, and the loop then ends.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        if (!pair.empty()) {
            // Splitting comes before decoding, so an escaped '&' or '=' stays inside its value.
            // Only the first '=' counts: "a=b=c" gives "b=c".
            const auto equals = pair.find('=');
            const std::string name = formDecode(pair.substr(0, equals));
            // A repeated field is kept under a marked name, so a test can see it.
            const std::string key = fields.contains(name) ? name + "#again" : name;
            // A third copy overwrites the second: "a=1&a=2&a=3" leaves a=1 and a#again=3.
            fields[key] = equals == std::string::npos ? "" : formDecode(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return fields;
}

VendorServer::VendorServer(const test::TestCredential& credential) {
    test::ServerOptions options;
    // grant() parses request.body and upload() records request.bodySha256, so both options are
    // needed.
    options.keepBodies = true;
    options.hashBodies = true;
    server_ = std::make_unique<test::TestHttpsServer>(
        credential, [this](const test::ReceivedRequest& request) { return handle(request); },
        std::move(options));
}

VendorServer::~VendorServer() { releaseAnswers(); }

// Leaves holding_ and counter_ alone: a hold lasts until releaseAnswers(), and token numbers go on
// rising from one test to the next.
void VendorServer::reset(const std::string& token) {
    std::lock_guard lock(mutex_);
    tokenDelay_ = std::chrono::milliseconds(0);
    liveTokens_ = {token};
    rotated_.clear();
    accessTokens_.clear();
    grants_.clear();
    uploads_.clear();
}

void VendorServer::setTokenDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    tokenDelay_ = delay;
}

void VendorServer::holdAnswers() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void VendorServer::releaseAnswers() {
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    released_.notify_all();
}

void VendorServer::waitWhileHeld() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !holding_; });
}

std::vector<ReceivedGrant> VendorServer::grants() const {
    std::lock_guard lock(mutex_);
    return grants_;
}

std::vector<ReceivedUpload> VendorServer::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

std::vector<std::string> VendorServer::rotatedTokens() const {
    std::lock_guard lock(mutex_);
    return rotated_;
}

std::vector<std::string> VendorServer::accessTokens() const {
    std::lock_guard lock(mutex_);
    return accessTokens_;
}

test::ServerReply VendorServer::handle(const test::ReceivedRequest& request) {
    // Without a '?' find() gives npos and the whole target is the path. The records still keep the
    // target with its query.
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == kTokenPath) return grant(request);
    if (path.starts_with(kUploadPrefix)) return upload(request);
    return json(404, {{"error", "not_found"}});
}

test::ServerReply VendorServer::grant(const test::ReceivedRequest& request) {
    std::chrono::milliseconds delay;
    test::ServerReply reply;
    {
        std::lock_guard lock(mutex_);
        delay = tokenDelay_;
        ReceivedGrant received{request.target, request.header("Content-Type"),
                               decodeForm(request.body), request.body};
        const auto& fields = received.fields;
        const auto token = fields.find("refresh_token");
        // contains() must come before at(), which throws on a missing key, and the later branches
        // may follow `token` only because this has ruled out end().
        const bool wellFormed = request.method == "POST" && fields.contains("grant_type") &&
                                fields.at("grant_type") == "refresh_token" && token != fields.end();
        if (!wellFormed) {
            reply = json(400, {{"error", "invalid_request"}});
        } else if (!liveTokens_.contains(token->second)) {
            reply = json(400, {{"error", "invalid_grant"}});
        } else {
            // Rotation: the token just used is dead from now on.
            liveTokens_.erase(token->second);
            ++counter_;
            // The '/', '+' and '=' have to be escaped in a form. A client that sent the '+' bare
            // would have it read as a space, and its next grant would fail with invalid_grant.
            const std::string rotated =
                "rt-rotated-" + std::to_string(counter_) + "/" + randomHex(12) + "+=";
            const std::string access = "at-" + std::to_string(counter_) + "-" + randomHex(8);
            liveTokens_.insert(rotated);
            rotated_.push_back(rotated);
            accessTokens_.push_back(access);
            reply = json(200, {{"access_token", access},
                               {"token_type", "Bearer"},
                               {"expires_in", kExpiresIn},
                               {"refresh_token", rotated}});
        }
        // Moved last because `fields` and `token` point into it. Refused grants are recorded too.
        grants_.push_back(std::move(received));
    }
    // Both waits run without the lock: waitWhileHeld() takes the same mutex, and a sleep under it
    // would block the getters and every other grant.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    waitWhileHeld();
    return reply;
}

test::ServerReply VendorServer::upload(const test::ReceivedRequest& request) {
    {
        std::lock_guard lock(mutex_);
        uploads_.push_back({request.target, request.method, request.header("Content-Type"),
                            request.bodyLength, request.bodySha256});
    }
    // The signed URL names the status the storage answers with, so that every
    // acknowledgement can be matched to its own request.
    long status = 201;
    const auto query = request.target.find("?status=");
    if (query != std::string::npos) {
        // The 8 skips "?status=", and strtol stops at the first non-digit, so "?status=503&x=1"
        // answers 503.
        status = std::strtol(request.target.c_str() + query + 8, nullptr, 10);
    }
    test::ServerReply reply;
    reply.status = status;
    reply.headers = {{"ETag", "\"" + request.bodySha256.substr(0, 16) + "\""}};
    waitWhileHeld();
    return reply;
}

}  // namespace quillora::e2e
