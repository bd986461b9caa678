#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace quillora {

// The large transfers that the web process extension has started in the
// current document and not yet ended, as the view saw them begin. The page's
// process is no more trusted than the page: its progress counts only for a
// transfer under way, never runs backwards or past its total, and a transfer
// that ended or was never started reports nothing. Main thread only.
template <typename Tag>
class TransfersUnderWay {
  public:
    // More than this many at once is a flood: further starts are refused.
    static constexpr std::size_t kMostAtOnce = 256;

    // A transfer's first word: `total` bytes (or none when not known). False
    // when refused: an id already seen in this document, or too many at once.
    bool start(std::uint64_t id, std::optional<std::uint64_t> total, Tag tag) {
        if (id <= lastStarted_ || underWay_.size() >= kMostAtOnce) return false;
        lastStarted_ = id;
        underWay_.emplace(id, Entry{total, 0, std::move(tag)});
        return true;
    }

    // Whether `done` bytes of transfer `id` is believable now; it is then
    // what the transfer has done.
    bool progress(std::uint64_t id, std::uint64_t done, std::optional<std::uint64_t> total) {
        auto entry = underWay_.find(id);
        if (entry == underWay_.end()) return false;
        auto& known = entry->second;
        if (total != known.total || done < known.done || (known.total && done > *known.total))
            return false;
        known.done = done;
        return true;
    }

    // Ends transfer `id`; its tag when it was under way.
    std::optional<Tag> end(std::uint64_t id) {
        auto entry = underWay_.find(id);
        if (entry == underWay_.end()) return std::nullopt;
        Tag tag = std::move(entry->second.tag);
        underWay_.erase(entry);
        return tag;
    }

    // A new document, or the page's process went: nothing of before goes on.
    // Whether anything was under way.
    bool clear() {
        const bool any = !underWay_.empty();
        underWay_.clear();
        lastStarted_ = 0;
        return any;
    }

    std::size_t size() const { return underWay_.size(); }

  private:
    struct Entry {
        std::optional<std::uint64_t> total;
        std::uint64_t done = 0;
        Tag tag;
    };
    std::map<std::uint64_t, Entry> underWay_;
    std::uint64_t lastStarted_ = 0;
};

}  // namespace quillora
