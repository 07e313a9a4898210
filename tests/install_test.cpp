// New Install against the real aria2c, tar and zstd, a loopback mirror and
// the real Tk shell; recording stand-ins where the exact arguments matter.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "names.h"
#include "quorvd.h"
#include "servers.h"
#include "test_env.h"
#include "tk_bridge.h"

using namespace testenv;
namespace fs = std::filesystem;

namespace {

const std::string latest_meta4 = "quorvane-latest.meta4";

std::string archive_name(int version) { return "quorvane-" + dotted(version) + ".tar.zst"; }

// A loopback port that nothing listens on: bound once by the kernel's
// choice, then released.
int unused_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    throw std::runtime_error("bind");
  }
  close(s);
  return ntohs(a.sin_port);
}

std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  if (!p) throw std::runtime_error("popen " + command);
  std::string text;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, p.get())) text.append(buffer, n);
  return text;
}

// What tar -v prints for the archive: its member list.
std::string listing_of(const std::string& archive) {
  return command_output("tar -t -I zstd -f '" + archive + "'");
}

void set_mtime(const std::string& path, time_t when) {
  utimbuf times{when, when};
  if (utime(path.c_str(), &times) != 0) throw std::runtime_error("utime " + path);
}

// Relative path -> content of every file below root; directories map to "/".
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    tree[rel] = e.is_directory() ? "/" : read_file(e.path().string());
  }
  return tree;
}

std::vector<bool> button_states() {
  return {enabled(quorv::button0), enabled(quorv::button1), enabled(quorv::button2),
          enabled(quorv::button3)};
}

void set_buttons(const std::vector<bool>& on) {
  const std::string buttons[] = {quorv::button0, quorv::button1, quorv::button2, quorv::button3};
  for (std::size_t i = 0; i < 4; ++i) {
    if (on[i]) {
      tcl({buttons[i], "configure", "-state", "normal"});
    } else {
      tcl({buttons[i], "state", "disabled"});
    }
  }
}

void fill_box(const std::string& text) {
  tcl({quorv::statusbox, "configure", "-state", "normal"});
  tcl({quorv::statusbox, "insert", "end", text});
  tcl({quorv::statusbox, "configure", "-state", "disabled"});
}

struct insert_seen {
  long long ms;
  std::string text;
};

// Notes the time of every insert into the status box, in the shell itself,
// so the pauses can be measured where the user sees them.
void trace_inserts() {
  tcl({"set", "::inserts", ""});
  tcl({"proc", "::note_insert", "cmd op",
       "if {[lindex $cmd 1] eq {insert}} {lappend ::inserts [list [clock milliseconds] "
       "[lindex $cmd 3]]}"});
  tcl({"proc", "::insert_field", "i j", "lindex $::inserts $i $j"});
  tcl({"proc", "::insert_count", "", "llength $::inserts"});
  tcl({"trace", "add", "execution", quorv::statusbox, "enter", "::note_insert"});
}

std::vector<insert_seen> inserts() {
  std::vector<insert_seen> seen;
  int n = std::stoi(tcl({"::insert_count"}));
  for (int i = 0; i < n; ++i) {
    std::string at = std::to_string(i);
    seen.push_back({std::stoll(tcl({"::insert_field", at, "0"})), tcl({"::insert_field", at, "1"})});
  }
  return seen;
}

// Index of the first insert of `text` at or after `from`, or -1.
int find_insert(const std::vector<insert_seen>& seen, const std::string& text,
                std::size_t from = 0) {
  for (std::size_t i = from; i < seen.size(); ++i) {
    if (seen[i].text == text) return static_cast<int>(i);
  }
  return -1;
}

class Install : public ::testing::Test {
 protected:
  // Publishes tools/sample as `version` on a loopback mirror, started on the
  // first call.
  void serve(int version) {
    if (!server) server = std::make_unique<loopback_server>(mirror_root.path());
    publish_release(mirror_root.path(), sample_tree(), version, server->host());
  }
  std::string published(const std::string& name) const {
    return mirror_root.path() + "/pub/downloader/" + name;
  }
  // A real release archive of `version`, made off the mirror.
  std::string make_archive(int version) {
    publish_release(scratch.path(), sample_tree(), version, "127.0.0.1:9");
    return scratch.path() + "/pub/downloader/" + archive_name(version);
  }
  void place_archive(int version) {
    write_file(rt.tempdir() + "/" + archive_name(version), read_file(make_archive(version)));
  }
  void start(const std::string& mirror_host) { start_app(test_settings(rt, mirror_host)); }
  void start_served() { start(server->host()); }
  void set_userdir(const std::string& dir) { tk::set_variable("userdir", dir); }

  runtime rt;
  temp_dir mirror_root{"quorv-mirror"};
  temp_dir scratch{"quorv-scratch"};
  temp_dir target{"quorv-target"};
  std::unique_ptr<loopback_server> server;
};

TEST_F(Install, FreshInstallUnpacksTheReleaseAndShowsEveryPartInOrder) {
  serve(203);
  start_served();
  set_userdir(target.path());
  trace_inserts();

  auto begun = std::chrono::steady_clock::now();
  press(quorv::button1);
  auto took = std::chrono::steady_clock::now() - begun;

  EXPECT_EQ(tree_of(target.path()), tree_of(sample_tree()));
  std::string text = box_text();
  std::size_t unpacking = text.find("Unpacking.. \n");
  ASSERT_NE(unpacking, std::string::npos) << text;
  std::string agent_lines = text.substr(0, unpacking);
  EXPECT_NE(agent_lines.find("Download Results"), std::string::npos) << agent_lines;
  EXPECT_EQ(agent_lines.back(), '\n');
  std::string listing = listing_of(rt.tempdir() + "/" + archive_name(203));
  ASSERT_NE(listing, "");
  EXPECT_EQ(text.substr(unpacking), "Unpacking.. \n" + listing + "\n" + "\n Unpacked!\n");
  EXPECT_FALSE(box_writable());
  EXPECT_EQ(button_states(), std::vector<bool>(4, false));
  tcl({"update", "idletasks"});
  std::string view = tcl({quorv::statusbox, "yview"});
  EXPECT_EQ(view.substr(view.rfind(' ') + 1), "1.0") << "scrolled to the end: " << view;

  EXPECT_GE(took, std::chrono::seconds(7));
  std::vector<insert_seen> seen = inserts();
  int u = find_insert(seen, "Unpacking.. \n");
  ASSERT_GT(u, 0);
  EXPECT_GE(seen[u].ms - seen[u - 1].ms, 5000) << "after the agent's last line";
  int blank = find_insert(seen, "\n", u);
  ASSERT_GT(blank, u);
  ASSERT_LT(blank + 1, static_cast<int>(seen.size()));
  EXPECT_GE(seen[blank + 1].ms - seen[blank].ms, 2000) << "before the error lines";
}

// The directory text must reach tar untouched by Tcl or a shell.
TEST_F(Install, AgentAndUnpackerReceiveExactlyTheirArguments) {
  rt.record_tool("aria2c", "agent line one\nagent line two\n", 0);
  rt.record_tool("tar");
  write_file(rt.tempdir() + "/" + archive_name(203), "stands for an archive");
  write_file(rt.tempdir() + "/" + latest_meta4, "stale description");
  write_file(rt.tempdir() + "/current", "203\n");
  start("127.0.0.1:9");
  std::string marker = scratch / "X";
  std::string dir = "a dir [exec touch " + marker + "] {b} $c;d";
  set_userdir(dir);

  press(quorv::button1);

  std::vector<std::vector<std::string>> agent_runs = rt.recorded_runs("aria2c");
  std::vector<std::string> agent_args = {
      "--enable-color=false", "-x 16", "-UQuorvFetchgui2024-06-04",
      "--allow-piece-length-change=true", "-j 16", "--optimize-concurrent-downloads=true", "-V",
      "--auto-file-renaming=false", "-c", "--allow-overwrite=true", "--console-log-level=error",
      "--summary-interval=5", "--bt-hash-check-seed=false", "--seed-time=0", "-d", rt.tempdir(),
      "http://127.0.0.1:9/pub/downloader/quorvane-latest.meta4"};
  ASSERT_EQ(agent_runs.size(), 1u);
  EXPECT_EQ(agent_runs[0], agent_args);
  std::vector<std::vector<std::string>> tar_runs = rt.recorded_runs("tar");
  std::vector<std::string> tar_args = {
      "-kxv", "-I", "bin/zstd", "-f", rt.tempdir() + "/" + archive_name(203), "-C", dir};
  ASSERT_EQ(tar_runs.size(), 1u);
  EXPECT_EQ(tar_runs[0], tar_args);
  EXPECT_FALSE(file_exists(marker));

  EXPECT_EQ(box_text(), "agent line one\nagent line two\nUnpacking.. \n\n\n Unpacked!\n");
  EXPECT_FALSE(file_exists(rt.tempdir() + "/" + latest_meta4));
  EXPECT_EQ(read_file(rt.tempdir() + "/current"), "203\n");
  EXPECT_EQ(read_file(rt.tempdir() + "/" + archive_name(203)), "stands for an archive");
}

// aria2c keeps a local description of the published one's size, and would
// then re-check the old archive instead of fetching the new one.
TEST_F(Install, NewReleaseWithSameSizeDescriptionIsFetched) {
  serve(203);
  start_served();
  temp_dir second{"quorv-target2"};
  set_userdir(target.path());
  press(quorv::button1);
  ASSERT_EQ(read_file(target / "quorvane/rev.txt"), "203\n");

  serve(205);
  ASSERT_EQ(fs::file_size(rt.tempdir() + "/" + latest_meta4), fs::file_size(published(latest_meta4)));
  write_file(rt.tempdir() + "/current", "203\n");
  write_file(rt.tempdir() + "/unrelated.txt", "left alone\n");
  set_userdir(second.path());
  quorv::installproc();

  EXPECT_EQ(read_file(second / "quorvane/rev.txt"), "205\n");
  EXPECT_NE(box_text().find("quorvane/rev.txt\n"), std::string::npos);
  EXPECT_EQ(read_file(rt.tempdir() + "/current"), "203\n");
  EXPECT_EQ(read_file(rt.tempdir() + "/unrelated.txt"), "left alone\n");
  EXPECT_TRUE(file_exists(rt.tempdir() + "/" + archive_name(203)));
  EXPECT_EQ(read_file(rt.tempdir() + "/" + archive_name(205)), read_file(published(archive_name(205))));
}

// Left-over files that are not the release archive (names beside the
// pattern) must not be taken however new they are.
void place_decoys(const std::string& tempdir, time_t when) {
  for (const char* name : {"quorvane-2.0.10.tar.zst", "quorvane-2.0.9.tar.zst.aria2",
                           "xquorvane-2.0.9.tar.zst", "quorvane-2.0.9.tar.zstd"}) {
    std::string path = tempdir + "/" + name;
    write_file(path, "not an archive");
    set_mtime(path, when);
  }
}

struct newest_case {
  const char* name;
  time_t age_203, age_205;  // seconds before now
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const newest_case& c, std::ostream* os) { *os << c.name; }

class NewestArchive : public Install, public ::testing::WithParamInterface<newest_case> {};

// Readdir order cannot be chosen, so each archive is made the newest in turn:
// in one of the runs the newest is not the last listed.
TEST_P(NewestArchive, IsTheOneUnpacked) {
  rt.record_tool("aria2c", "", 0);
  place_archive(203);
  place_archive(205);
  time_t now = time(nullptr);
  std::string a203 = rt.tempdir() + "/" + archive_name(203);
  std::string a205 = rt.tempdir() + "/" + archive_name(205);
  set_mtime(a203, now - GetParam().age_203);
  set_mtime(a205, now - GetParam().age_205);
  place_decoys(rt.tempdir(), now);
  start("127.0.0.1:9");
  set_userdir(target.path());

  std::string expected;
  if (GetParam().age_203 < GetParam().age_205) {
    expected = "203\n";
  } else if (GetParam().age_205 < GetParam().age_203) {
    expected = "205\n";
  } else {
    // A tie goes to the one listed last.
    DIR* d = opendir(rt.tempdir().c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == archive_name(203)) expected = "203\n";
      if (name == archive_name(205)) expected = "205\n";
    }
    closedir(d);
  }

  quorv::installproc();

  EXPECT_EQ(read_file(target / "quorvane/rev.txt"), expected) << box_text();
  EXPECT_NE(box_text().find("\n Unpacked!\n"), std::string::npos) << box_text();
}

INSTANTIATE_TEST_SUITE_P(Ages, NewestArchive,
                         ::testing::Values(newest_case{"OlderNameNewer", 100, 200},
                                           newest_case{"NewerNameNewer", 200, 100},
                                           newest_case{"Tie", 100, 100}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Install, OverAnExistingCopyKeepsItsFilesAndSaysSo) {
  serve(205);
  make_dirs(target / "quorvane/data");
  write_file(target / "quorvane/rev.txt", "203\n");
  write_file(target / "quorvane/data/mod.cfg", "mine\n");
  start_served();
  set_userdir(target.path());
  trace_inserts();

  press(quorv::button1);

  EXPECT_EQ(read_file(target / "quorvane/rev.txt"), "203\n");
  EXPECT_EQ(read_file(target / "quorvane/data/mod.cfg"), "mine\n");
  std::string sample = sample_tree();
  for (const char* kept : {"quorvane/data/maps/harbor.txt", "quorvane/data/maps/ridge.txt",
                           "quorvane/docs/readme.txt"}) {
    EXPECT_EQ(read_file(target / kept), read_file(sample + "/" + kept)) << kept;
  }
  std::string text = box_text();
  std::string listing = listing_of(rt.tempdir() + "/" + archive_name(205));
  std::size_t listed = text.find("Unpacking.. \n" + listing + "\n");
  ASSERT_NE(listed, std::string::npos) << text;
  std::string errors = text.substr(listed + 13 + listing.size() + 1);
  EXPECT_NE(errors.find("tar: quorvane/rev.txt: Cannot open: File exists\n"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("tar: quorvane/data/mod.cfg: Cannot open: File exists\n"),
            std::string::npos)
      << errors;
  const std::string closing = "\n Unpacked with errors?\n";
  ASSERT_GT(errors.size(), closing.size());
  EXPECT_EQ(errors.substr(errors.size() - closing.size()), closing);
  EXPECT_FALSE(box_writable());
  EXPECT_EQ(button_states(), std::vector<bool>(4, false));

  std::vector<insert_seen> seen = inserts();
  int blank = find_insert(seen, "\n", find_insert(seen, "Unpacking.. \n"));
  ASSERT_GT(blank, 0);
  ASSERT_LT(blank + 1, static_cast<int>(seen.size()));
  EXPECT_NE(seen[blank + 1].text.find("Cannot open"), std::string::npos) << seen[blank + 1].text;
  EXPECT_GE(seen[blank + 1].ms - seen[blank].ms, 2000);
}

TEST_F(Install, MissingDirectoryIsReportedByTheUnpacker) {
  serve(203);
  start_served();
  std::string missing = target / "missing";
  set_userdir(missing);

  quorv::installproc();

  std::string text = box_text();
  std::size_t blank = text.find("Unpacking.. \n\n");
  ASSERT_NE(blank, std::string::npos) << text;
  std::string errors = text.substr(blank + 14);
  EXPECT_NE(errors.find("tar: " + missing + ": Cannot open: No such file or directory\n"),
            std::string::npos)
      << errors;
  ASSERT_GE(errors.size(), 24u) << errors;
  EXPECT_EQ(errors.substr(errors.size() - 24), "\n Unpacked with errors?\n") << errors;
  EXPECT_FALSE(file_exists(missing));
}

TEST_F(Install, NoArchiveAtAllIsSaid) {
  rt.record_tool("aria2c", "fetched nothing\n", 0);
  rt.record_tool("tar");
  place_decoys(rt.tempdir(), time(nullptr));
  // Only a regular file of that name is a stale description.
  make_dirs(rt.tempdir() + "/" + latest_meta4);
  start("127.0.0.1:9");
  set_userdir(target.path());
  std::vector<bool> before = {true, true, false, true};
  set_buttons(before);

  press(quorv::button1);

  EXPECT_EQ(box_text(), "fetched nothing\nUnpacking.. \nno release archive found?\n");
  EXPECT_FALSE(box_writable());
  EXPECT_EQ(button_states(), before);
  EXPECT_TRUE(rt.recorded_runs("tar").empty());
  EXPECT_TRUE(fs::is_directory(rt.tempdir() + "/" + latest_meta4));
}

// Two presses that reach the program before the buttons go grey.
TEST_F(Install, PressDuringARunStartsNothing) {
  rt.record_tool("aria2c", "", 1);
  start("127.0.0.1:9");
  set_userdir(target.path());

  tcl({"eval", quorv::button1 + " invoke; " + quorv::button1 + " invoke"});

  EXPECT_EQ(rt.recorded_runs("aria2c").size(), 1u);
  EXPECT_EQ(box_text(), "download failed?\n");
}

enum class failure { mirror_down, archive_missing, agent_missing };

struct failed_download_case {
  const char* name;
  failure how;
};

void PrintTo(const failed_download_case& c, std::ostream* os) { *os << c.name; }

class FailedDownload : public Install, public ::testing::WithParamInterface<failed_download_case> {};

// An archive from an earlier release lies in tempdir: it must not be
// installed in place of the one that failed.
TEST_P(FailedDownload, UnpacksNothingAndRestoresTheButtons) {
  place_archive(203);
  std::string host = "127.0.0.1:" + std::to_string(unused_port());
  if (GetParam().how == failure::archive_missing) {
    serve(205);
    ASSERT_EQ(::unlink(published(archive_name(205)).c_str()), 0);
    host = server->host();
  }
  if (GetParam().how == failure::agent_missing) rt.remove_tool("aria2c");
  start(host);
  set_userdir(target.path());
  std::vector<bool> before = {true, true, true, false};
  set_buttons(before);
  fill_box("from before\n");

  press(quorv::button1);

  std::string text = box_text();
  const std::string failed = "download failed?\n";
  ASSERT_GE(text.size(), failed.size()) << text;
  EXPECT_EQ(text.substr(text.size() - failed.size()), failed) << text;
  EXPECT_EQ(text.find("from before"), std::string::npos);
  EXPECT_EQ(text.find("Unpacking"), std::string::npos) << text;
  if (GetParam().how == failure::agent_missing) {
    EXPECT_EQ(text, failed);
  }
  EXPECT_TRUE(fs::is_empty(target.path()));
  EXPECT_FALSE(box_writable());
  EXPECT_EQ(button_states(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedDownload,
    ::testing::Values(failed_download_case{"MirrorDown", failure::mirror_down},
                      failed_download_case{"ArchiveMissing", failure::archive_missing},
                      failed_download_case{"AgentMissing", failure::agent_missing}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ArchivePattern, WholeNameWithOneCharacterPerPlace) {
  struct row {
    const char* name;
    bool matches;
  } table[] = {
      {"quorvane-2.0.3.tar.zst", true},
      {"quorvane-9.9.9.tar.zst", true},
      {"quorvane-a.b.c.tar.zst", true},
      {"quorvane-...tar.zst", false},  // a place may not be empty
      {"quorvane-......tar.zst", true},  // dots in all three places
      {"quorvane-2.1x3.tar.zst", false},
      {"quorvane-2.0.10.tar.zst", false},
      {"quorvane-20.0.3.tar.zst", false},
      {"quorvane-2.0.3.tar.zst.aria2", false},
      {"quorvane-2.0.3.tar.zstd", false},
      {"quorvane-2.0.3.tar.zs", false},
      {"xquorvane-2.0.3.tar.zst", false},
      {"quorvane2.0.3.tar.zst", false},
      {"Quorvane-2.0.3.tar.zst", false},
      {"quorvane-2.0.tar.zst", false},
      {"quorvane-2.0.3.tar", false},
      {"quorvane-latest.meta4", false},
      {"", false},
  };
  for (const row& r : table) EXPECT_EQ(matches_archive_pattern(r.name), r.matches) << r.name;
}

}  // namespace
