// Version lines, the names built from version numbers, and the file name a
// release description gives.
#include "names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "release_description.h"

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
    {"7", 7},
    {"203\n205\n", 203},
    {"203\r\nabc\r\n", 203},
    {"203\rjunk", 203},
    {"203\n\n\n", 203},
    {"18446744073709551615\n", std::numeric_limits<version_number>::max()},
    // Leading zeros count against no bound.
    {"000000000000000000205\n", 205},
    {std::string(300, '0') + "203\n", 203},
    {std::string(5000, '0') + "18446744073709551615", std::numeric_limits<version_number>::max()},
    {std::string(300, '0') + "\n", 0},
    // Zeros over more than one block of reading, and ending at its edges.
    {std::string(3 * version_read_block + 5, '0') + "205\n", 205},
    {std::string(version_read_block - 1, '0') + "205", 205},
    {std::string(version_read_block, '0') + "205\r\n", 205},
    {std::string(2 * version_read_block, '0'), 0},
    {std::string(version_read_block, '0') + std::string(21, '1'), std::nullopt},
    {std::string(version_read_block + 7, '0') + "20a5\n", std::nullopt},
    {"0000", 0},
    {"00\r\n7\n", 0},
    {"0" + std::string(21, '1') + "\n", std::nullopt},  // one digit too many after the zero
    {"00 203\n", std::nullopt},
    {"0\n", 0},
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

// A source that hands out `content` in pieces of `piece` bytes (or fewer,
// when less is asked for).
struct piecewise {
  std::string content;
  std::size_t piece;
  std::size_t at = 0;          // bytes handed out
  std::size_t past_zeros = 0;  // `at` after the first piece with more than zeros
  long operator()(char* buffer, std::size_t size) {
    std::size_t n = std::min({piece, size, content.size() - at});
    std::string_view given = std::string_view(content).substr(at, n);
    std::copy(given.begin(), given.end(), buffer);
    at += n;
    if (past_zeros == 0 && given.find_first_not_of('0') != std::string_view::npos) past_zeros = at;
    return static_cast<long>(n);
  }
};

// The verdict must not depend on where reads end, and once past the zeros
// the reader takes in no more than one line's worth.
TEST(VersionLines, ReadInPiecesOfAnySize) {
  for (const line_case& c : version_lines) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                              std::size_t{20}, std::size_t{21}, std::size_t{4096},
                              version_read_block, version_read_block + 1}) {
      piecewise source{c.content, piece};
      EXPECT_EQ(read_version(std::ref(source)), c.version)
          << "content of " << c.content.size() << " bytes in pieces of " << piece;
      std::size_t zeros = std::min(c.content.find_first_not_of('0'), c.content.size());
      EXPECT_LE(source.at, std::max(source.past_zeros, zeros + longest_version_line + 1));
    }
  }
}

TEST(VersionLines, EndlessOrFailingSourceEnds) {
  // Endless digits after zeros in small pieces: read up to one byte past the
  // bound.
  std::size_t asked = 0;
  auto digits = [&asked](char* buffer, std::size_t size) {
    size = std::min<std::size_t>(size, 8);
    for (std::size_t i = 0; i < size; ++i) buffer[i] = asked + i < 1000 ? '0' : '7';
    asked += size;
    return static_cast<long>(size);
  };
  EXPECT_EQ(read_version(digits), std::nullopt);
  EXPECT_LE(asked, 1000 + longest_version_line + 1);
  int calls = 0;
  auto failing = [&calls](char* buffer, std::size_t) {
    buffer[0] = '2';
    return ++calls == 1 ? 1L : -1L;
  };
  EXPECT_EQ(read_version(failing), std::nullopt);
}

TEST(VersionLines, UnreadableFilesAreNoVersion) {
  temp_dir dir;
  EXPECT_EQ(read_version_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_version_file(dir.path()), std::nullopt);  // a directory
  EXPECT_EQ(read_version_file(""), std::nullopt);
  EXPECT_EQ(read_version_file(dir.path() + "/" + std::string(5000, 'x')), std::nullopt);
}

// None of these may block the reader or keep it reading.
TEST(VersionLines, FifosAndDevicesAreNoVersion) {
  temp_dir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_version_file(fifo), std::nullopt);
  for (const char* device : {"/dev/zero", "/dev/null"}) {
    std::string link = dir / "link";
    ::unlink(link.c_str());
    ASSERT_EQ(symlink(device, link.c_str()), 0);
    EXPECT_EQ(read_version_file(link), std::nullopt) << device;
  }
  // A link to a regular file is followed.
  write_file(dir / "rev", "204\n");
  ASSERT_EQ(symlink((dir / "rev").c_str(), (dir / "to-rev").c_str()), 0);
  EXPECT_EQ(read_version_file(dir / "to-rev"), 204u);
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

// A hash for every 256 KiB piece, as a mirror lists them for a large release.
std::string piece_hashes(std::size_t count) {
  std::string text = "<pieces length=\"262144\" type=\"sha-256\">\n";
  for (std::size_t i = 0; i < count; ++i) text += "  <hash>" + std::string(64, static_cast<char>('a' + i % 6)) + "</hash>\n";
  return text + "</pieces>\n";
}

// " a0=\"\" a1=\"\" ..." with `count` distinct names, then `tail`.
std::string many_attributes(int count, const std::string& tail) {
  std::string text;
  for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"\"";
  return text + tail;
}

// text with a comment after it that makes it `size` bytes in all.
std::string padded(const std::string& text, std::size_t size) {
  return text + "<!--" + std::string(size - text.size() - 7, ' ') + "-->";
}

TEST(ReleaseDescription, NamesItsOneFile) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n";
  const std::string body = "<size>1024</size><url>http://h/p</url></file>\n</metalink>\n";
  struct {
    std::string text;
    std::optional<std::string> name;
  } table[] = {
      {head + "  <file name=\"quorvane-2.0.5.tar.zst\">" + body, "quorvane-2.0.5.tar.zst"},
      {head + "<file name='a.tar'>" + body, "a.tar"},
      {head + "<file name=\"quorvane-2.0.5.tar.zst\">" + piece_hashes(80000) + body,
       "quorvane-2.0.5.tar.zst"},
      {head + "<file\n  name = \"a b\"\tother=\"x\">" + body, "a b"},
      {"<file name=\"x&amp;&lt;&gt;&quot;&apos;y\"/>", "x&<>\"'y"},
      {"<file name=\"a>b\">", "a>b"},
      // What the mirror pads its descriptions with, and look-alikes.
      {"<!-- <file name=\"evil\"> --><file name=\"good\"/>", "good"},
      {"<![CDATA[<file name=\"evil\">]]><file name=\"good\"/>", "good"},
      {"<?pi <file name=\"evil\"> ?><file name=\"good\"/>", "good"},
      {"<files name=\"evil\"/><file name=\"good\"/>", "good"},
      {"<file filename=\"evil\" name=\"good\"/>", "good"},
      // Whatever prefix the writer chose, a file element is one.
      {"<ml:metalink xmlns:ml=\"urn:ietf:params:xml:ns:metalink\">\n"
       "  <ml:file name=\"quorvane-2.0.5.tar.zst\"><ml:size>1</ml:size></ml:file>\n"
       "</ml:metalink>\n",
       "quorvane-2.0.5.tar.zst"},
      {"<m:file name=\"evil\"/><file name=\"good\"/>", std::nullopt},
      {"<m:files name=\"evil\"/><file name=\"good\"/>", "good"},
      {"<file ml:name=\"evil\" name=\"good\"/>", "good"},
      {"\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<metalink>\r\n"
       "<file name=\"quorvane-2.0.5.tar.zst\">\r\n</file>\r\n</metalink>\r\n",
       "quorvane-2.0.5.tar.zst"},
      {"<url note=\"<file name='evil'>\"/><file name=\"good\"/>", std::nullopt},
      {"<url note='<file name=\"evil\">'/><file name=\"good\"/>", std::nullopt},
      // No name, or no single plain one.
      {head + "</metalink>\n", std::nullopt},
      {"<file size=\"1\"/>", std::nullopt},
      {"<file name=\"a\"/><file name=\"b\"/>", std::nullopt},
      {"<file name=\"a\" name=\"b\"/>", std::nullopt},
      // One element with very many attributes, and the same with a repeat
      // at its end: a repeat is found however far apart the two are.
      {"<metalink" + many_attributes(100000, "") + "><file name=\"good\"/></metalink>", "good"},
      {"<metalink" + many_attributes(100000, " a0=\"\"") + "><file name=\"good\"/></metalink>",
       std::nullopt},
      {"<file" + many_attributes(100000, " name=\"second\"") + " name=\"good\"/>", std::nullopt},
      {"<file name=\"good\"" + many_attributes(100000, "") + "/>", "good"},
      {"<file name=\"good\"" + many_attributes(7, " a6=''") + "/>", std::nullopt},
      {"<file name=\"good\"" + many_attributes(8, " name=''") + "/>", std::nullopt},
      {"<file name=\"good\"" + many_attributes(9, "") + "/>", "good"},
      // Up to the bound on a description's size, and a byte past it.
      {padded("<file name=\"good\"/>", largest_release_description), "good"},
      {padded("<file name=\"good\"/>", largest_release_description + 1), std::nullopt},
      {"<file name=\"\"/>", std::nullopt},
      {"<file name=\"../x\"/>", std::nullopt},
      {"<file name=\"a/b\"/>", std::nullopt},
      {"<file name=\"..\"/>", std::nullopt},
      {"<file name=\".\"/>", std::nullopt},
      {std::string("<file name=\"a\0b\"/>", 17), std::nullopt},
      {"<file name=\"a&#47;b\"/>", std::nullopt},
      {"<file name=\"a&x;\"/>", std::nullopt},
      // Not well formed where it is read.
      {"<file name=\"a", std::nullopt},
      {"<file name=\"a\"", std::nullopt},
      {"<file name=a/>", std::nullopt},
      {"<file name/>", std::nullopt},
      {"<file name=\"a\"x=\"b\"/>", std::nullopt},
      {"<!-- <file name=\"a\"/>", std::nullopt},
      {"<!DOCTYPE m [<!ENTITY e \"x\">]><file name=\"a&e;\"/>", std::nullopt},
      {"<", std::nullopt},
      {"< file name=\"a\"/>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : table) {
    EXPECT_EQ(described_file_name(c.text), c.name)
        << c.text.substr(0, 200) << (c.text.size() > 200 ? "..." : "");
  }
}

}  // namespace
