// Chinese in the real pages under the tests' X server: drawn with the CJK face the font stacks
// name, not as missing-glyph boxes, and told apart from boxes when fontconfig hides every face
// that covers Simplified Chinese.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/program_run.h"

namespace {

using nlohmann::json;

ProgramRun run_probe(const std::vector<std::string>& environment) {
  ProgramEnvironment replaced{{"DISPLAY=", "FONTCONFIG_FILE="}, environment};
  replaced.added.push_back("DISPLAY=" + read_line(DISPLAY_STATE));
  std::string base = testing::TempDir() + "/chinese_text_test_" + std::to_string(getpid());
  ProgramRun result = run_program({PROBE}, replaced, base, std::chrono::seconds(100));
  unlink((base + ".out").c_str());
  unlink((base + ".err").c_str());
  EXPECT_EQ(result.code, 0) << result.err;
  return result;
}

TEST(ChineseText, BothPagesDrawItInTheSimplifiedChineseFaceAndKeepTheirLatinFaces) {
  ProgramRun result = run_probe({});
  for (const char* page : {"main", "cc"}) {
    json glyphs = result.value(page);
    ASSERT_TRUE(glyphs.is_object()) << page << ": " << glyphs;
    EXPECT_EQ(glyphs.value("drawn", false), true) << page << ": " << glyphs;
    EXPECT_EQ(glyphs.value("simplified_face", false), true) << page << ": " << glyphs;
    EXPECT_EQ(glyphs.value("latin_kept", false), true) << page << ": " << glyphs;
  }
}

TEST(ChineseText, WithoutAFaceForChineseThePagesReportMissingGlyphs) {
  // The system's configuration, less every face that covers Simplified Chinese.
  std::string config = testing::TempDir() + "/no_chinese_fonts_" + std::to_string(getpid());
  std::ofstream(config) << R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include>)" << FONTCONFIG_CONFDIR
                        << R"(/fonts.conf</include>
  <selectfont><rejectfont><pattern>
    <patelt name="lang"><string>zh-cn</string></patelt>
  </pattern></rejectfont></selectfont>
</fontconfig>
)";
  ProgramRun result = run_probe({"FONTCONFIG_FILE=" + config});
  unlink(config.c_str());
  for (const char* page : {"main", "cc"}) {
    json glyphs = result.value(page);
    ASSERT_TRUE(glyphs.is_object()) << page << ": " << glyphs;
    EXPECT_EQ(glyphs.value("drawn", true), false) << page << ": " << glyphs;
  }
}

}  // namespace
