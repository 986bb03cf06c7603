// The few Unicode text rules that recognition, tokenizing and sentence splitting share: code
// point decoding of UTF-8 and the White_Space property.
#pragma once

#include <cstddef>
#include <string_view>

// The code point at the offset and its length in bytes; an invalid byte reads as U+FFFD with
// length 1, so a walk over any bytes always advances.
struct CodePoint {
  char32_t value;
  size_t length;
};
CodePoint code_point_at(std::string_view text, size_t offset);

// The Unicode White_Space property (line breaks, U+00A0 and U+3000 included).
bool is_white_space(char32_t c);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);
