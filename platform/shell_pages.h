// How the shell answers a page request from the embedded pages: decompression, the content
// security policy with its per-response additions, and which built-in commands a page may use.
// Pure apart from the nonce's random bits, so it is shared by every shell implementation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/shell.h"

// A page carrying this text gets a fresh style nonce in its place with every response.
constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__PENDREL_STYLE_NONCE__";

struct PageResponse {
  std::string body;
  std::string mime_type;
  std::optional<std::string> content_security_policy;  // only for HTML pages
};

// `path` is the request's path ("/cc.html"); "/" means "/index.html".
Result<PageResponse> serve_page(const EmbeddedPages& pages, std::string_view policy,
                                std::string_view path);

// The policy of one HTML response: the script sources gain the own origin and the digests, and
// the style sources the nonce when there is one.
std::string page_policy(std::string_view policy, const std::vector<std::string>& script_digests,
                        const std::optional<std::string>& style_nonce);

// 128 random bits written in decimal.
std::string random_nonce();

// The policy's quoted form of a SHA-256 digest: 'sha256-' + Base64 + "'".
std::string sha256_source(std::string_view bytes);

Result<std::string> brotli_decompress(std::string_view compressed);

bool shell_command_allowed(const std::vector<ShellPermission>& permissions,
                           std::string_view command, std::string_view window_label,
                           bool from_own_page);
