/*
 * Sends import messages through a whole panel and checks what the user and the page get: the file
 * on disk, the tray, the beeps and the acknowledgement scripts. Import posts texts that came
 * whole, while LargeImport leaves the text in the page, where it is read in slices on the main
 * queue and written on the import queue. Tests that hold the import queue step through that
 * exchange and call settle() to finish it. Many cases send the same content both ways, since the
 * page must not be able to tell them apart.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include "WorkflowExtension/media/ImportFiles.h"
#include "support/Bytes.h"
#include "support/LoadedPanel.h"

namespace quillora::test {
namespace {

using Controller = WorkflowExtensionViewController;
using nlohmann::json;

// Builds the expected script with the controller's own function, so the tests compare id and
// outcome without repeating the script's wording.
std::string importAck(std::string_view id, bool ok) { return Controller::importAckScript(id, ok); }

class Import : public PanelFixture {
  protected:
    // Takes its fields by value, so adding the type changes a copy and a caller can go on reading
    // its own body afterwards.
    void import(json fields) {
        fields["type"] = "import-media";
        post(std::move(fields));
    }
    std::filesystem::path folder() const { return temp.path() / "Downloads" / "Quillora"; }
    // Gives an empty list when the folder does not exist, where directory_iterator would throw.
    // The order is not fixed, so tests compare the whole list only when they expect a single file
    // and otherwise use the count.
    std::vector<std::filesystem::path> filesInFolder() const {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::exists(folder())) {
            for (auto& entry : std::filesystem::directory_iterator(folder()))
                files.push_back(entry.path());
        }
        return files;
    }
};

TEST(SafeMediaName, takes_the_last_component_and_allows_only_plain_names) {
    // Trailing slashes are dropped before the last component is taken, so "a/b//" gives "b", while
    // "x/.." ends in ".." and is refused. The limit of 120 characters applies to that component
    // alone: "dir/" plus 120 characters passes although the whole string is longer. The case with
    // an embedded NUL passes its length, as the literal would otherwise end at the NUL.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"clip.mp4", "clip.mp4"},
        {"../../x.mp4", "x.mp4"},
        {"clip/", "clip"},
        {"a/b//", "b"},
        {".hidden", ".hidden"},
        {"a..b...mp4", "a..b...mp4"},
        {" spaced name ", " spaced name "},
        {"no_extension-1", "no_extension-1"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"///", std::nullopt},
        {"x/..", std::nullopt},
        {"a:b.mp4", std::nullopt},
        {"caf\xC3\xA9.mp4", std::nullopt},
        {"a\\b.mp4", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\tb", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {std::string(120, 'a'), std::string(120, 'a')},
        {std::string(121, 'a'), std::nullopt},
        {"dir/" + std::string(120, 'b'), std::string(120, 'b')},
    };
    for (const auto& [proposed, expected] : cases) {
        SCOPED_TRACE(proposed);
        EXPECT_EQ(Controller::safeMediaName(proposed), expected);
    }
}

TEST_F(Import, writes_the_decoded_file_stages_it_and_shows_the_tray) {
    // The fraction is cut off, not rounded: the file name starts with 1700000123.
    platform.clock->now = 1'700'000'123.9;
    import({{"ackId", "req_1.a"}, {"name", "../my clip.mp4"}, { "base64", "AAEC/w==" }});

    const auto file = folder() / "1700000123-my clip.mp4";
    // The explicit length is needed because the first expected byte is a NUL, which would end a
    // plain C string at once.
    EXPECT_EQ(readFile(file), std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(filesInFolder(), std::vector<std::filesystem::path>{file});
    EXPECT_EQ(controller->mediaTray().fileURL(), file);
    EXPECT_EQ(controller->mediaTray().caption(),
              "\u21A5 Drag 1700000123-my clip.mp4 into your timeline");
    EXPECT_EQ(platform.views->lastTray->stagedFile, file);
    EXPECT_FALSE(controller->mediaTray().isHidden());
    EXPECT_EQ(platform.desktop->beeps, 0);
    // Answered in a later turn of the main loop, as every answer is.
    EXPECT_EQ(scripts(), std::vector<std::string>{importAck("req1a", true)});
}

TEST_F(Import, refused_messages_write_nothing_and_do_not_beep) {
    // The n cases fail on the name: missing, not a string, a forbidden character, or no usable
    // component. The b cases fail on the text: missing, not a string, without its padding, broken
    // by a newline, or carrying a data URL prefix. Base64 is taken strictly, with nothing skipped
    // or repaired.
    const json refused[] = {
        {{"ackId", "n1"}, {"base64", "AA=="}},
        {{"ackId", "n2"}, {"name", 5}, {"base64", "AA=="}},
        {{"ackId", "n3"}, {"name", "a:b.mp4"}, {"base64", "AA=="}},
        {{"ackId", "n4"}, {"name", ".."}, {"base64", "AA=="}},
        {{"ackId", "b1"}, {"name", "a.mp4"}},
        {{"ackId", "b2"}, {"name", "a.mp4"}, {"base64", 12}},
        {{"ackId", "b3"}, {"name", "a.mp4"}, {"base64", "AA"}},
        {{"ackId", "b4"}, {"name", "a.mp4"}, {"base64", "AA\n=="}},
        {{"ackId", "b5"}, {"name", "a.mp4"}, {"base64", "data:video/mp4;base64,AA=="}},
    };
    std::vector<std::string> expected;
    for (const auto& body : refused) {
        import(body);
        // Each refused message still gets exactly one answer, so the page is not left waiting for
        // it.
        expected.push_back(importAck(body["ackId"].get<std::string>(), false));
    }
    EXPECT_EQ(scripts(), expected);
    EXPECT_FALSE(std::filesystem::exists(folder()));
    EXPECT_EQ(platform.desktop->beeps, 0);
    EXPECT_TRUE(controller->mediaTray().isHidden());
}

TEST_F(Import, message_without_id_is_still_imported) {
    import({{"name", "a.mp4"}, { "base64", "" }});
    // A missing ackId does not stop the answer: one script still goes out.
    EXPECT_EQ(scripts(), std::vector<std::string>{importAck("", true)});
    ASSERT_EQ(filesInFolder().size(), 1u);
    EXPECT_EQ(readFile(filesInFolder()[0]), "");
}

// A clip already in an editor's timeline never changes under the user: a
// second import of its name in its second, or anything else holding that name,
// sends the import to the next name, and the tray offers the name written.
TEST_F(Import, an_import_never_replaces_a_file_and_the_tray_shows_the_name_it_got) {
    platform.clock->now = 2000;
    // A folder with content holds the first name for b.mp4, so the third import has to move on to
    // 2000-2-b.mp4.
    std::filesystem::create_directories(folder() / "2000-b.mp4" / "inner");
    import({{"ackId", "1"}, {"name", "a.mp4"}, { "base64", "Zmlyc3Q=" }});
    import({{"ackId", "2"}, {"name", "a.mp4"}, { "base64", "c2Vjb25k" }});
    EXPECT_EQ(controller->mediaTray().caption(), "\u21A5 Drag 2000-2-a.mp4 into your timeline");
    import({{"ackId", "3"}, {"name", "b.mp4"}, { "base64", "dGhpcmQ=" }});
    EXPECT_EQ(scripts(), (std::vector<std::string>{importAck("1", true), importAck("2", true),
                                                   importAck("3", true)}));
    EXPECT_EQ(readFile(folder() / "2000-a.mp4"), "first");
    EXPECT_EQ(readFile(folder() / "2000-2-a.mp4"), "second");
    EXPECT_EQ(readFile(folder() / "2000-2-b.mp4"), "third");
    EXPECT_TRUE(std::filesystem::exists(folder() / "2000-b.mp4" / "inner"));
    EXPECT_EQ(controller->mediaTray().fileURL(), folder() / "2000-2-b.mp4");
    // The two a.mp4 files, the planted folder and 2000-2-b.mp4; a leftover temporary file would
    // make it five.
    EXPECT_EQ(filesInFolder().size(), 4u);
    EXPECT_EQ(platform.desktop->beeps, 0);
}

TEST_F(Import, folder_that_cannot_be_created_beeps_once_and_keeps_the_tray) {
    import({{"ackId", "ok"}, {"name", "first.mp4"}, { "base64", "AA==" }});
    // Remembered now, to show later that the failed import did not touch the tray.
    const auto staged = controller->mediaTray().fileURL();
    // The import folder's place is taken by a file.
    std::filesystem::remove_all(folder());
    std::ofstream(folder()) << "not a folder";

    import({{"ackId", "bad"}, {"name", "second.mp4"}, { "base64", "AA==" }});
    EXPECT_EQ(platform.desktop->beeps, 1);
    EXPECT_EQ(scripts(),
              (std::vector<std::string>{importAck("ok", true), importAck("bad", false)}));
    // The tray keeps its entry even though remove_all above deleted the file it points to: a
    // failed import changes nothing there.
    EXPECT_EQ(controller->mediaTray().fileURL(), staged);
    EXPECT_FALSE(controller->mediaTray().isHidden());
}

// Holds the process's file-size limit low (SIGXFSZ ignored, so writes fail with
// EFBIG instead of killing the process) for the fixture's life.
class FileSizeLimit {
  public:
    // The signal is ignored before the limit drops, and the destructor goes the other way round,
    // so at no moment can a write over the low limit meet the default action of SIGXFSZ, which
    // ends the process. The limit holds for the whole process, so keep the object's scope tight.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        // Only the soft limit is lowered. An unprivileged process may raise it again up to the
        // hard limit, but could not win back a lowered hard limit.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(Import, failed_write_leaves_no_partial_file_and_keeps_the_earlier_one) {
    platform.clock->now = 1000;
    import({{"ackId", "1"}, {"name", "a.mp4"}, { "base64", "Zmlyc3Q=" }});
    const auto file = folder() / "1000-a.mp4";
    ASSERT_EQ(readFile(file), "first");
    {
        // 400 Base64 characters decode to 300 bytes, well over 16. The block ends before the
        // checks, so they run with the old limit restored.
        FileSizeLimit limit(16);
        import({{"ackId", "2"}, {"name", "a.mp4"}, { "base64", std::string(400, 'A') }});
    }
    EXPECT_EQ(platform.desktop->beeps, 1);
    EXPECT_EQ(scripts().back(), importAck("2", false));
    EXPECT_EQ(readFile(file), "first");
    // The second import has the same name in the same second and would have become 1000-2-a.mp4;
    // neither that file nor a temporary one may be left.
    EXPECT_EQ(filesInFolder(), std::vector<std::filesystem::path>{file});
    EXPECT_EQ(controller->mediaTray().fileURL(), file);
}

TEST_F(Import, base_folder_falls_back_to_home_downloads_then_temporary) {
    // Without a download folder from the desktop, the import goes to Downloads under the home
    // folder.
    platform.desktop->downloads.reset();
    import({{"name", "a.mp4"}, { "base64", "AA==" }});
    EXPECT_EQ(controller->mediaTray().fileURL()->parent_path(),
              temp.path() / "Downloads" / "Quillora");

    // With the home folder gone as well, the temporary folder is the last resort. Quillora is
    // added below whichever base was chosen.
    platform.desktop->home.reset();
    platform.desktop->temporary = temp.path() / "tmp";
    import({{"name", "b.mp4"}, { "base64", "AA==" }});
    EXPECT_EQ(controller->mediaTray().fileURL()->parent_path(), temp.path() / "tmp" / "Quillora");
}

}  // namespace
}  // namespace quillora::test

namespace quillora::test {
namespace {

// A text still in the page: read in slices between turns, decoded and written
// on the import queue. The page must see exactly what a text that came whole
// gets.
class LargeImport : public Import {
  protected:
    // Taken from the controller, so the cases below keep hitting the slice edges if the length
    // changes.
    static constexpr std::size_t kSlice = Controller::importSliceLength;

    // Posts with the text left in the page, as the web view hands over a large one.
    std::shared_ptr<TextPageString> importFromPage(const std::string& id, const std::string& name,
                                                   std::shared_ptr<TextPageString> text) {
        // The text travels beside the JSON fields as a page string under "base64", so the message
        // itself carries no Base64 and the controller has to fetch it.
        controller->userContentController(
            {"quillora",
             MessageBody::fromJSON({{"type", "import-media"}, {"ackId", id}, {"name", name}},
                                   {{"base64", text}})});
        // Returned so that a test can watch slicesRead while the import is under way.
        return text;
    }
    void settle() {
        // Alternates the two queues, because work on one can add work to the other: a slice read
        // on the main queue leads to a write, and a finished write lets further slices be read. It
        // stops once the main queue is drained and the import queue has nothing to run.
        do {
            platform.queue->drain();
        } while (platform.imports->runNext());
        platform.queue->drain();
    }
};

// Repeatable noise from a xorshift generator: the same size gives the same bytes, so a test can
// call it again to get the expected content. The start value must not be 0, since xorshift would
// then yield nothing but zeros.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

// Three bytes make four Base64 characters, so kSlice / 4 * 3 bytes fill exactly one slice. The
// 1000 bytes on top of two such blocks add 1336 characters and, being one more than a multiple of
// three, end in two padding signs.
TEST_F(LargeImport, answers_and_files_match_a_text_that_came_whole) {
    // Several slices; padding; a bad character in the first, in a middle and in
    // the last slice; padding closing a middle slice; a length that is no
    // multiple of four; a character pair cut by a slice's end.
    const std::string valid =
        base64Encode(patternBytes(kSlice / 4 * 3 * 2 + 1000));  // 2 slices and a bit
    // `what` in place of `units` characters at `at`.
    auto with = [&](std::size_t at, std::string_view what, std::size_t units = 0) {
        std::string text = valid;
        // The separate count matters for the character pair: its four UTF-8 bytes become two
        // UTF-16 units, so they replace two characters and everything behind them keeps its place.
        // Starting at kSlice - 1, one unit closes the first slice and the other opens the second.
        text.replace(at, units ? units : what.size(), what);
        return text;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"valid", valid},
        {"valid, one slice", base64Encode(patternBytes(4000))},
        {"valid, exactly one slice", base64Encode(patternBytes(kSlice / 4 * 3))},
        {"bad first slice", with(10, "*")},
        {"bad middle slice", with(kSlice + 7, "-")},
        {"bad last slice", with(valid.size() - 3, "\n")},
        {"padding closes a middle slice", with(kSlice - 2, "==")},
        {"length not a multiple of four", valid.substr(0, valid.size() - 1)},
        {"pair cut by a slice", with(kSlice - 1, "\xF0\x9F\x98\x80", 2)},
    };
    int n = 0;
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        // Fresh names for each case and each way, so that no import is pushed to a second choice
        // and the paths below can be built directly.
        const std::string whole = "whole-" + std::to_string(n) + ".bin";
        const std::string sliced = "sliced-" + std::to_string(n) + ".bin";
        ++n;
        // Leaves just this case's two answers, the whole text's first and the sliced text's
        // second.
        web().scripts.clear();
        import({{"ackId", "w"}, {"name", whole}, { "base64", text }});
        importFromPage("s", sliced, TextPageString::fromUTF8(text));
        settle();
        ASSERT_EQ(scripts().size(), 2u);
        // The whole import sets the standard: the sliced one must succeed where it did and fail
        // where it did.
        EXPECT_EQ(scripts()[1], importAck("s", scripts()[0] == importAck("w", true)));
        const auto wholeFile = folder() / ("1700000000-" + whole);
        const auto slicedFile = folder() / ("1700000000-" + sliced);
        // When the text was refused this asks that neither file exists.
        EXPECT_EQ(std::filesystem::exists(slicedFile), std::filesystem::exists(wholeFile));
        if (std::filesystem::exists(wholeFile)) {
            // Compared inside EXPECT_TRUE, so a mismatch does not print two long binary strings.
            EXPECT_TRUE(readFile(slicedFile) == readFile(wholeFile));
        }
    }
    EXPECT_EQ(filesInFolder().size(), 6u);  // three valid texts, each both ways: no temporary left
    EXPECT_EQ(platform.desktop->beeps, 0);
}

TEST_F(LargeImport, refused_text_creates_no_folder) {
    // Two full slices of valid characters come first and the bad one opens the third, so the
    // refusal is found only after earlier slices have been read.
    importFromPage("bad", "a.bin", TextPageString::fromUTF8(std::string(kSlice * 2, 'A') + "*AAA"));
    settle();
    EXPECT_EQ(scripts(), std::vector<std::string>{importAck("bad", false)});
    EXPECT_FALSE(std::filesystem::exists(folder()));
    // The parent is checked too, since opening the import folder can create its base along with
    // it.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "Downloads"));
}

TEST_F(LargeImport, text_with_a_lone_surrogate_is_answered_false) {
    // A lone surrogate reads as U+FFFD, which is no Base64: refused like any
    // other invalid text, in the first slice or a later one.
    for (const std::size_t at : {std::size_t{5}, kSlice + 3}) {
        // One position lies in the first slice and one in the second, past a slice that is valid
        // by itself.
        std::u16string text(kSlice + 8, u'A');
        text[at] = 0xDC00;
        importFromPage("lone", "a.bin", std::make_shared<TextPageString>(text));
    }
    // Text and name are both unusable here, yet the message must still get a single answer.
    std::u16string text(kSlice + 8, u'A');
    text[kSlice + 3] = 0xD800;
    importFromPage("lone-and-bad-name", "a:b", std::make_shared<TextPageString>(text));
    settle();
    EXPECT_EQ(scripts(),
              (std::vector<std::string>{importAck("lone", false), importAck("lone", false),
                                        importAck("lone-and-bad-name", false)}));
    EXPECT_TRUE(filesInFolder().empty());
    EXPECT_EQ(platform.desktop->beeps, 0);
}

TEST_F(LargeImport, reads_one_slice_a_turn_and_holds_few_in_flight) {
    const std::string text = base64Encode(patternBytes(kSlice / 4 * 3 * 6));  // six slices
    // Holds back the writing side, so the test can see how far the reader gets alone.
    platform.imports->hold = true;
    auto page = importFromPage("big", "big.bin", TextPageString::fromUTF8(text));
    EXPECT_EQ(page->slicesRead, 0);  // nothing read while the message is delivered
    // Four turns of the main queue, with one slice read in each. Reading ahead without a bound
    // would have taken all six.
    EXPECT_EQ(platform.queue->drain(), 4u);
    EXPECT_EQ(page->slicesRead, 4);  // then the reader waits for the writer
    // The main thread is free meanwhile: other messages are handled.
    post({{"type", "open-external"}, {"url", "https://www.quillora.test/"}});
    EXPECT_EQ(platform.desktop->openedURLs.size(), 1u);
    EXPECT_TRUE(scripts().empty());

    // As writes complete, the reader picks up the remaining two slices.
    settle();
    EXPECT_EQ(page->slicesRead, 6);
    EXPECT_EQ(scripts(), std::vector<std::string>{importAck("big", true)});
    EXPECT_TRUE(readFile(folder() / "1700000000-big.bin") == patternBytes(kSlice / 4 * 3 * 6));
    EXPECT_EQ(controller->mediaTray().fileURL(), folder() / "1700000000-big.bin");
}

TEST_F(LargeImport, imports_are_staged_and_answered_in_the_order_they_came) {
    platform.imports->hold = true;
    // kSlice bytes encode to about a third more than kSlice characters, so this text needs a
    // second slice and keeps the others waiting.
    importFromPage("1", "one.bin", TextPageString::fromUTF8(base64Encode(patternBytes(kSlice))));
    import({{"ackId", "2"}, {"name", "two.bin"}, { "base64", "dHdv" }});
    import({{"ackId", "3"}, {"name", "bad:name"}, { "base64", "dHdv" }});
    importFromPage("4", "four.bin", TextPageString::fromUTF8(base64Encode("four")));
    platform.queue->drain();
    EXPECT_TRUE(scripts().empty());  // the small ones wait behind the first
    settle();
    // Even the third import, refused for its name, gives its answer in turn and does not overtake
    // the ones before it.
    EXPECT_EQ(scripts(), (std::vector<std::string>{importAck("1", true), importAck("2", true),
                                                   importAck("3", false), importAck("4", true)}));
    // The tray shows the import that was staged last.
    EXPECT_EQ(controller->mediaTray().fileURL(), folder() / "1700000000-four.bin");
    EXPECT_EQ(filesInFolder().size(), 3u);
}

TEST_F(LargeImport, failed_write_beeps_unless_the_text_is_invalid) {
    platform.clock->now = 1000;
    import({{"ackId", "1"}, {"name", "a.bin"}, { "base64", "Zmlyc3Q=" }});
    const auto file = folder() / "1000-a.bin";
    {
        FileSizeLimit limit(16);
        // The decoded bytes go far beyond the 16 the limit allows, so the write fails although the
        // text is valid.
        importFromPage("valid", "a.bin",
                       TextPageString::fromUTF8(base64Encode(patternBytes(kSlice))));
        settle();
        // The write fails here as well, but the text also has a bad end. Invalid text takes
        // precedence, so this one must not beep.
        importFromPage("invalid", "a.bin",
                       TextPageString::fromUTF8(base64Encode(patternBytes(kSlice)) + "*AAA"));
        settle();
    }
    EXPECT_EQ(scripts(), (std::vector<std::string>{importAck("1", true), importAck("valid", false),
                                                   importAck("invalid", false)}));
    // The one beep belongs to "valid": the user hears about a file that could not be written, not
    // about text that was refused.
    EXPECT_EQ(platform.desktop->beeps, 1);
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(filesInFolder(), std::vector<std::filesystem::path>{file});
}

// Whatever stands where the import folder should be, neither way of importing
// follows it: false, one beep, nothing written anywhere.
TEST_F(LargeImport, a_link_or_file_in_place_of_the_import_folder_is_never_followed) {
    TemporaryDirectory elsewhere;
    const auto target = elsewhere.path() / "autostart";
    std::filesystem::create_directories(target);
    // Only the parent is made, which leaves the import folder's own place open for each plant.
    std::filesystem::create_directories(folder().parent_path());
    const std::pair<const char*, std::function<void()>> plants[] = {
        {"a link to a folder",
         [&] { std::filesystem::create_directory_symlink(target, folder()); }},
        {"a link to nowhere",
         [&] { std::filesystem::create_symlink(target / "missing", folder()); }},
        {"a link to a file",
         [&] {
             std::ofstream(elsewhere.path() / "file") << "x";
             std::filesystem::create_symlink(elsewhere.path() / "file", folder());
         }},
        {"a file", [&] { std::ofstream(folder()) << "not a folder"; }},
    };
    int beeps = 0;
    for (const auto& [label, plant] : plants) {
        SCOPED_TRACE(label);
        // Removes the link itself and not what it points to. In the first round there is nothing
        // to remove, which std::filesystem::remove reports as false without throwing.
        std::filesystem::remove(folder());
        plant();
        web().scripts.clear();
        import({{"ackId", "whole"},
                {"name", "evil.desktop"},
                { "base64",
                  "W0Rlc2t0b3AgRW50cnld" }});
        importFromPage("sliced", "evil2.desktop",
                       TextPageString::fromUTF8(base64Encode(patternBytes(kSlice))));
        settle();
        EXPECT_EQ(scripts(), (std::vector<std::string>{importAck("whole", false),
                                                       importAck("sliced", false)}));
        // One beep for each way of importing, added to a running total: 2, 4, 6, then 8 after the
        // last plant.
        EXPECT_EQ(platform.desktop->beeps, beeps += 2);
        EXPECT_TRUE(std::filesystem::is_empty(target));
        // Creating the import folder through the link to nowhere would have made this path.
        EXPECT_FALSE(std::filesystem::exists(target / "missing"));
        EXPECT_TRUE(controller->mediaTray().isHidden());
    }
    // The third plant wrote this content, and the imports that met the link to it must have left
    // it alone.
    EXPECT_EQ(readFile(elsewhere.path() / "file"), "x");
}

TEST_F(LargeImport, a_download_folder_that_is_a_link_is_followed) {
    // Users move their download folder to another disk and leave a link.
    TemporaryDirectory otherDisk;
    // The link stands for the base folder, not for Quillora below it. That is the difference from
    // the test before: a link is accepted for the first and refused for the second.
    std::filesystem::create_directory_symlink(otherDisk.path(), temp.path() / "Downloads");
    import({{"ackId", "whole"}, {"name", "a.bin"}, { "base64", "YQ==" }});
    importFromPage("sliced", "b.bin", TextPageString::fromUTF8(base64Encode("b")));
    settle();
    EXPECT_EQ(scripts(),
              (std::vector<std::string>{importAck("whole", true), importAck("sliced", true)}));
    EXPECT_EQ(readFile(otherDisk.path() / "Quillora" / "1700000000-a.bin"), "a");
    EXPECT_EQ(readFile(otherDisk.path() / "Quillora" / "1700000000-b.bin"), "b");
}

// What a panel killed in the middle of an import leaves goes when the next one
// starts or imports; files of the user's that only look alike stay.
TEST_F(LargeImport, stale_temporary_files_go_at_start_and_at_import_and_nothing_else_does) {
    std::filesystem::create_directories(folder());
    // Makes a file with a valid temporary name that nobody holds: the stream closes at the end of
    // its statement and no lock is taken.
    const auto plantStale = [&] {
        const auto name = media::newTemporaryImportName();
        std::ofstream(folder() / name) << "left by a killed panel";
        return folder() / name;
    };
    const std::string ours = media::newTemporaryImportName();
    ASSERT_TRUE(media::isTemporaryImportName(ours));
    std::string badCheck = ours;
    // Changes one character, to a different one in either case, so the name keeps its length and
    // look but must no longer count as a temporary import name.
    badCheck[badCheck.size() - 6] = badCheck[badCheck.size() - 6] == '0' ? '1' : '0';
    const std::vector<std::string> userFiles = {
        badCheck,
        ours.substr(1),  // not hidden
        ours + ".bak",
        ".clip.mp4.0123456789abcdef.part",  // how temporary files used to be named
        ".quillora-import-0123456789abcdef.part",
    };
    for (const auto& name : userFiles) std::ofstream(folder() / name) << "the user's";
    // Named as ours but not a plain file: a folder, and a link to a file of the user's.
    std::filesystem::create_directory(folder() / media::newTemporaryImportName());
    // The link points at this file, so a clean-up that followed links could reach the user's data.
    std::ofstream(temp.path() / "precious") << "keep";
    std::filesystem::create_symlink(temp.path() / "precious",
                                    folder() / media::newTemporaryImportName());
    // One that an import under way in another panel holds.
    const auto live = plantStale();
    // An flock() lock belongs to the open file, not to the process. Taken through this descriptor,
    // it therefore conflicts with a lock tried through another open of the same file, and the test
    // can play the other panel within one process.
    const int liveFd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(liveFd, LOCK_EX | LOCK_NB), 0);

    const auto atStart = plantStale();
    // A second controller on the same platform stands for the panel's next start; the stale file
    // must be gone by the time viewDidLoad() returns.
    auto restarted = Controller::create(std::nullopt, Bundle(temp.path() / "bundle"),
                                        platform.services(), settings);
    restarted->loadView();
    restarted->viewDidLoad();
    EXPECT_FALSE(std::filesystem::exists(atStart));

    const auto atImport = plantStale();
    const auto atLargeImport = plantStale();
    import({{"ackId", "a"}, {"name", "a.bin"}, { "base64", "YQ==" }});
    EXPECT_FALSE(std::filesystem::exists(atImport));
    // The import just before may already have swept this file away, so it is put back to give the
    // sliced import something to remove.
    std::ofstream(atLargeImport) << "again";
    importFromPage("b", "b.bin", TextPageString::fromUTF8(base64Encode("b")));
    settle();
    EXPECT_FALSE(std::filesystem::exists(atLargeImport));

    // Checked while liveFd is still open, because closing it gives up the lock that protects the
    // file.
    EXPECT_TRUE(std::filesystem::exists(live));
    ::close(liveFd);
    for (const auto& name : userFiles) EXPECT_EQ(readFile(folder() / name), "the user's") << name;
    // Removing or overwriting through the planted link would have changed this.
    EXPECT_EQ(readFile(temp.path() / "precious"), "keep");
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        // The bool adds 1 for each entry whose name passes, whatever kind of entry it is, so the
        // folder and the link count too.
        left += media::isTemporaryImportName(entry.path().filename().string());
    }
    EXPECT_EQ(left, 3u);  // the folder, the link and the live one
}

TEST_F(LargeImport, released_controller_leaves_no_file_and_no_answer) {
    platform.imports->hold = true;
    // kSlice * 2 bytes encode to more than two slices, so work remains after the two steps run
    // below.
    importFromPage("gone", "gone.bin",
                   TextPageString::fromUTF8(base64Encode(patternBytes(kSlice * 2))));
    platform.queue->drain();
    ASSERT_TRUE(platform.imports->runNext());  // the file is open
    ASSERT_TRUE(platform.imports->runNext());  // a slice is written
    // The controller goes while the file is open, partly written and not yet committed.
    controller.reset();
    // Runs the steps that were already queued; they have to cope with the controller being gone.
    settle();
    // No work may stay behind on the main queue for a controller that no longer exists.
    EXPECT_EQ(platform.queue->pending(), 0u);
    // Neither the file nor its temporary one: nobody is left to stage it.
    EXPECT_TRUE(filesInFolder().empty());
}

}  // namespace
}  // namespace quillora::test
