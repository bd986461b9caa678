// Signed uploads from the page's "upload-put" message to the storage server and
// back to the page's acknowledgement, over real TLS.

#include <algorithm>
#include <atomic>
#include <future>

#include "PanelOverHttps.h"

namespace quillora::test {
namespace {

using nlohmann::json;
using Controller = WorkflowExtensionViewController;

// Each test starts a TLS server whose handler picks the answers, gives the panel a resolve entry
// for every host it will name, posts upload messages as the page would, and compares the scripts
// sent back with Controller::uploadAckScript. What the server recorded is then checked from the
// other side, by length and SHA-256 where the bytes matter. Uploads posted together may finish in
// any order, so sorted() brings both lists into one order before they are compared. It keeps
// duplicates, so an upload acknowledged twice still shows as a difference.
std::vector<std::string> sorted(std::vector<std::string> scripts) {
    std::sort(scripts.begin(), scripts.end());
    return scripts;
}

class PanelUploadOverHttps : public PanelOverHttpsTest {};

TEST_F(PanelUploadOverHttps, the_server_receives_exactly_the_bytes_and_the_content_type) {
    const struct {
        const char* what;
        std::size_t size;
        std::string contentType;
    } cases[] = {
        // Not a multiple of three: the Base64 text ends in padding.
        {"several MiB of random bytes", 5 * 1024 * 1024 + 1, "video/mp4"},
        {"an empty content type", 1000, ""},
        {"an empty body", 0, "application/octet-stream"},
    };
    auto server = serve([](const auto&) { return answer(201, "<ok/>"); },
                        {.keepBodies = false, .hashBodies = true});
    auto app = panel({resolveEntry(kStorageHost, server->port())});
    // One upload at a time: waiting for i + 1 scripts before the next post is what lets scripts[i]
    // and requests[i] stand for case i. Both lists grow over the whole loop, and their sizes are
    // asserted before they are indexed.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string bytes = randomBytes(c.size);
        // The query holds an escaped slash, and the whole target is compared below. A client that
        // decoded %2F, or escaped its percent sign again, would fail here, as it would break a
        // signature made over the URL.
        const std::string target = "/bucket/clip-" + std::to_string(i) + "?X-Goog-Signature=ab%2Fc";
        app->post(uploadMessage("u-" + std::to_string(i),
                                urlOf(kStorageHost, server->port(), target), c.contentType, bytes));
        const auto& scripts = app->waitForScripts(i + 1);
        ASSERT_EQ(scripts.size(), i + 1);
        EXPECT_EQ(scripts[i], Controller::uploadAckScript("u-" + std::to_string(i), true, 201));

        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), i + 1);
        const auto& received = requests[i];
        EXPECT_EQ(received.method, "PUT");
        EXPECT_EQ(received.target, target);
        // Every header, in order: the client's usual User-Agent and Accept, the
        // content type as given, and no Expect.
        EXPECT_EQ(received.headers,
                  (HeaderList{{"Host", kStorageHost + ":" + std::to_string(server->port())},
                              {"User-Agent", CurlHttpSession::userAgent()},
                              {"Accept", "*/*"},
                              {"Content-Type", c.contentType},
                              {"Content-Length", std::to_string(c.size)}}));
        EXPECT_EQ(received.bodyLength, c.size);
        EXPECT_EQ(received.bodySha256, sha256Hex(bytes));
    }
}

TEST_F(PanelUploadOverHttps,
       the_status_decides_the_acknowledgement_and_redirects_are_not_followed) {
    // This server would answer 201, so a client that followed the redirect would report success
    // for the 307 case instead of a failure with status 307.
    auto elsewhere = serve([](const auto&) { return answer(201); });
    const std::string location = urlOf(kElsewhereHost, elsewhere->port(), "/bucket/clip");
    auto server = serve([&](const ReceivedRequest& request) {
        // The path tells the handler what to answer: "/status/307" without its first eight
        // characters leaves 307.
        const long status = std::stol(request.target.substr(std::string("/status/").size()));
        if (status == 307) return answer(307, "", {{"Location", location}});
        // Neither a 304 nor a 1xx may carry a body.
        return answer(status, status == 304 || status < 200 ? "" : "<Error/>");
    });
    auto app = panel({resolveEntry(kUploadsHost, server->port()),
                      resolveEntry(kElsewhereHost, elsewhere->port())});
    // 201 and 299 show that success is not tied to one 2xx code. 304 and 307 show that a 3xx
    // counts as a final failure and is reported with its own number.
    const std::pair<long, bool> statuses[] = {{201, true},  {299, true},  {304, false},
                                              {307, false}, {403, false}, {500, false}};
    std::vector<std::string> expected;
    for (const auto& [status, ok] : statuses) {
        const std::string id = "u-" + std::to_string(status);
        app->post(uploadMessage(
            id, urlOf(kUploadsHost, server->port(), "/status/" + std::to_string(status)),
            "video/mp4", "frame bytes"));
        expected.push_back(Controller::uploadAckScript(id, ok, status));
    }
    // Acknowledgements come in the order the answers do.
    EXPECT_EQ(sorted(app->waitForScripts(expected.size())), sorted(expected));
    // Counting connections rather than requests also catches a client that connects to the
    // redirect's target but sends nothing.
    EXPECT_EQ(elsewhere->connectionsAccepted(), 0u);
}

// A status from 100 to 199 is an interim answer in HTTP/1.1, never a final one:
// the client reads on, and the final status decides the acknowledgement.
TEST_F(PanelUploadOverHttps, interim_statuses_are_skipped_for_the_final_one) {
    auto server = serve([](const ReceivedRequest& request) {
        // Both uploads get 100 and 199 before their real answer. A client that took 199 as final
        // would acknowledge 199 in place of 201 or 403.
        ServerReply reply = answer(request.target == "/denied" ? 403 : 201);
        reply.interimStatuses = {100, 199};
        return reply;
    });
    auto app = panel({resolveEntry(kUploadsHost, server->port())});
    app->post(
        uploadMessage("u-a", urlOf(kUploadsHost, server->port(), "/stored"), "video/mp4", "x"));
    app->post(
        uploadMessage("u-b", urlOf(kUploadsHost, server->port(), "/denied"), "video/mp4", "x"));
    EXPECT_EQ(sorted(app->waitForScripts(2)),
              sorted({Controller::uploadAckScript("u-a", true, 201),
                      Controller::uploadAckScript("u-b", false, 403)}));
}

TEST_F(PanelUploadOverHttps, transport_failures_are_acknowledged_with_status_zero) {
    // The cut comes after 1 MiB of an 8 MiB body, so 7 MiB are still unsent when the connection
    // goes and no HTTP status has been received. That is why the acknowledgement carries 0.
    const std::size_t size = 8 * 1024 * 1024;
    const std::uint64_t cutAt = 1024 * 1024;
    struct Case {
        const char* what;
        bool trusted;
        bool cut;
    };
    const Case cases[] = {
        {"connection reset inside the request body", true, true},
        {"certificate the client must refuse", false, false},
    };
    const std::string bytes = randomBytes(size);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions options{.keepBodies = false};
        if (c.cut) options.cutRequestBody = [cutAt](const auto&) { return cutAt; };
        // The handler would answer 201, so an upload that got through despite the fault would be
        // acknowledged as a success and fail the test. The self-signed certificate is made for the
        // right host, which leaves its missing trust, not a wrong name, as the reason to refuse
        // it.
        auto server = serve([](const auto&) { return answer(201); }, std::move(options),
                            c.trusted ? trustedCredential() : selfSignedCredential({kUploadsHost}));
        auto app = panel({resolveEntry(kUploadsHost, server->port())});
        app->post(
            uploadMessage("u-fail", urlOf(kUploadsHost, server->port(), "/o"), "video/mp4", bytes));
        EXPECT_EQ(app->waitForScripts(1),
                  std::vector<std::string>{Controller::uploadAckScript("u-fail", false, 0)});

        const auto requests = server->requests();
        // A cut upload leaves exactly one request, which also shows that the client did not try
        // again. A refused certificate ends the handshake before any request is sent, so the
        // server has none to record.
        if (c.cut) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_TRUE(requests[0].cut);
            EXPECT_EQ(requests[0].bodyLength, cutAt);
        } else {
            EXPECT_TRUE(requests.empty());
        }
    }
}

TEST_F(PanelUploadOverHttps, many_uploads_at_once_are_each_acknowledged_once_with_their_own_id) {
    constexpr std::size_t count = 32;
    auto server = serve(
        [](const ReceivedRequest& request) {
            // Long enough that the uploads overlap; each answer names its upload.
            std::this_thread::sleep_for(20ms);
            // "/o/7" without its first three characters is 7, answered with 207. With 32 uploads
            // the highest status is 231, so every answer is still a success and each id has a
            // status of its own.
            return answer(200 + std::stol(request.target.substr(3)));
        },
        {.keepBodies = false, .hashBodies = true});
    auto app = panel({resolveEntry(kUploadsHost, server->port())});
    std::vector<std::string> hashes;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
        // Each body has its own length and random content, so bytes mixed up between two uploads
        // change a hash.
        const std::string bytes = randomBytes(32 * 1024 + i);
        hashes.push_back(sha256Hex(bytes));
        const std::string id = "batch-" + std::to_string(i);
        app->post(uploadMessage(id, urlOf(kUploadsHost, server->port(), "/o/" + std::to_string(i)),
                                "image/png", bytes));
        expected.push_back(Controller::uploadAckScript(id, true, 200 + static_cast<long>(i)));
    }
    ASSERT_TRUE(app->session->waitForCompletions(count, kAnswerLimit));
    // Every completion has returned: nothing can be queued after this drain.
    EXPECT_EQ(sorted(app->waitForScripts(count)), sorted(expected));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), count);
    // Requests are recorded in no promised order, so the index comes from the target and not from
    // the position. It is checked against count before it is used on hashes.
    for (const auto& received : requests) {
        const auto index = std::stoul(received.target.substr(3));
        ASSERT_LT(index, count);
        EXPECT_EQ(received.bodySha256, hashes[index]) << received.target;
    }
}

TEST_F(PanelUploadOverHttps, a_released_controller_is_not_answered_and_its_upload_still_ends) {
    std::promise<void> released;
    auto answerAfterRelease = released.get_future().share();
    // Written by the handler while the test's own thread goes on, hence atomic. It stays false if
    // the wait runs out, which would mean that the answer did not wait for the release.
    std::atomic<bool> answeredAfterRelease = false;
    auto server = serve(
        [&](const auto&) {
            // The upload is still under way, at the server, when the controller goes.
            answeredAfterRelease =
                answerAfterRelease.wait_for(kAnswerLimit) == std::future_status::ready;
            return answer(201);
        },
        {.keepBodies = false, .hashBodies = true});
    auto app = panel({resolveEntry(kUploadsHost, server->port())});
    const std::string bytes = randomBytes(3 * 1024 * 1024);

    app->post(
        uploadMessage("u-gone", urlOf(kUploadsHost, server->port(), "/o"), "video/mp4", bytes));
    // A weak pointer adds no owner, so once the test's own reference is reset it expires only if
    // nothing else, such as a pending callback, holds the controller.
    std::weak_ptr<Controller> weak = app->controller;
    app->controller.reset();
    EXPECT_TRUE(weak.expired());  // the upload under way does not keep it
    // Only now may the server answer, so the completion cannot run before the controller is gone.
    released.set_value();

    // The completion has to be over before the queue is drained; an earlier drain could find the
    // queue empty and miss an acknowledgement added later.
    ASSERT_TRUE(app->session->waitForCompletions(1, kAnswerLimit));
    EXPECT_TRUE(answeredAfterRelease);
    EXPECT_EQ(app->platform.queue->drain(), 0u);  // no acknowledgement was queued
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The full hash shows that releasing the controller did not cut the upload short.
    EXPECT_EQ(requests[0].bodySha256, sha256Hex(bytes));
}

}  // namespace
}  // namespace quillora::test
