/*
 * Decodes UTF-8 one code point at a time and builds white space trimming on that. Each decoding
 * step covers at least one byte, so the trimming loops end on malformed text too.
 */
#include "core/unicode_text.h"

namespace {
constexpr char32_t INVALID = 0xFFFD;
}  // namespace

// The offset must lie inside the text, because the lead byte is read before any length check.
CodePoint code_point_at(std::string_view text, size_t offset) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(offset);
  size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 1) return {lead, 1};
  if (length == 0 || offset + length > text.size()) return {INVALID, 1};
  // Keeps the lead byte's payload bits. For E3 80 80 the mask is 0x7F >> 3 = 0x0F, which leaves 3,
  // and two shifts by 6 give 0x3000.
  char32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(offset + i) & 0xC0) != 0x80) return {INVALID, 1};
    value = (value << 6) | (byte(offset + i) & 0x3F);
  }
  return {value, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    CodePoint c = code_point_at(text, begin);
    if (!is_white_space(c.value)) break;
    begin += c.length;
  }
  // Starting at begin makes text of white space alone come out empty.
  size_t end = begin;
  // The end of the last character that is not white space.
  for (size_t offset = begin; offset < text.size();) {
    CodePoint c = code_point_at(text, offset);
    offset += c.length;
    if (!is_white_space(c.value)) end = offset;
  }
  return text.substr(begin, end - begin);
}
