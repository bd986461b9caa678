// Uploads and refreshes over the real session when the peer misbehaves, when
// many run at once among session changes, and when the controller goes while
// they are under way.
#include <future>
#include <map>

#include "FaultPanel.h"
#include "WorkflowExtension/session/FormEncoding.h"
#include "support/Patience.h"

namespace quillora::test {
namespace {

const std::string kRefreshToken = "rt-inflight-1a/2";
const std::string kSecondToken = "rt-inflight-second";
const std::string kRotated = "rt-inflight-rotated";
const std::vector<std::string> kSecrets = {kRefreshToken, kSecondToken, kRotated};

std::string shown(const std::vector<std::string>& scripts) {
    std::string all;
    for (const auto& script : scripts) all += redacted(script.substr(0, 300), kSecrets) + "\n";
    return all;
}

class UploadFaults : public FaultOverHttpsTest {};

TEST_F(UploadFaults, a_peer_that_stops_reading_ends_in_failure_once_nothing_moves) {
    static constexpr std::uint64_t kReadBeforeStopping = 256 * 1024;
    auto stallingServer = [this] {
        return serve([](const auto&) { return answer(200); },
                     {.keepBodies = false, .stopReadingRequestBody = [](const auto&) {
                          return std::optional<std::uint64_t>(kReadBeforeStopping);
                      }});
    };
    // Far more than the socket buffers between the two ends can hold.
    const std::string bytes = randomBytes(32 << 20);

    // With the production time-out the upload is still waiting after a few
    // seconds: the peer is slow, not gone, as far as anyone can tell yet.
    {
        auto server = stallingServer();
        auto app = faultPanel({resolveEntry(kUploadsHost, server->port())});
        app->post(uploadMessage("waiting", urlOf(kUploadsHost, server->port(), "/o"), bytes));
        ASSERT_TRUE(server->waitForRequests(1, kAnswerLimit));
        EXPECT_TRUE(app->waitForScripts(1, 4s).empty()) << shown(app->web().scripts);
        EXPECT_EQ(app->capping->askedTimeouts(), std::vector<std::chrono::seconds>{180s});
        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].stalled);
        EXPECT_EQ(requests[0].bodyLength, kReadBeforeStopping);
        // Ends the upload with the connection, so the panel need not wait 180 s.
        server.reset();
    }

    // The same stall with the time-out cut to 2 s ends in one failure.
    auto server = stallingServer();
    auto app = faultPanel({resolveEntry(kUploadsHost, server->port())}, 2s);
    app->post(uploadMessage("stalled", urlOf(kUploadsHost, server->port(), "/o"), bytes));
    const auto& scripts = app->waitForScripts(1, ::quillora::test::kPatience);
    EXPECT_EQ(scripts, std::vector<std::string>{Controller::uploadAckScript("stalled", false, 0)});
    ASSERT_TRUE(app->session->waitForCompletions(1, kAnswerLimit));
    EXPECT_EQ(app->platform.queue->drain(), 0u);
    EXPECT_EQ(app->web().scripts.size(), 1u);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].stalled);
}

TEST_F(UploadFaults, fifty_uploads_among_refreshes_a_sign_out_and_a_save_are_each_answered_once) {
    constexpr int kUploads = 50;
    auto uploads = serve(
        [](const ReceivedRequest& request) {
            std::this_thread::sleep_for(20ms);
            return answer(200 + std::stol(request.target.substr(3)));
        },
        {.keepBodies = false, .hashBodies = true});
    auto tokens = serve([](const auto&) {
        // Slow enough that every refresh is still under way when the messages
        // after it are handled.
        std::this_thread::sleep_for(300ms);
        return answer(200, R"({"access_token":"at-new","expires_in":60,"refresh_token":")" +
                               kRotated + "\"}");
    });
    auto app = faultPanel(
        {resolveEntry(kUploadsHost, uploads->port()), resolveEntry(kAuthHost, tokens->port())});
    const std::string endpoint = urlOf(kAuthHost, tokens->port(), "/token");
    app->platform.store->item = sessionRecord(kRefreshToken, endpoint);
    app->platform.clock->now = 1'700'000'000.0;

    const json nullResult = "null";
    const json refreshed = json{{"accessToken", "at-new"}, {"expiresAt", 1'700'000'060'000}}.dump();
    std::map<std::string, json> expectedAuth;  // id -> [ok, third]
    std::map<std::string, std::string> expectedUpload;
    std::map<int, std::string> hashes;
    for (int i = 0; i < kUploads; ++i) {
        const std::string bytes = randomBytes(64 * 1024 + static_cast<std::size_t>(i));
        hashes[i] = sha256Hex(bytes);
        const std::string id = "u-" + std::to_string(i);
        app->post(uploadMessage(id, urlOf(kUploadsHost, uploads->port(), "/o/" + std::to_string(i)),
                                bytes));
        expectedUpload[id] = Controller::uploadAckScript(id, true, 200 + i);

        if (i == 9 || i == 19) {
            // Sent before the sign-out, answered after it: nothing may be stored.
            const std::string refreshId = "r-before-" + std::to_string(i);
            app->post({{"type", "auth-refresh"}, {"ackId", refreshId}});
            expectedAuth[refreshId] = json::array({true, nullResult});
        } else if (i == 24) {
            app->post({{"type", "auth-sign-out"}, {"ackId", "out"}});
            expectedAuth["out"] = json::array({true, ""});
        } else if (i == 27) {
            app->post({{"type", "auth-refresh"}, {"ackId", "r-signed-out"}});
            expectedAuth["r-signed-out"] = json::array({true, nullResult});
        } else if (i == 29) {
            app->post({{"type", "auth-save"},
                       {"ackId", "save"},
                       {"refreshToken", kSecondToken},
                       {"tokenEndpoint", endpoint},
                       {"clientId", "second"}});
            expectedAuth["save"] = json::array({true, ""});
        } else if (i == 34 || i == 44) {
            const std::string refreshId = "r-after-" + std::to_string(i);
            app->post({{"type", "auth-refresh"}, {"ackId", refreshId}});
            expectedAuth[refreshId] = json::array({true, refreshed});
        }
    }
    const std::size_t expected = expectedUpload.size() + expectedAuth.size();
    ASSERT_TRUE(
        app->session->waitForCompletions(app->session->started(), ::quillora::test::kPatience));
    const auto& scripts = app->waitForScripts(expected);
    app->platform.queue->drain();  // nothing more may come

    std::map<std::string, int> seen;
    for (const auto& script : scripts) {
        if (auto upload = uploadAckOf(script)) {
            ++seen[upload->id];
            EXPECT_EQ(script, expectedUpload[upload->id]);
        } else if (auto arguments = authAckArguments(script)) {
            const std::string id = (*arguments)[0];
            ++seen[id];
            EXPECT_EQ(json::array({(*arguments)[1], (*arguments)[2]}), expectedAuth[id])
                << id << ": " << redacted(script, kSecrets);
        } else {
            ADD_FAILURE() << "unexpected script: " << redacted(script.substr(0, 300), kSecrets);
        }
    }
    EXPECT_EQ(scripts.size(), expected) << shown(scripts);
    for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
    for (const auto& [id, script] : expectedUpload) EXPECT_EQ(seen.count(id), 1u) << id;
    for (const auto& [id, answer] : expectedAuth) EXPECT_EQ(seen.count(id), 1u) << id;

    // The session saved after the sign-out, with the token it was rotated to.
    EXPECT_TRUE(json::parse(app->platform.store->item.value_or("null"), nullptr, false) ==
                json::parse(sessionRecord(kRotated, endpoint, "second")))
        << redacted(app->platform.store->item.value_or("(nothing)"), kSecrets);

    // Each refresh sent the token stored when it was sent; the one after the
    // sign-out sent nothing.
    const auto grants = tokens->requests();
    ASSERT_EQ(grants.size(), 4u);
    int first = 0, second = 0;
    for (const auto& grant : grants) {
        if (grant.body.ends_with("refresh_token=" + formEncode(kRefreshToken))) ++first;
        if (grant.body.ends_with("refresh_token=" + formEncode(kSecondToken))) ++second;
    }
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);

    const auto received = uploads->requests();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kUploads));
    for (const auto& request : received) {
        EXPECT_EQ(request.bodySha256, hashes[std::stoi(request.target.substr(3))])
            << request.target;
    }
}

class ReleasedController : public FaultOverHttpsTest {};

TEST_F(ReleasedController, requests_under_way_are_neither_answered_nor_stored) {
    for (const bool serversAnswer : {true, false}) {
        SCOPED_TRACE(serversAnswer ? "the servers answer after the release"
                                   : "the servers hang up after the release");
        // Holds every answer until the controller is gone; true: answer, false: hang up.
        std::promise<bool> released;
        auto gate = released.get_future().share();
        const auto hangUp = [] {
            ServerReply reply;
            reply.action = ServerReply::Action::closeWithoutAnswer;
            return reply;
        };
        auto uploads =
            serve([gate, hangUp](const auto&) { return gate.get() ? answer(201) : hangUp(); },
                  {.keepBodies = false});
        std::atomic<int> grants = 0;
        auto tokens = serve([gate, hangUp, &grants](const auto&) {
            if (!gate.get()) return hangUp();
            // Alternately a rotation and a refusal: either would change the store.
            if (grants++ % 2 == 0) {
                return answer(200,
                              R"({"access_token":"at-late","expires_in":60,"refresh_token":")" +
                                  kRotated + "\"}");
            }
            return answer(400, R"({"error":"invalid_grant"})");
        });
        auto app = faultPanel(
            {resolveEntry(kUploadsHost, uploads->port()), resolveEntry(kAuthHost, tokens->port())});
        const std::string stored =
            sessionRecord(kRefreshToken, urlOf(kAuthHost, tokens->port(), "/token"));
        app->platform.store->item = stored;

        constexpr int kEach = 8;
        for (int i = 0; i < kEach; ++i) {
            app->post(uploadMessage("u-" + std::to_string(i),
                                    urlOf(kUploadsHost, uploads->port(), "/o/" + std::to_string(i)),
                                    randomBytes(512 * 1024)));
            app->post({{"type", "auth-refresh"}, {"ackId", "r-" + std::to_string(i)}});
        }
        // Every request is at its server, waiting, before the controller goes.
        // A refresh sends its grant once the keyring's answer is back on the
        // main thread.
        const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
        while (!tokens->waitForRequests(kEach, std::chrono::milliseconds(20)) &&
               std::chrono::steady_clock::now() < deadline) {
            app->platform.queue->drain();
        }
        ASSERT_TRUE(uploads->waitForRequests(kEach, kAnswerLimit));
        ASSERT_TRUE(tokens->waitForRequests(kEach, kAnswerLimit));
        EXPECT_EQ(app->platform.queue->drain(), 0u);
        EXPECT_TRUE(app->web().scripts.empty());

        std::weak_ptr<Controller> weak = app->controller;
        app->controller.reset();
        EXPECT_TRUE(weak.expired());

        released.set_value(serversAnswer);
        ASSERT_TRUE(app->session->waitForCompletions(2 * kEach, kAnswerLimit));
        EXPECT_EQ(app->platform.queue->drain(), 0u);
        EXPECT_TRUE(app->platform.store->item == stored);
        EXPECT_EQ(app->platform.store->adds, 0);
        EXPECT_EQ(app->platform.store->deletes, 0);
    }
}

}  // namespace
}  // namespace quillora::test
