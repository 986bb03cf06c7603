/*
 * Checks the program's fixed settings and how its pages are served. The plain tests build a
 * context from an empty page set and compare names, window, policy and drag permission with
 * literal values, so a deliberate change of a setting has to be made here too. The CompiledPages
 * fixture builds its context from the real pages and sends paths through serve_page, which yields
 * the body, the MIME type and, for HTML, a policy header. Policy text, nonces, digests and
 * decompression also have tests of their own.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/shell_pages.h"

namespace {

// Splits at "; " and keeps empty pieces, so a stray separator shows up in a comparison. "a; b"
// gives "a", then start is 3 and "b" runs to the end; start becomes 6, past the size of 4, and the
// loop stops. An empty policy gives one empty directive.
std::vector<std::string> directives_of(std::string_view policy) {
  std::vector<std::string> directives;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = std::min(policy.find("; ", start), policy.size());
    directives.emplace_back(policy.substr(start, end - start));
    start = end + 2;
  }
  return directives;
}

TEST(Config, Identity) {
  auto context = build_context({});
  EXPECT_EQ(context.product_name, "Pendrel");
  EXPECT_EQ(context.version, "0.2.3");
  EXPECT_EQ(context.identifier, "com.brimsto.desktop");
}

TEST(Config, OneMainWindow) {
  auto context = build_context({});
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Pendrel");
  EXPECT_EQ(main.size.width, 940);
  EXPECT_EQ(main.size.height, 600);
  ASSERT_TRUE(main.min_size);
  EXPECT_EQ(main.min_size->width, 650);
  EXPECT_EQ(main.min_size->height, 390);
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.decorations);
  EXPECT_TRUE(main.focused);
  EXPECT_FALSE(main.transparent);
  EXPECT_FALSE(main.always_on_top);
  EXPECT_FALSE(main.skip_taskbar);
}

TEST(Config, PolicyHasThreeDirectivesIn91Characters) {
  auto policy = build_context({}).content_security_policy;
  // The directives have 18, 37 and 32 characters, and two separators of 2 bring the sum to 91.
  EXPECT_EQ(policy.size(), 91u);
  EXPECT_EQ(directives_of(policy),
            (std::vector<std::string>{"default-src 'self'", "connect-src ipc: http://ipc.localhost",
                                      "style-src 'self' 'unsafe-inline'"}));
}

// Both the window label and the origin of the page must match. "cc2" is there to catch a
// comparison by prefix, and the maximize rows show that leave to drag brings no other window
// command with it.
TEST(Config, OnlyTheCaptionWindowMayBeDraggedByOwnPages) {
  const auto permissions = build_context({}).permissions;
  struct Case {
    std::string_view command;
    std::string_view window;
    bool own_page;
    bool allowed;
  } cases[] = {
      {START_DRAG_COMMAND, "cc", true, true},       {START_DRAG_COMMAND, "main", true, false},
      {START_DRAG_COMMAND, "cc", false, false},     {START_DRAG_COMMAND, "cc2", true, false},
      {TOGGLE_MAXIMIZE_COMMAND, "cc", true, false}, {TOGGLE_MAXIMIZE_COMMAND, "main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_command_allowed(permissions, c.command, c.window, c.own_page), c.allowed)
        << c.command << " on " << c.window;
  }
}

TEST(PagePolicy, AddsTheScriptDigestAndTheNonce) {
  std::string policy(CONTENT_SECURITY_POLICY);
  std::vector<std::string> digests{"'sha256-abc='"};
  EXPECT_EQ(page_policy(policy, digests, std::nullopt),
            policy + "; script-src 'self' 'sha256-abc='");
  // The nonce joins the existing style-src, while script-src, which the base policy lacks, is
  // appended as a new directive.
  EXPECT_EQ(page_policy(policy, digests, "42"),
            "default-src 'self'; connect-src ipc: http://ipc.localhost; "
            "style-src 'self' 'unsafe-inline' 'nonce-42'; script-src 'self' 'sha256-abc='");
  // An existing script-src is extended in place. Browsers ignore a second directive of the same
  // name, so appending one would have no effect.
  EXPECT_EQ(page_policy("script-src 'none'", {}, std::nullopt), "script-src 'none' 'self'");
}

TEST(PagePolicy, NonceIs128RandomBitsInDecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto nonce = random_nonce();
    ASSERT_FALSE(nonce.empty());
    EXPECT_LE(nonce.size(), 39u);  // 2^128 - 1 has 39 digits
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
    EXPECT_TRUE(nonce == "0" || nonce[0] != '0') << nonce;
    seen.insert(nonce);
  }
  // Among 2^128 values a repeat in 64 draws is practically impossible, so a duplicate points to a
  // broken random source.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Sha256Source, QuotedBase64Form) {
  // SHA-256 of "abc" (FIPS 180-4 example).
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The length is the same for any input: 8 characters of "'sha256-", 44 of Base64 for 32 bytes,
  // and the closing quote.
  EXPECT_EQ(sha256_source("").size(), 53u);
}

class CompiledPages : public testing::Test {
 protected:
  Result<PageResponse> serve(std::string_view path) {
    return serve_page(context_.pages, context_.content_security_policy, path);
  }
  // GoogleTest makes a new fixture object for each test, so no test sees another's context.
  AppContext context_ = build_context(compiled_pages());
};

TEST_F(CompiledPages, HoldTheTwoPagesAndOneScriptWithItsDigest) {
  ASSERT_TRUE(context_.pages.files.contains("/index.html"));
  ASSERT_TRUE(context_.pages.files.contains("/cc.html"));
  std::vector<std::string> scripts;
  for (const auto& [path, bytes] : context_.pages.files) {
    if (path.ends_with(".js")) scripts.push_back(path);
  }
  // With exactly one script and one digest, index 0 of both lists must belong together.
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(context_.pages.script_digests.size(), 1u);
  auto script = serve(scripts[0]);
  ASSERT_TRUE(script) << script.error();
  // The browser hashes the body it receives, so the digest has to match the served bytes, or the
  // policy would block the script.
  EXPECT_EQ(sha256_source(script->body), context_.pages.script_digests[0]);
  EXPECT_EQ(context_.pages.script_digests[0].size(), 53u);

  auto index = serve("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find(scripts[0]), std::string::npos) << "index.html loads the script";
}

TEST_F(CompiledPages, PolicyHeaderOnlyOnHtml) {
  struct Case {
    std::string path;
    std::string mime_type;
    bool policy;
  };
  std::vector<Case> cases{{"/", "text/html", true},
                          {"/index.html", "text/html", true},
                          {"/cc.html", "text/html", true}};
  // Script and style names are taken from the page set, so a renamed asset needs no change here.
  for (const auto& [path, bytes] : context_.pages.files) {
    if (path.ends_with(".js")) cases.push_back({path, "text/javascript", false});
    if (path.ends_with(".css")) cases.push_back({path, "text/css", false});
  }
  for (const auto& c : cases) {
    auto response = serve(c.path);
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->mime_type, c.mime_type) << c.path;
    EXPECT_EQ(response->content_security_policy.has_value(), c.policy) << c.path;
  }
  EXPECT_FALSE(serve("/missing.html"));
}

TEST_F(CompiledPages, IndexGetsNoNonce) {
  auto index = serve("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index->content_security_policy, std::string(CONTENT_SECURITY_POLICY) +
                                                 "; script-src 'self' " +
                                                 context_.pages.script_digests[0]);
}

TEST_F(CompiledPages, EachCaptionPageResponseCarriesAFreshNonce) {
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    auto cc = serve("/cc.html");
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->body.find(STYLE_NONCE_PLACEHOLDER), std::string::npos);
    const std::string& policy = *cc->content_security_policy;
    auto at = policy.find("'nonce-");
    ASSERT_NE(at, std::string::npos) << policy;
    // Skips the 7 characters of "'nonce-" and reads up to the closing quote: "'nonce-42'" gives
    // "42".
    std::string nonce = policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
    // The header and the style tag must carry the same nonce, or the browser would not match the
    // tag to the policy.
    EXPECT_NE(cc->body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 3u);
}

TEST(BrotliDecompress, RefusesDamagedBytes) {
  EXPECT_FALSE(brotli_decompress("not brotli at all"));
}

}  // namespace
