#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "WorkflowExtension/Settings.h"

namespace quillora {

// Which links the page may hand to the desktop's browser: https links to the
// vendor's hosts without credentials, a few at once and then a few per second.
// A person follows a link or two at a time; a page that posts hundreds must
// not open hundreds of browser tabs.
class LinkPolicy {
  public:
    static constexpr double burst = 4;
    static constexpr double perSecond = 2;

    explicit LinkPolicy(Settings settings) : settings_(std::move(settings)) {}

    // The link to open, put back together from its parts, or none: refused, or
    // over the pace at `now` (seconds on the platform clock). A refused link
    // takes nothing from the pace; a clock set back refills nothing and holds
    // nothing up.
    std::optional<std::string> decide(std::string_view url, double now);

    // The link unchanged when it may be opened at all, pace aside.
    static std::optional<std::string> allowedURL(std::string_view text, const Settings& settings);

  private:
    const Settings settings_;
    double tokens_ = burst;
    double tokensAt_ = 0;
};

}  // namespace quillora
