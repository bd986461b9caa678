#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillora {

// Strict standard Base64 (RFC 4648, "+" "/" and "=" padding): no character is
// skipped, white space included, the length must be a multiple of four and
// padding may only close the text.
//
// The decoded size, or none when the text is not valid.
std::optional<std::size_t> base64DecodedSize(std::string_view text);

// Decodes a text that `base64DecodedSize` accepted; `out` must hold the size it gave.
void base64DecodeValidated(std::string_view text, std::uint8_t* out);

// Checks and decodes in one pass.
std::optional<std::string> base64Decode(std::string_view text);

// Checks and decodes in one pass into `out`, which needs room for the decoded
// size (`text.size() / 4 * 3` always suffices). Returns that size, or none when
// the text is not valid or `out` is too small; `out` then holds unspecified bytes.
// `out` may start where the text does: a byte never overtakes the characters
// still to be read.
std::optional<std::size_t> base64DecodeInto(std::string_view text, std::span<std::uint8_t> out);

// Checks and decodes in one pass, writing the bytes over the text from its start
// (they never overtake the characters still to be read), then shrinks the text
// to them; its allocation is kept. On refusal the text is left empty, so no
// half-decoded bytes are ever seen.
[[nodiscard]] bool base64DecodeInPlace(std::string& text);

// Decodes a validated text in pieces: each call writes the next bytes. The text
// is not checked again.
class Base64StreamDecoder {
  public:
    explicit Base64StreamDecoder(std::string_view validatedText);
    std::size_t decodedSize() const { return decodedSize_; }
    std::size_t remaining() const { return decodedSize_ - produced_; }
    // Writes up to out.size() bytes; returns how many.
    std::size_t read(std::span<char> out);
    void rewind();

  private:
    std::string_view text_;
    std::size_t decodedSize_ = 0;
    std::size_t produced_ = 0;
};

}  // namespace quillora
