// Version lines and the names built from version numbers.
#include "names.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "test_env.h"

using namespace testenv;

namespace {

struct line_case {
  std::string content;
  std::optional<version_number> version;
};

// Both version files go through read_version_file, so every line form is
// checked against a real file.
const line_case version_lines[] = {
    {"203\n", 203},
    {"203\r\n", 203},
    {"203\r", 203},
    {"203", 203},
    {"0203\n", 203},
    {"0\n", 0},
    {"7", 7},
    {"203\n205\n", 203},
    {"203\r\nabc\r\n", 203},
    {"203\rjunk", 203},
    {"203\n\n\n", 203},
    {"18446744073709551615\n", std::numeric_limits<version_number>::max()},
    {std::string(300, '0') + "203\n", 203},  // longer than one read
    {"", std::nullopt},
    {"\n203\n", std::nullopt},
    {"\r\n203\n", std::nullopt},
    {"\r203", std::nullopt},
    {" \n", std::nullopt},
    {" 203\n", std::nullopt},
    {"203 \n", std::nullopt},
    {"\t203\n", std::nullopt},
    {"+203\n", std::nullopt},
    {"-203\n", std::nullopt},
    {"2.0.3\n", std::nullopt},
    {"abc\n", std::nullopt},
    {"20a3\n", std::nullopt},
    {"203abc", std::nullopt},
    {std::string("20\0" "3\n", 4), std::nullopt},
    {"18446744073709551616\n", std::nullopt},
    {"99999999999999999999999\n", std::nullopt},
    {std::string(300, '9') + "\n", std::nullopt},
    {std::string(5000, '1'), std::nullopt},
};

TEST(VersionLines, ReadFromFile) {
  temp_dir dir;
  for (const line_case& c : version_lines) {
    std::string path = dir / "rev.txt";
    write_file(path, c.content);
    EXPECT_EQ(read_version_file(path), c.version) << "content \"" << c.content << "\"";
  }
}

// The in-memory pieces must agree with the file reader, whatever the length
// of the line compared with its reads.
TEST(VersionLines, FirstLineThenParse) {
  for (const line_case& c : version_lines) {
    EXPECT_EQ(parse_number(first_line(c.content)), c.version) << "content \"" << c.content << "\"";
  }
}

TEST(VersionLines, FirstLine) {
  struct {
    std::string content, line;
  } table[] = {
      {"203\n205", "203"}, {"203\r\n205", "203"}, {"203\r205", "203"}, {"203", "203"},
      {"", ""},            {"\n203", ""},         {"\r\n", ""},        {"a b\tc\n", "a b\tc"},
  };
  for (const auto& c : table) EXPECT_EQ(first_line(c.content), c.line) << c.content;
}

TEST(VersionLines, UnreadableFilesAreNoVersion) {
  temp_dir dir;
  EXPECT_EQ(read_version_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_version_file(dir.path()), std::nullopt);  // a directory
  EXPECT_EQ(read_version_file(""), std::nullopt);
}

TEST(Names, DottedAndDerivedNames) {
  EXPECT_EQ(dotted(203), "2.0.3");
  EXPECT_EQ(dotted(1234), "1.2.3.4");
  EXPECT_EQ(dotted(7), "7");
  EXPECT_EQ(dotted(0), "0");
  EXPECT_EQ(dotted(100), "1.0.0");
  EXPECT_EQ(heal_archive_name(203), "quorvane-2.0.3-heal.zip");
  EXPECT_EQ(heal_archive_name(1234), "quorvane-1.2.3.4-heal.zip");
  // Patch and signature names carry the plain numbers, not dotted ones.
  EXPECT_EQ(patch_name(203, 205), "quorvane-patch-203-205.pwr");
  EXPECT_EQ(patch_name(206, 205), "quorvane-patch-206-205.pwr");
  EXPECT_EQ(signature_name(203), "quorvane203.sig");
}

}  // namespace
