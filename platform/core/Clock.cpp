/*
 * Reads the system's wall clock as fractional seconds, which can jump when the clock is set.
 */
#include "quillora/platform/Clock.h"

#include <chrono>

namespace quillora {

double SystemClock::secondsSince1970() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quillora
