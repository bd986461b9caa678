/*
 * Checks that SecretText wipes its own bytes when it is destroyed, moved from or assigned over.
 * Each block places an object in a Slot, does one of these and searches the Slot's raw bytes for
 * the old text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string_view>

#include "quillora/platform/SecretText.h"

namespace quillora::test {
namespace {

constexpr std::string_view kShort = "tok-123";  // fits in the object itself

// Storage that outlives the SecretText placed in it, so what the object leaves
// behind in its own bytes can be read once it is gone.
struct Slot {
    alignas(SecretText) std::byte bytes[sizeof(SecretText)];
    SecretText* make(std::string_view text) { return new (bytes) SecretText(text); }
    // Sees just the object's own bytes, so it finds a text only if that is stored inside the
    // object.
    bool holds(std::string_view text) const {
        const auto* begin = reinterpret_cast<const char*>(bytes);
        return std::search(begin, begin + sizeof(bytes), text.begin(), text.end()) !=
               begin + sizeof(bytes);
    }
};

TEST(SecretText, leaves_no_copy_in_its_own_bytes_when_it_goes_is_moved_from_or_assigned_over) {
    {
        Slot slot;
        auto* secret = slot.make(kShort);
        // Without this, the check after the destructor could pass because the text was never
        // there.
        ASSERT_TRUE(slot.holds(kShort));
        std::destroy_at(secret);
        EXPECT_FALSE(slot.holds(kShort));
    }
    {
        Slot slot;
        auto* secret = slot.make(kShort);
        SecretText taken(std::move(*secret));
        EXPECT_FALSE(slot.holds(kShort));
        EXPECT_TRUE(taken == kShort);
        // Placement new has no automatic end, so the moved-from object is destroyed by hand.
        std::destroy_at(secret);
    }
    {
        Slot slot;
        auto* secret = slot.make(kShort);
        *secret = SecretText("other");
        EXPECT_FALSE(slot.holds(kShort));
        EXPECT_TRUE(*secret == "other");
        std::destroy_at(secret);
    }
    {
        Slot slot;
        auto* secret = slot.make(kShort);
        // Starts with outside storage, so the move has to replace a long text with a short one.
        SecretText target("a longer text that lives outside the object");
        target = std::move(*secret);
        EXPECT_FALSE(slot.holds(kShort));
        EXPECT_TRUE(target == kShort);
        std::destroy_at(secret);
    }
}

}  // namespace
}  // namespace quillora::test
