#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

namespace quillora::curl {

struct EasyCleanup {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct URLCleanup {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// Owners of an easy and a multi handle. A multi handle must have no easy
// handle attached when it is released.
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
// Owner of a parsed URL (curl_url).
using URLHandle = std::unique_ptr<CURLU, URLCleanup>;

// Owner of a string list (headers, resolve entries). libcurl keeps a pointer to
// the list, not a copy, so it must outlive every easy handle that uses it.
class StringList {
  public:
    StringList() = default;
    StringList(StringList&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
    StringList& operator=(StringList&& other) noexcept {
        if (this != &other) {
            curl_slist_free_all(head_);
            head_ = std::exchange(other.head_, nullptr);
        }
        return *this;
    }
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    ~StringList() { curl_slist_free_all(head_); }

    // False when out of memory; the list is then unchanged.
    bool append(const std::string& line) {
        curl_slist* head = curl_slist_append(head_, line.c_str());
        if (!head) return false;
        head_ = head;
        return true;
    }
    curl_slist* get() const { return head_; }

  private:
    curl_slist* head_ = nullptr;
};

}  // namespace quillora::curl
