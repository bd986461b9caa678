#pragma once

#include <curl/curl.h>

#include <string>

#include "quillora/platform/Handle.h"

namespace quillora::curl {

// Owners of an easy and a multi handle. A multi handle must have no easy
// handle attached when it is released.
using EasyHandle = Handle<CURL*, curl_easy_cleanup, nullptr>;
using MultiHandle = Handle<CURLM*, curl_multi_cleanup, nullptr>;
// Owner of a parsed URL (curl_url).
using URLHandle = Handle<CURLU*, curl_url_cleanup, nullptr>;

// Owner of a string list (headers, resolve entries). libcurl keeps a pointer to
// the list, not a copy, so it must outlive every easy handle that uses it.
class StringList {
  public:
    // False when out of memory; the list is then unchanged.
    bool append(const std::string& line) {
        curl_slist* head = curl_slist_append(list_.get(), line.c_str());
        if (!head) return false;
        // The same list, with a new head when it was empty.
        static_cast<void>(list_.release());
        list_.reset(head);
        return true;
    }
    curl_slist* get() const { return list_.get(); }

  private:
    Handle<curl_slist*, curl_slist_free_all, nullptr> list_;
};

}  // namespace quillora::curl
