#pragma once

namespace quillora {

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01T00:00:00Z, with fraction.
    virtual double secondsSince1970() const = 0;
};

class SystemClock final : public Clock {
  public:
    double secondsSince1970() const override;
};

}  // namespace quillora
