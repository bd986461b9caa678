/*
 * Checks that a handle gives up its value exactly once, by recording releases of plain numbers and
 * by closing a real descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "quillora/platform/Handle.h"

namespace quillora {
namespace {

std::vector<int> released;
void recordRelease(int value) { released.push_back(value); }
using Recorded = Handle<int, recordRelease, -1>;

// F_GETFD only reads the descriptor's flags and fails if the number is not open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Handle, releases_each_value_once_and_never_the_empty_one) {
    released.clear();
    {
        Recorded empty;
        Recorded first(3);
        Recorded moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_TRUE(moved);
        Recorded assigned(7);
        assigned = std::move(moved);  // 7 goes, 3 stays with `assigned`
        EXPECT_EQ(released, std::vector<int>{7});
        assigned.reset(0);  // 0 is a value like any other here
        EXPECT_EQ(released, (std::vector<int>{7, 3}));
        Recorded given(9);
        EXPECT_EQ(given.release(), 9);
    }
    // Leaving the scope adds only the 0 held by `assigned`: 9 was given away by release(), and the
    // other handles are empty.
    EXPECT_EQ(released, (std::vector<int>{7, 3, 0}));
}

TEST(Handle, a_file_descriptor_is_closed_with_its_owner) {
    int fd = -1;
    {
        FileDescriptor owner(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        fd = owner.get();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));
}

}  // namespace
}  // namespace quillora
