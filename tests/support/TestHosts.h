#pragma once

#include <string>

namespace quillora::test {

// The hosts of a test build. The storage host lies outside the vendor's apex,
// as a real bucket host does, so that it is allowed as itself and not as a
// host below the apex.
inline const std::string kApexHost = "quillora.test";
inline const std::string kWebHost = "www.quillora.test";
inline const std::string kAuthHost = "auth.quillora.test";
inline const std::string kStorageHost = "storage.upload.test";
// A host below the apex, allowed for uploads for that reason alone.
inline const std::string kUploadsHost = "uploads.quillora.test";
// A host that belongs to nobody the panel trusts.
inline const std::string kElsewhereHost = "elsewhere.example.test";

}  // namespace quillora::test
