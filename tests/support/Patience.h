#pragma once

#include <chrono>

namespace quillora::test {

// How long a test waits for something that must happen before it calls it
// lost. It is never a measure of speed, only what keeps a broken build from
// waiting for ever, so it is far longer than anything takes on a loaded
// machine. Speed is measured in bench/, never in a test.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(10);

}  // namespace quillora::test
