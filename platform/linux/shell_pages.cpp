/*
 * Turns a request path into a decompressed page with its MIME type and, for HTML, a policy made
 * for that one response. The nonce written into the body and the one in the policy must be the
 * same, so serve_page draws it once and hands it to both steps. A missing or damaged page comes
 * back as an Error, while a failure of the random source or of SHA-256 goes to fatal. The
 * permission check for built-in commands stands apart and uses only its arguments.
 */
#include "platform/shell_pages.h"

#include <brotli/decode.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/fatal.h"

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string mime_type_of(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".json")) return "application/json";
  return "application/octet-stream";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Appends the sources to the named directive, or adds the directive when the policy lacks it.
void extend_directive(std::vector<std::string>& directives, std::string_view name,
                      const std::string& sources) {
  for (auto& directive : directives) {
    // The added space keeps "script-src" from matching "script-src-elem"; the second test catches
    // a directive without sources.
    if (directive.starts_with(std::string(name) + " ") || directive == name) {
      directive += " " + sources;
      return;
    }
  }
  directives.push_back(std::string(name) + " " + sources);
}

}  // namespace

// Splits the policy at semicolons, extends two directives and joins the rest unchanged. For
// example, "img-src data:" with the digest 'sha256-x' and the nonce 5 becomes "img-src data:;
// script-src 'self' 'sha256-x'; style-src 'nonce-5'".
std::string page_policy(std::string_view policy, const std::vector<std::string>& script_digests,
                        const std::optional<std::string>& style_nonce) {
  std::vector<std::string> directives;
  while (!policy.empty()) {
    // Without a further semicolon find gives npos; this clamp and the one on remove_prefix keep
    // both cuts inside the text.
    size_t end = std::min(policy.find(';'), policy.size());
    std::string_view directive = policy.substr(0, end);
    while (directive.starts_with(' ')) directive.remove_prefix(1);
    while (directive.ends_with(' ')) directive.remove_suffix(1);
    // Doubled or trailing semicolons leave empty pieces, which are dropped.
    if (!directive.empty()) directives.emplace_back(directive);
    policy.remove_prefix(std::min(end + 1, policy.size()));
  }
  std::string script_sources = "'self'";
  for (const auto& digest : script_digests) script_sources += " " + digest;
  extend_directive(directives, "script-src", script_sources);
  if (style_nonce) extend_directive(directives, "style-src", "'nonce-" + *style_nonce + "'");

  std::string joined;
  for (const auto& directive : directives) {
    if (!joined.empty()) joined += "; ";
    joined += directive;
  }
  return joined;
}

std::string random_nonce() {
  std::array<unsigned char, 16> bits{};
  if (RAND_bytes(bits.data(), bits.size()) != 1) fatal("no random bits for the style nonce");
  // Long division of the big-endian 128-bit number by ten, one digit per round.
  std::string digits;
  bool zero = false;
  // Each round divides the whole number by ten in place, until the quotient is zero. The bytes 1,
  // 2 (258) leave 25 and the digit 8, then 2 and 5, then 0 and 2. An all-zero number still yields
  // one digit.
  while (!zero) {
    unsigned remainder = 0;
    zero = true;
    for (auto& byte : bits) {
      unsigned value = remainder * 256 + byte;
      // The remainder is at most 9, so value is at most 9 * 256 + 255 = 2559 and the quotient 255
      // still fits the byte.
      byte = static_cast<unsigned char>(value / 10);
      remainder = value % 10;
      if (byte != 0) zero = false;
    }
    digits.push_back(static_cast<char>('0' + remainder));
  }
  // The digits came out lowest first.
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string sha256_source(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    fatal("SHA-256 is not available");
  }
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a closing NUL,
  // hence the extra byte. The 32 bytes of SHA-256 give 44 characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
  int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), written) + "'";
}

Result<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return Error{"out of memory for the page decoder"};
  std::string out;
  std::array<uint8_t, 64 * 1024> buffer{};
  size_t available_in = compressed.size();
  auto next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The decoder moves next_in and available_in itself, while the output buffer starts afresh each
  // round. Input that stops too early ends the loop with NEEDS_MORE_INPUT and is reported as
  // damaged.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return Error{"a compressed page is damaged"};
  return out;
}

Result<PageResponse> serve_page(const EmbeddedPages& pages, std::string_view policy,
                                std::string_view path) {
  // Replaced before the lookup, so that the ".html" tests below see the real name too.
  if (path == "/") path = "/index.html";
  auto entry = pages.files.find(path);
  if (entry == pages.files.end()) return Error{"no page " + std::string(path)};
  auto body = brotli_decompress(entry->second);
  if (!body) return Error{body.error()};

  PageResponse response{std::move(*body), mime_type_of(path), std::nullopt};
  if (ends_with(path, ".html")) {
    std::optional<std::string> nonce;
    // A page without the placeholder gets no nonce, and its policy then gains no style source.
    if (response.body.find(STYLE_NONCE_PLACEHOLDER) != std::string::npos) {
      nonce = random_nonce();
      replace_all(response.body, STYLE_NONCE_PLACEHOLDER, *nonce);
    }
    response.content_security_policy = page_policy(policy, pages.script_digests, nonce);
  }
  return response;
}

bool shell_command_allowed(const std::vector<ShellPermission>& permissions,
                           std::string_view command, std::string_view window_label,
                           bool from_own_page) {
  // fnmatch needs NUL-terminated text, which a string_view does not promise.
  std::string label(window_label);
  // A single entry must match command, origin and window together; an empty list therefore allows
  // nothing.
  return std::any_of(permissions.begin(), permissions.end(), [&](const ShellPermission& entry) {
    return entry.command == command && (from_own_page || !entry.local_pages_only) &&
           fnmatch(entry.window_pattern.c_str(), label.c_str(), 0) == 0;
  });
}
