#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>

#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "WorkflowExtension/bridge/AckId.h"
#include "WorkflowExtension/session/FormEncoding.h"
#include "WorkflowExtension/session/KeychainTask.h"
#include "WorkflowExtension/session/SessionRecord.h"

namespace quillora {
namespace {

constexpr std::chrono::seconds kRefreshProgressTimeout{30};
// A token answer is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kTokenAnswerLimit = 1 << 20;

bool passesUnencoded(UChar32 c) {
    if (c == '-' || c == '.' || c == '_' || c == '~') return true;
    const auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Milliseconds as a signed 64-bit value, cut toward zero and held at the range's ends.
std::int64_t toMilliseconds(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
    if (ms >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace

std::string formEncode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    const auto length = static_cast<int32_t>(value.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && passesUnencoded(c)) {
            out.append(
                value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            continue;
        }
        for (int32_t b = start; b < i; ++b) {
            out += '%';
            out += kHex[bytes[b] >> 4];
            out += kHex[bytes[b] & 0x0F];
        }
    }
    return out;
}

std::string refreshTokenGrantBody(std::string_view clientId, std::string_view refreshToken) {
    return "client_id=" + formEncode(clientId) +
           "&grant_type=refresh_token&refresh_token=" + formEncode(refreshToken);
}

// What a refresh remembers from the moment its request was sent.
struct WorkflowExtensionViewController::PendingRefresh {
    ReplyTo to;
    std::int64_t generation;
    SessionRecord sent;
};

WorkflowExtensionViewController::AuthStep WorkflowExtensionViewController::handleAuthRefresh(
    const Body& body, DocumentToken document) {
    return withKeychain(
        [](CredentialStore& store) { return store.keychainGet(); },
        [to = ReplyTo{ackIdOf(body), document}](WorkflowExtensionViewController& self,
                                                std::optional<std::string> stored) {
            self.continueAuthRefresh(to, stored);
        });
}

WorkflowExtensionViewController::AuthStep WorkflowExtensionViewController::continueAuthRefresh(
    const ReplyTo& to, const std::optional<std::string>& stored) {
    if (!stored) return answerAuth(to, true, "null");
    auto record = SessionRecord::parse(*stored);
    if (!record || !isAllowedTokenEndpoint(record->tokenEndpoint, settings_)) {
        return answerAuth(to, true, "null");
    }

    HttpRequest request;
    request.method = "POST";
    request.url = record->tokenEndpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body =
        std::make_shared<StringBody>(refreshTokenGrantBody(record->clientId, record->refreshToken));
    request.progressTimeout = kRefreshProgressTimeout;
    request.responseBodyLimit = kTokenAnswerLimit;

    auto pending = std::make_shared<const PendingRefresh>(
        PendingRefresh{to, authGeneration_, std::move(*record)});
    services_.httpSession->start(
        std::move(request), [weak = weak_from_this(), pending](HttpOutcome outcome) {
            // On the session's thread: touch nothing but the weak reference and the queue.
            auto self = weak.lock();
            if (!self) return;
            auto queue = self->services_.mainQueue;
            queue->post([self = std::move(self), pending, outcome = std::move(outcome)] {
                // The controller owns its tasks, so `this` outlives them.
                self->enqueueAuthTask([controller = self.get(), pending, outcome] {
                    return controller->handleRefreshAnswer(*pending, outcome);
                });
            });
        });
    // The request is in flight; its answer comes back as a task of its own.
    return AuthStep::done;
}

WorkflowExtensionViewController::AuthStep WorkflowExtensionViewController::handleRefreshAnswer(
    const PendingRefresh& pending, const HttpOutcome& outcome) {
    const ReplyTo& to = pending.to;
    if (outcome.transportError || !outcome.response) {
        return answerAuth(to, false, "Token refresh transport error");
    }
    const long status = outcome.response->statusCode;
    nlohmann::json answer = nlohmann::json::object();
    if (!outcome.response->bodyTruncated) {
        auto parsed = nlohmann::json::parse(outcome.response->body, nullptr, false);
        if (parsed.is_object()) answer = std::move(parsed);
    }

    auto error = answer.find("error");
    if (error != answer.end() && error->is_string() && *error == "invalid_grant") {
        if (authGeneration_ != pending.generation) return answerAuth(to, true, "null");
        return withKeychain(
            [](CredentialStore& store) {
                store.keychainDelete();
                return true;
            },
            [to](WorkflowExtensionViewController& self, bool) { self.ackAuth(to, true, "null"); });
    }

    auto accessToken = answer.find("access_token");
    auto expiresIn = answer.find("expires_in");
    const bool usable =
        status >= 200 && status <= 299 && accessToken != answer.end() && accessToken->is_string() &&
        !accessToken->get_ref<const std::string&>().empty() && expiresIn != answer.end() &&
        expiresIn->is_number() && expiresIn->get<double>() > 0;
    if (!usable) {
        return answerAuth(to, false, "Token refresh failed (HTTP " + std::to_string(status) + ")");
    }

    // A save or sign-out came in between: this answer must not write anything.
    if (authGeneration_ != pending.generation) return answerAuth(to, true, "null");

    auto rotated = answer.find("refresh_token");
    const SessionRecord renewed{rotated != answer.end() && rotated->is_string()
                                    ? rotated->get<std::string>()
                                    : pending.sent.refreshToken,
                                pending.sent.tokenEndpoint, pending.sent.clientId};
    auto text = renewed.serialize();
    if (!text) return answerAuth(to, false, "Could not persist refreshed session");

    const std::int64_t expiresAt =
        saturatingAdd(toMilliseconds(services_.clock->secondsSince1970()),
                      toMilliseconds(expiresIn->get<double>()));
    std::string result;
    try {
        result = nlohmann::json{{"accessToken", accessToken->get<std::string>()},
                                {"expiresAt", expiresAt}}
                     .dump();
    } catch (const nlohmann::json::exception&) {
        result.clear();
    }
    return withKeychain(
        [text = std::move(*text)](CredentialStore& store) { return store.keychainSet(text); },
        [to, result = std::move(result)](WorkflowExtensionViewController& self, bool stored) {
            if (!stored) return self.ackAuth(to, false, "Could not persist refreshed session");
            if (result.empty()) return self.ackAuth(to, false, "Could not encode refresh result");
            self.ackAuth(to, true, result);
        });
}

}  // namespace quillora
