/*
 * Trades the stored refresh token for a new access token and answers the page. The stored text is
 * read first, then its token is posted as a form to the record's own endpoint, and the answer
 * comes back through the main queue as a separate task that saves the renewed record before
 * replying. A generation number taken at sending shows whether the session changed meanwhile; if
 * it did, the answer neither writes nor deletes. Having no session is a successful reply of
 * "null", while transport, server and storage failures are unsuccessful replies.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>

#include "WorkflowExtension/bridge/AckId.h"
#include "WorkflowExtension/session/AuthSession.h"
#include "WorkflowExtension/session/FormEncoding.h"
#include "WorkflowExtension/session/SecretJson.h"
#include "WorkflowExtension/session/SessionRecord.h"
#include "quillora/platform/Sizes.h"

namespace quillora {
namespace {

constexpr std::chrono::seconds kRefreshProgressTimeout{30};
// A token answer is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kTokenAnswerLimit = kMebibyte;

bool passesUnencoded(UChar32 c) {
    if (c == '-' || c == '.' || c == '_' || c == '~') return true;
    const auto mask = U_GET_GC_MASK(c);
    // The mask has the single bit of the character's general category, so one test covers three
    // groups: "é" is a letter and passes, a space is not and becomes "%20".
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Milliseconds as a signed 64-bit value, cut toward zero and held at the range's ends.
std::int64_t toMilliseconds(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
    // 2^63 itself does not fit the type, hence >= here; casting an out-of-range double would be
    // undefined.
    if (ms >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Addition overflows only when both operands have the same sign, so the sign of b alone
        // tells which end was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

template <typename Text>
void appendEncoded(Text& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Unsigned bytes keep the shift below within 0 to 15; a plain char may be negative.
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    const auto length = static_cast<int32_t>(value.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        // Moves i past one whole character and sets c negative for an ill-formed sequence, whose
        // bytes are then percent-encoded as they are.
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && passesUnencoded(c)) {
            out +=
                value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
            continue;
        }
        // The euro sign, bytes E2 82 AC, is a symbol and becomes "%E2%82%AC".
        for (int32_t b = start; b < i; ++b) {
            out += '%';
            out += kHex[bytes[b] >> 4];
            out += kHex[bytes[b] & 0x0F];
        }
    }
}

}  // namespace

std::string formEncode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    appendEncoded(out, value);
    return out;
}

void appendFormEncoded(SecretText& out, std::string_view value) { appendEncoded(out, value); }

SecretText refreshTokenGrantBody(std::string_view clientId, std::string_view refreshToken) {
    SecretText body;
    // Room for the longest encoding up front, so the text never moves while it grows.
    body.reserve(64 + 3 * (clientId.size() + refreshToken.size()));
    // The fixed pieces take 10 + 40 = 50 of the 64 extra bytes, and an input byte grows to three
    // at most, so the reserved room suffices.
    body += "client_id=";
    appendFormEncoded(body, clientId);
    body += "&grant_type=refresh_token&refresh_token=";
    appendFormEncoded(body, refreshToken);
    return body;
}

// What a refresh remembers from the moment its request was sent.
struct AuthSession::PendingRefresh {
    ReplyTo to;
    // The value of authGeneration_ at sending; a different value on return means the answer
    // belongs to an older session.
    std::int64_t generation;
    // Kept whole because the answer may bring no new refresh token, and the endpoint and client id
    // are carried over from here.
    SessionRecord sent;
};

AuthSession::Step AuthSession::handleRefresh(const nlohmann::json& body, DocumentToken document) {
    return withKeychain([](CredentialStore& store) { return store.keychainGet(); },
                        [to = ReplyTo{ackIdOf(body), document}](AuthSession& self,
                                                                const Result<SecretText>& stored) {
                            self.continueRefresh(to, stored);
                        });
}

AuthSession::Step AuthSession::continueRefresh(const ReplyTo& to,
                                               const Result<SecretText>& stored) {
    // No usable session, whatever the reason: the page has none.
    if (!stored) return reply(to, true, "null");
    auto record = SessionRecord::parse(stored->view());
    // The endpoint comes from stored data and decides where the refresh token is sent, so it is
    // checked before a request is built.
    if (!record || !isAllowedTokenEndpoint(record->tokenEndpoint, settings_)) {
        return reply(to, true, "null");
    }

    HttpRequest request;
    request.method = "POST";
    request.url = record->tokenEndpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = std::make_shared<StringBody>(
        refreshTokenGrantBody(record->clientId, record->refreshToken.view()));
    request.progressTimeout = kRefreshProgressTimeout;
    request.responseBodyLimit = kTokenAnswerLimit;

    // The record is moved only now, after the URL and form body were built from it.
    auto pending = std::make_shared<const PendingRefresh>(
        PendingRefresh{to, authGeneration_, std::move(*record)});
    httpSession_->start(
        std::move(request), [weak = weak_from_this(), pending](HttpOutcome outcome) {
            // On the session's thread: touch nothing but the weak reference and the
            // queue, and post nothing once the session went.
            auto self = weak.lock();
            if (!self) return;
            // The answer holds the session until it was handled: a rotated
            // token is kept even when the panel closes meanwhile.
            auto queue = self->mainQueue_;
            // Copied out first, since self is moved into the posted task.
            queue->post([self = std::move(self), pending, outcome = std::move(outcome)] {
                // The session owns its tasks, so it outlives them.
                self->enqueue([session = self.get(), pending, outcome] {
                    return session->handleRefreshAnswer(*pending, outcome);
                });
            });
        });
    // The request is in flight; its answer comes back as a task of its own.
    return Step::done;
}

AuthSession::Step AuthSession::handleRefreshAnswer(const PendingRefresh& pending,
                                                   const HttpOutcome& outcome) {
    const ReplyTo& to = pending.to;
    // Nothing was learned about the token, so the stored session stays for another try.
    if (!outcome) {
        return reply(to, false, "Token refresh transport error");
    }
    const long status = outcome->statusCode;
    // Stays empty for a truncated or non-object answer, so the lookups below find nothing and the
    // reply is the HTTP failure text.
    SecretJson answer = SecretJson::object();
    if (!outcome->bodyTruncated) {
        auto parsed = SecretJson::parse(outcome->body, nullptr, false);
        if (parsed.is_object()) answer = std::move(parsed);
    }

    auto error = answer.find("error");
    // Tested before the status, so this error ends the session whatever code it came with.
    if (error != answer.end() && error->is_string() && *error == "invalid_grant") {
        // The refused token is no longer the stored one; deleting now would remove the newer
        // session.
        if (authGeneration_ != pending.generation) return reply(to, true, "null");
        // The reply waits for the delete but ignores its result: the page is told it has no
        // session either way.
        return withKeychain(
            [](CredentialStore& store) { return store.keychainDelete(); },
            [to](AuthSession& self, const Result<void>&) { self.answer_(to, true, "null"); });
    }

    auto accessToken = answer.find("access_token");
    auto expiresIn = answer.find("expires_in");
    // Type checks stand before the typed reads, which would throw otherwise. An "expires_in" of 0,
    // or the string "3600", makes the answer unusable.
    const bool usable =
        status >= 200 && status <= 299 && accessToken != answer.end() && accessToken->is_string() &&
        !accessToken->get_ref<const WipingString&>().empty() && expiresIn != answer.end() &&
        expiresIn->is_number() && expiresIn->get<double>() > 0;
    if (!usable) {
        return reply(to, false, "Token refresh failed (HTTP " + std::to_string(status) + ")");
    }

    // A save or sign-out came in between: this answer must not write anything.
    if (authGeneration_ != pending.generation) return reply(to, true, "null");

    auto rotated = answer.find("refresh_token");
    // Without a string "refresh_token" in the answer, the token that was sent stays in use.
    const SessionRecord renewed{rotated != answer.end() && rotated->is_string()
                                    ? SecretText(viewOf(rotated->get_ref<const WipingString&>()))
                                    : pending.sent.refreshToken,
                                pending.sent.tokenEndpoint, pending.sent.clientId};
    // Serialized before the store is touched, so a record that cannot be written leaves the old
    // item in place.
    auto text = renewed.serialize();
    if (!text) return reply(to, false, "Could not persist refreshed session");

    // At 1000.5 s with a lifetime of 3600 the result is 1000500 + 3600000 = 4600500 ms. The sum is
    // held at the type's limit for huge lifetimes.
    const std::int64_t expiresAt = saturatingAdd(toMilliseconds(clock_->secondsSince1970()),
                                                 toMilliseconds(expiresIn->get<double>()));
    SecretText result;
    try {
        const SecretJson json = {{"accessToken", *accessToken}, {"expiresAt", expiresAt}};
        result = SecretText(viewOf(json.dump()));
    } catch (const SecretJson::exception&) {
        // Empty text only marks the failure. The save below still runs, so a rotated refresh token
        // is not lost along with the reply.
        result = SecretText();
    }
    // The access token is handed out only after the renewed record was stored; a failed save
    // withholds it and is reported ahead of an encoding failure.
    return withKeychain(
        [text = std::move(*text)](CredentialStore& store) {
            return store.keychainSet(text.view());
        },
        [to, result = std::move(result)](AuthSession& self, const Result<void>& stored) {
            if (!stored) return self.answer_(to, false, "Could not persist refreshed session");
            if (result.empty()) return self.answer_(to, false, "Could not encode refresh result");
            self.answer_(to, true, result.view());
        });
}

}  // namespace quillora
