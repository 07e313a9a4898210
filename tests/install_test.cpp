// New Install against the real aria2c, tar and zstd, a loopback mirror and
// the real Tk shell; recording stand-ins where the exact arguments matter.
// Last, what New Install, Upgrade and the lookup take from the shared
// temporary directory when others have planted entries there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "names.h"
#include "release_description.h"
#include "quorvd.h"
#include "servers.h"
#include "test_env.h"
#include "tk_bridge.h"

using namespace testenv;
namespace fs = std::filesystem;

namespace {

const std::string latest_meta4 = "quorvane-latest.meta4";

using runs = std::vector<std::vector<std::string>>;

bool ends_with(const std::string& text, const std::string& tail) {
  // The size check comes first so that compare is never given a start position before the
  // beginning of a shorter text.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// For example archive_name(203) is "quorvane-" + dotted(203) + ".tar.zst", the name tar is given
// with -f and the description's file element carries.
std::string archive_name(int version) { return "quorvane-" + dotted(version) + ".tar.zst"; }

// A release description as the mirror publishes it; or as other writers lay
// it out, with a namespace prefix on its elements (as "ml:"), other line
// ends, or more inside the file element.
std::string description_naming(const std::string& archive, const std::string& prefix = "",
                               const std::string& eol = "\n", const std::string& inside = "") {
  // The prefix must end in its separator: "ml:" gives the declaration xmlns:ml, while an empty
  // prefix gives the default xmlns.
  const std::string& p = prefix;
  std::string ns = p.empty() ? "xmlns" : "xmlns:" + p.substr(0, p.size() - 1);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + eol +
         "<" + p + "metalink " + ns + "=\"urn:ietf:params:xml:ns:metalink\">" + eol +
         "  <" + p + "file name=\"" + archive + "\">" + eol +
         "    <" + p + "size>21</" + p + "size>" + eol +
         "    <" + p + "url>http://127.0.0.1:9/pub/downloader/" + archive + "</" + p + "url>" +
         eol + inside +
         "  </" + p + "file>" + eol +
         "<!-- <file name=\"quorvane-2.0.3.tar.zst\"> -->" + eol +
         "</" + p + "metalink>" + eol;
}

// A loopback port that nothing listens on: bound once by the kernel's
// choice, then released.
int unused_port() {
  // SOCK_CLOEXEC keeps the short-lived socket out of any tool started while it is open.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket");
  // The zeroed address leaves sin_port at 0, so bind lets the kernel choose a free port;
  // getsockname then reads back which one it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The socket is closed on this error path too, before throwing.
    close(s);
    throw std::runtime_error("bind");
  }
  close(s);
  // The socket is closed before returning, so nothing listens on the returned port, which
  // FailedDownload uses as a mirror that is down.
  return ntohs(a.sin_port);
}

// What tar -v prints for the archive: its member list.
std::string listing_of(const std::string& archive) {
  // tar -t lists the members without unpacking; the install runs tar with -v, which prints the
  // same names, so the box can be compared with this text.
  proc::tool_run tar = proc::start_tool("tar", {"-t", "-I", "zstd", "-f", archive});
  std::string text;
  // Lines are read until the tool's output ends; the newline each read drops is put back, so the
  // result ends in "\n" unless the archive lists nothing.
  while (std::optional<std::string> line = proc::read_line(tar, proc::pipe_id::out)) {
    text += *line + "\n";
  }
  proc::close_pipe(tar, proc::pipe_id::out);
  proc::close_pipe(tar, proc::pipe_id::in);
  return text;
}

// Access and modification times are both set to `when`; the tests pass a time in the future so
// that any choice by newest file would pick the decoy.
void set_mtime(const std::string& path, time_t when) {
  utimbuf times{when, when};
  if (utime(path.c_str(), &times) != 0) throw std::runtime_error("utime " + path);
}

// Relative path -> content of every file below root; directories map to "/".
std::map<std::string, std::string> tree_of(const std::string& root) {
  // A std::map keeps the paths sorted, so two trees compare equal exactly when they hold the same
  // names with the same contents.
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // Directories get "/" so that an empty directory still shows in the comparison and cannot be
    // mistaken for an empty file.
    tree[rel] = e.is_directory() ? "/" : read_file(e.path().string());
  }
  return tree;
}

// The order button0..button3 matches the vectors given to set_buttons and the expectations in the
// tests.
std::vector<bool> button_states() {
  return {enabled(quorv::button0), enabled(quorv::button1), enabled(quorv::button2),
          enabled(quorv::button3)};
}

// `on` must hold at least four values, one per button in the same order as button_states.
void set_buttons(const std::vector<bool>& on) {
  const std::string buttons[] = {quorv::button0, quorv::button1, quorv::button2, quorv::button3};
  for (std::size_t i = 0; i < 4; ++i) {
    if (on[i]) {
      // Enabling and disabling use two different widget commands; both must leave `enabled`
      // reporting the value asked for, so a test can check that a run restored them.
      tcl({buttons[i], "configure", "-state", "normal"});
    } else {
      tcl({buttons[i], "state", "disabled"});
    }
  }
}

// The status box is kept disabled; it is unlocked only for the insert and locked again, so
// box_writable stays false afterwards, as the program itself leaves it.
void fill_box(const std::string& text) {
  tcl({quorv::statusbox, "configure", "-state", "normal"});
  tcl({quorv::statusbox, "insert", "end", text});
  tcl({quorv::statusbox, "configure", "-state", "disabled"});
}

// Identity (device and inode), type with permissions, and owner of an entry, enough to tell
// whether a run replaced, retyped, rechmodded or rechowned it.
struct entry_state {
  bool exists;
  dev_t dev;
  ino_t ino;
  mode_t mode;
  uid_t uid;
  // Defaulted comparison: all five fields must match.
  bool operator==(const entry_state&) const = default;
};

entry_state state_of(const std::string& path) {
  struct stat st{};
  // lstat describes a symbolic link itself, not what it leads to. When nothing stands at the path,
  // st stays zero-filled, so two states of the same absent path compare equal.
  bool exists = lstat(path.c_str(), &st) == 0;
  return {exists, st.st_dev, st.st_ino, st.st_mode, st.st_uid};
}

// One insert into the status box: the shell's clock in milliseconds when it began, and the text
// inserted.
struct insert_seen {
  long long ms;
  std::string text;
};

// Notes the time of every insert into the status box, in the shell itself,
// so the pauses can be measured where the user sees them.
void trace_inserts() {
  // Must run after start, since the trace is attached to the status box widget command, which must
  // already exist.
  tcl({"set", "::inserts", ""});
  // The trace passes the whole command line; word 1 is the subcommand and, for "insert end text",
  // word 3 is the text, so other subcommands such as configure and delete are not noted.
  tcl({"proc", "::note_insert", "cmd op",
       "if {[lindex $cmd 1] eq {insert}} {lappend ::inserts [list [clock milliseconds] "
       "[lindex $cmd 3]]}"});
  // ::insert_field and ::insert_count let the C++ side read the list back one field at a time,
  // without parsing Tcl list syntax.
  tcl({"proc", "::insert_field", "i j", "lindex $::inserts $i $j"});
  tcl({"proc", "::insert_count", "", "llength $::inserts"});
  tcl({"trace", "add", "execution", quorv::statusbox, "enter", "::note_insert"});
}

std::vector<insert_seen> inserts() {
  std::vector<insert_seen> seen;
  // The count is read once, so only the inserts made before this call are returned, in the order
  // they happened.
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
    // The server is made only once; later calls publish a further version onto the same mirror,
    // which the same-size test relies on.
    if (!server) server = std::make_unique<loopback_server>(mirror_root.path());
    publish_release(mirror_root.path(), sample_tree(), version, server->host());
  }
  std::string published(const std::string& name) const {
    return mirror_root.path() + "/pub/downloader/" + name;
  }
  // A real release archive of `version`, made off the mirror.
  std::string make_archive(int version) {
    // The host given here ends up in the release description; since the archive is copied rather
    // than downloaded, that host is never contacted.
    publish_release(scratch.path(), sample_tree(), version, "127.0.0.1:9");
    return scratch.path() + "/pub/downloader/" + archive_name(version);
  }
  void place_archive(int version) {
    // Copies a real archive into tempdir, as an earlier run would have left it, so tests can check
    // that it is never taken in place of the one the description names.
    write_file(rt.tempdir() + "/" + archive_name(version), read_file(make_archive(version)));
  }
  // The agent stand-in notes what stands at each path it will save to
  // (stat's "%F %u %h %a", or "absent"), records its run, then saves what the
  // real one would have fetched: each file in `saves` goes into tempdir where
  // nothing or an empty regular file stands under its name.
  void record_agent(const std::string& output = "", int status = 0) {
    rt.record_tool("aria2c", output, status);
    std::string recorder = fs::read_symlink(rt.root() + "/bin/aria2c").string();
    std::string script = rt.root() + "/saving-agent.sh";
    // The copy happens only when the source is a regular file, the target is not a symbolic link,
    // and the target is either absent or an empty regular file, so planted entries keep their
    // content. The recorder is exec'd last, with the original arguments, so its recorded run,
    // output and exit status stay as record_tool set them.
    write_file(script, "#!/bin/sh\nfor f in " + sh_quoted(saves.path()) + "/*; do\n"
                       "  t=" + sh_quoted(rt.tempdir()) + "/\"${f##*/}\"\n"
                       "  seen=$(stat -c '%F %u %h %a' \"$t\" 2>/dev/null) || seen=absent\n"
                       "  printf '%s\\t%s\\n' \"$t\" \"$seen\" >> " + sh_quoted(agent_saw_file()) + "\n"
                       "  if [ -f \"$f\" ] && ! [ -h \"$t\" ] && ! [ -s \"$t\" ] &&\n"
                       "     { ! [ -e \"$t\" ] || [ -f \"$t\" ]; }; then cat \"$f\" > \"$t\"; fi\n"
                       "done\nexec " + sh_quoted(recorder) + " \"$@\"\n");
    chmod(script.c_str(), 0755);
    rt.install_tool("aria2c", script);
  }
  // One line per path per agent run: the path, a tab, then the stat text or "absent".
  std::string agent_saw_file() const { return rt.root() + "/agent-saw"; }
  // What the stand-in found at path as each run started, in order.
  std::vector<std::string> agent_saw(const std::string& path) const {
    std::vector<std::string> seen;
    if (!file_exists(agent_saw_file())) return seen;
    std::string text = read_file(agent_saw_file());
    // Lines are split on newlines; only those beginning with exactly `path` and a tab are kept,
    // with the prefix stripped, so a path that is a prefix of another is not mixed up with it.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t eol = text.find('\n', at);
      std::string line = text.substr(at, eol - at);
      at = eol + 1;
      if (line.rfind(path + "\t", 0) == 0) seen.push_back(line.substr(path.size() + 1));
    }
    return seen;
  }
  void start(const std::string& mirror_host) { start_app(test_settings(rt, mirror_host)); }
  // Only valid after serve, which creates the server.
  void start_served() { start(server->host()); }
  // Sets the same shell variable the install and upgrade procedures read for the target directory.
  void set_userdir(const std::string& dir) { tk::set_variable("userdir", dir); }

  runtime rt;
  temp_dir mirror_root{"quorv-mirror"};
  temp_dir scratch{"quorv-scratch"};
  temp_dir target{"quorv-target"};
  temp_dir saves{"quorv-saves"};
  std::unique_ptr<loopback_server> server;
};

TEST_F(Install, FreshInstallUnpacksTheReleaseAndShowsEveryPartInOrder) {
  serve(203);
  start_served();
  set_userdir(target.path());
  trace_inserts();

  auto begun = std::chrono::steady_clock::now();
  // The press runs the whole install before returning, so the timing and every check below see the
  // finished run.
  press(quorv::button1);
  auto took = std::chrono::steady_clock::now() - begun;

  // The unpacked target must hold the sample tree's names and contents, no more and no less.
  EXPECT_EQ(tree_of(target.path()), tree_of(sample_tree()));
  std::string text = box_text();
  std::size_t unpacking = text.find("Unpacking.. \n");
  ASSERT_NE(unpacking, std::string::npos) << text;
  // Everything before "Unpacking.. " is the agent's own output, which must end with a full line so
  // the unpacking message starts on a line of its own.
  std::string agent_lines = text.substr(0, unpacking);
  EXPECT_NE(agent_lines.find("Download Results"), std::string::npos) << agent_lines;
  EXPECT_EQ(agent_lines.back(), '\n');
  std::string listing = listing_of(rt.tempdir() + "/" + archive_name(203));
  ASSERT_NE(listing, "");
  // After the heading come tar's listing from -v, a blank line, tar's error lines (none here), a
  // blank line and the closing word: the listing check pins the exact member order.
  EXPECT_EQ(text.substr(unpacking), "Unpacking.. \n" + listing + "\n" + "\n Unpacked!\n");
  EXPECT_FALSE(box_writable());
  // After a successful install every button stays disabled.
  EXPECT_EQ(button_states(), std::vector<bool>(4, false));
  // The view is only correct once pending geometry work is done; the second fraction of yview is
  // 1.0 when the end of the text is in sight.
  tcl({"update", "idletasks"});
  std::string view = tcl({quorv::statusbox, "yview"});
  EXPECT_EQ(view.substr(view.rfind(' ') + 1), "1.0") << "scrolled to the end: " << view;

  // The run pauses at least 5 s after the agent's output and 2 s before tar's error lines, 7 s in
  // all, both measured below in the shell.
  EXPECT_GE(took, std::chrono::seconds(7));
  std::vector<insert_seen> seen = inserts();
  int u = find_insert(seen, "Unpacking.. \n");
  // Greater than 0, so that seen[u - 1], the agent's last line, exists.
  ASSERT_GT(u, 0);
  EXPECT_GE(seen[u].ms - seen[u - 1].ms, 5000) << "after the agent's last line";
  // The search starts at the unpacking heading, so the blank line found is the one after the
  // listing; the next insert must exist for its time to be compared.
  int blank = find_insert(seen, "\n", u);
  ASSERT_GT(blank, u);
  ASSERT_LT(blank + 1, static_cast<int>(seen.size()));
  EXPECT_GE(seen[blank + 1].ms - seen[blank].ms, 2000) << "before the error lines";
}

// The directory text must reach tar untouched by Tcl or a shell.
TEST_F(Install, AgentAndUnpackerReceiveExactlyTheirArguments) {
  record_agent("agent line one\nagent line two\n");
  rt.record_tool("tar");
  write_file(rt.tempdir() + "/" + archive_name(203), "stands for an archive");
  write_file(rt.tempdir() + "/" + latest_meta4, description_naming(archive_name(205)));
  write_file(saves / latest_meta4, description_naming(archive_name(203)));
  write_file(rt.tempdir() + "/current", "203\n");
  start("127.0.0.1:9");
  std::string marker = scratch / "X";
  // Brackets would run exec under Tcl substitution, braces and the dollar would be read by Tcl,
  // and the semicolon would split a shell command; the marker file exists only if one of them was
  // interpreted.
  std::string dir = "a dir [exec touch " + marker + "] {b} $c;d";
  set_userdir(dir);

  press(quorv::button1);

  std::vector<std::vector<std::string>> agent_runs = rt.recorded_runs("aria2c");
  // The exact option list and order; the target directory is passed with -d and the description
  // URL comes last.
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
  // The stale description was removed before the agent saved its own.
  EXPECT_EQ(read_file(rt.tempdir() + "/" + latest_meta4), description_naming(archive_name(203)));
  // The lookup's current file and the archive already in tempdir are left as they were.
  EXPECT_EQ(read_file(rt.tempdir() + "/current"), "203\n");
  EXPECT_EQ(read_file(rt.tempdir() + "/" + archive_name(203)), "stands for an archive");
}

// Under umask 0 the real agent, saving onto the empty files the run left
// for it and making the archive itself, leaves nothing others may write.
TEST_F(Install, UnderUmaskZeroTheAgentSavesForTheUserAlone) {
  serve(203);
  start_served();
  set_userdir(target.path());
  // The old mask is restored before any expectation, so a failure does not leave umask 0 for later
  // tests.
  mode_t outer = umask(0);
  // Called directly rather than through a press, so the lookup and the install both run under the
  // changed mask.
  quorv::findlatestversion();
  quorv::installproc();
  umask(outer);
  EXPECT_EQ(quorv::latestver, 203u);
  EXPECT_EQ(tree_of(target.path()), tree_of(sample_tree()));
  for (const std::string& name : {std::string("current"), latest_meta4, archive_name(203)}) {
    std::string path = rt.tempdir() + "/" + name;
    EXPECT_EQ(read_file(path), read_file(published(name))) << name;
    // Only the permission bits are compared: under umask 0 the files must still be writable by the
    // user alone.
    EXPECT_EQ(state_of(path).mode & 07777, 0644u) << name;
  }
}

// aria2c keeps a local description of the published one's size, and would
// then re-check the old archive instead of fetching the new one.
TEST_F(Install, NewReleaseWithSameSizeDescriptionIsFetched) {
  serve(203);
  start_served();
  temp_dir second{"quorv-target2"};
  set_userdir(target.path());
  // The first install leaves a local description the same size as the next one, since both archive
  // names have the same length.
  press(quorv::button1);
  ASSERT_EQ(read_file(target / "quorvane/rev.txt"), "203\n");

  serve(205);
  // Without this equal size the test would not cover the case it is named for.
  ASSERT_EQ(fs::file_size(rt.tempdir() + "/" + latest_meta4), fs::file_size(published(latest_meta4)));
  write_file(rt.tempdir() + "/current", "203\n");
  write_file(rt.tempdir() + "/unrelated.txt", "left alone\n");
  set_userdir(second.path());
  // Called directly while the buttons are still disabled from the first install.
  quorv::installproc();

  EXPECT_EQ(read_file(second / "quorvane/rev.txt"), "205\n");
  // The listing shows tar unpacked into the second target, which was empty.
  EXPECT_NE(box_text().find("quorvane/rev.txt\n"), std::string::npos);
  EXPECT_EQ(read_file(rt.tempdir() + "/current"), "203\n");
  EXPECT_EQ(read_file(rt.tempdir() + "/unrelated.txt"), "left alone\n");
  // The earlier archive is left in tempdir beside the new one.
  EXPECT_TRUE(file_exists(rt.tempdir() + "/" + archive_name(203)));
  EXPECT_EQ(read_file(rt.tempdir() + "/" + archive_name(205)), read_file(published(archive_name(205))));
}

// Left-over files that are not the release archive (names beside the
// pattern) must not be taken however new they are.
void place_decoys(const std::string& tempdir, time_t when) {
  // Each name is beside the pattern in one way: a two-character place, a download control suffix,
  // an extra leading letter, a longer extension.
  for (const char* name : {"quorvane-2.0.10.tar.zst", "quorvane-2.0.9.tar.zst.aria2",
                           "xquorvane-2.0.9.tar.zst", "quorvane-2.0.9.tar.zstd"}) {
    std::string path = tempdir + "/" + name;
    write_file(path, "not an archive");
    set_mtime(path, when);
  }
  // A directory under a name the pattern does match, which must not be taken either.
  make_dirs(tempdir + "/quorvane-2.0.9.tar.zst");
}

TEST_F(Install, OverAnExistingCopyKeepsItsFilesAndSaysSo) {
  serve(205);
  // The target already holds a copy whose rev.txt and data/mod.cfg differ from the release; tar's
  // -k must keep them.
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
  // Files the copy lacked are still unpacked from the release.
  for (const char* kept : {"quorvane/data/maps/harbor.txt", "quorvane/data/maps/ridge.txt",
                           "quorvane/docs/readme.txt"}) {
    EXPECT_EQ(read_file(target / kept), read_file(sample + "/" + kept)) << kept;
  }
  std::string text = box_text();
  std::string listing = listing_of(rt.tempdir() + "/" + archive_name(205));
  std::size_t listed = text.find("Unpacking.. \n" + listing + "\n");
  ASSERT_NE(listed, std::string::npos) << text;
  // 13 is the length of "Unpacking.. \n" and the 1 skips the newline after the listing, so errors
  // starts at the blank line before tar's error lines.
  std::string errors = text.substr(listed + 13 + listing.size() + 1);
  EXPECT_NE(errors.find("tar: quorvane/rev.txt: Cannot open: File exists\n"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("tar: quorvane/data/mod.cfg: Cannot open: File exists\n"),
            std::string::npos)
      << errors;
  const std::string closing = "\n Unpacked with errors?\n";
  // Strictly greater, so the error lines must stand before the closing line.
  ASSERT_GT(errors.size(), closing.size());
  EXPECT_EQ(errors.substr(errors.size() - closing.size()), closing);
  EXPECT_FALSE(box_writable());
  // After a run with errors the buttons stay disabled, as after a clean one.
  EXPECT_EQ(button_states(), std::vector<bool>(4, false));

  std::vector<insert_seen> seen = inserts();
  // The blank line searched for is the first one at or after the unpacking heading; the insert
  // after it must carry tar's error text, at least 2 s later.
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

  // The missing directory is passed to tar as it is; the install does not create it.
  quorv::installproc();

  std::string text = box_text();
  // tar fails on -C before listing anything, so the heading is directly followed by the blank
  // line.
  std::size_t blank = text.find("Unpacking.. \n\n");
  ASSERT_NE(blank, std::string::npos) << text;
  // 14 is the length of "Unpacking.. \n\n", so errors starts with tar's error lines.
  std::string errors = text.substr(blank + 14);
  EXPECT_NE(errors.find("tar: " + missing + ": Cannot open: No such file or directory\n"),
            std::string::npos)
      << errors;
  // 24 is the length of "\n Unpacked with errors?\n", the closing line checked below.
  ASSERT_GE(errors.size(), 24u) << errors;
  EXPECT_EQ(errors.substr(errors.size() - 24), "\n Unpacked with errors?\n") << errors;
  EXPECT_FALSE(file_exists(missing));
}

// A large release in 256 KiB pieces: one hash per piece, bytes past `size`.
std::string hashed_description(const std::string& archive, std::size_t size) {
  // Hash lines are added until the hash text alone reaches `size` bytes, so the whole description
  // is larger still.
  std::string hashes = "    <pieces length=\"262144\" type=\"sha-256\">\n";
  for (unsigned i = 0; hashes.size() < size; ++i) {
    char hash[65];
    // The product wraps in unsigned arithmetic and is printed as 64 zero-padded hex digits, giving
    // each piece a distinct-looking hash; each hash line is 84 bytes, so 2,000,000 bytes take
    // about 23,800 of them.
    std::snprintf(hash, sizeof hash, "%064x", i * 2654435761u);
    hashes += std::string("      <hash>") + hash + "</hash>\n";
  }
  return description_naming(archive, "", "\n", hashes + "    </pieces>\n");
}

// How the file the description names stands in tempdir when the install looks at it.
enum class archive_is { good, absent, link, other_owner, writable_by_others, hard_link,
                        directory, fifo };

// unpacked runs tar once on the named archive; no_archive and refused run no tar and restore the
// buttons.
enum class outcome { unpacked, no_archive, refused };

struct description_case {
  const char* name;
  std::string description;
  archive_is archive;
  outcome result;
  // Null where the case is not refused; otherwise the exact reason that follows "cannot use
  // <path>: " in the box.
  const char* why;  // of a refusal
};

// Test output shows the case's name instead of its description, which can be megabytes long.
void PrintTo(const description_case& c, std::ostream* os) { *os << c.name; }

std::string padded_description() {
  std::string text = description_naming(archive_name(205));
  // A comment of largest_release_description dashes is put just before the root element, so the
  // text exceeds that limit while the metalink itself is unchanged.
  text.insert(text.find("<metalink"),
              "<!--" + std::string(largest_release_description, '-') + "->\n");
  return text;
}

// The description as the mirror writes it, naming the 205 archive that place_described sets up.
const std::string described = description_naming(archive_name(205));

// Refused cases vary only how the archive stands; no_archive cases vary the description or leave
// the archive out; the unpacked cases vary the description's layout.
const description_case descriptions[] = {
    {"AsTheMirrorWritesIt", described, archive_is::good, outcome::unpacked, nullptr},
    {"BomDeclarationAndCrlf",
     "\xEF\xBB\xBF" + description_naming(archive_name(205), "", "\r\n"), archive_is::good,
     outcome::unpacked, nullptr},
    {"NamespacePrefix", description_naming(archive_name(205), "ml:"), archive_is::good,
     outcome::unpacked, nullptr},
    {"TwoMegabytesOfPieceHashes", hashed_description(archive_name(205), 2'000'000),
     archive_is::good, outcome::unpacked, nullptr},
    {"LargerThanADescriptionCanBe", padded_description(), archive_is::good, outcome::no_archive,
     nullptr},
    {"NamedArchiveAbsent", described, archive_is::absent, outcome::no_archive, nullptr},
    {"NamedFileBesideThePattern", description_naming("quorvane-2.0.10.tar.zst"),
     archive_is::good, outcome::no_archive, nullptr},
    {"NoFileNamed", "<metalink><file size=\"1\"/></metalink>\n", archive_is::good,
     outcome::no_archive, nullptr},
    {"ArchiveASymbolicLink", described, archive_is::link, outcome::refused, "a symbolic link"},
    {"ArchiveAnotherUsers", described, archive_is::other_owner, outcome::refused,
     "owned by another user"},
    {"ArchiveWritableByOthers", described, archive_is::writable_by_others, outcome::refused,
     "writable by other users"},
    {"ArchiveWithASecondName", described, archive_is::hard_link, outcome::refused,
     "a file with more than one link"},
    {"ArchiveADirectory", described, archive_is::directory, outcome::refused,
     "not a regular file"},
    {"ArchiveAFifo", described, archive_is::fifo, outcome::refused, "not a regular file"},
};

class Described : public Install, public ::testing::WithParamInterface<description_case> {
 protected:
  // The described archive, standing as the case has it; its content lies
  // in scratch, where a link leads.
  void place_described(const std::string& archive) {
    write_file(scratch / "archive", "stands for an archive");
    switch (GetParam().archive) {
      case archive_is::good:
        fs::copy_file(scratch / "archive", archive);
        break;
      case archive_is::absent:
        break;
      case archive_is::link:
        // ASSERT in a void helper returns from it on failure; the failure is still recorded for
        // the test.
        ASSERT_EQ(symlink((scratch / "archive").c_str(), archive.c_str()), 0);
        break;
      case archive_is::other_owner:
        fs::copy_file(scratch / "archive", archive);
        // The owner is changed on the entry itself; this needs root, which the test checks first.
        ASSERT_EQ(lchown(archive.c_str(), 4242, 4242), 0);
        break;
      case archive_is::writable_by_others:
        fs::copy_file(scratch / "archive", archive);
        ASSERT_EQ(chmod(archive.c_str(), 0666), 0);
        break;
      case archive_is::hard_link:
        // The archive and scratch/archive then share one file with two names.
        ASSERT_EQ(link((scratch / "archive").c_str(), archive.c_str()), 0);
        break;
      case archive_is::directory:
        make_dirs(archive);
        break;
      case archive_is::fifo:
        ASSERT_EQ(mkfifo(archive.c_str(), 0644), 0);
        break;
    }
  }
};

// Whatever else lies in tempdir, only the file the description names is
// ever unpacked, and only when it is a file of the user's own; a refusal
// says why.
TEST_P(Described, TheDescriptionNamesTheArchive) {
  const description_case& c = GetParam();
  // Without root lchown fails, so the case is skipped rather than failed.
  if (c.archive == archive_is::other_owner && geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  record_agent("fetched nothing\n");
  rt.record_tool("tar");
  // Decoys are a day newer than anything else in tempdir, and a real 203 archive lies there too;
  // none of them may be taken.
  place_decoys(rt.tempdir(), time(nullptr) + 86400);
  place_archive(203);
  const std::string archive = rt.tempdir() + "/" + archive_name(205);
  place_described(archive);
  write_file(saves / latest_meta4, c.description);
  start("127.0.0.1:9");
  set_userdir(target.path());
  // A pattern the install does not set, so a refusal that restores the buttons is told apart from
  // one that sets fixed states.
  std::vector<bool> before = {true, true, false, true};
  set_buttons(before);

  press(quorv::button1);

  // The agent's line and the heading come first in every case; what follows depends on the
  // outcome.
  std::string box = "fetched nothing\nUnpacking.. \n";
  switch (c.result) {
    case outcome::unpacked:
      box += "\n\n Unpacked!\n";
      break;
    case outcome::no_archive:
      box += "no release archive found?\n";
      break;
    case outcome::refused:
      box += "cannot use " + archive + ": " + c.why + "?\n";
      break;
  }
  EXPECT_EQ(box_text(), box);
  EXPECT_FALSE(box_writable());
  runs tar = rt.recorded_runs("tar");
  if (c.result == outcome::unpacked) {
    ASSERT_EQ(tar.size(), 1u);
    // Index 4 is the argument after -f, the archive tar is given.
    EXPECT_EQ(tar[0].at(4), archive);
  } else {
    EXPECT_TRUE(tar.empty());
    EXPECT_EQ(button_states(), before);
  }
}

// Each instance is named after its case, as in
// Descriptions/Described.TheDescriptionNamesTheArchive/NamespacePrefix.
INSTANTIATE_TEST_SUITE_P(Descriptions, Described, ::testing::ValuesIn(descriptions),
                         [](const auto& p) { return std::string(p.param.name); });

// Two presses that reach the program before the buttons go grey.
TEST_F(Install, PressDuringARunStartsNothing) {
  rt.record_tool("aria2c", "", 1);
  start("127.0.0.1:9");
  set_userdir(target.path());

  // Both invokes run in a single eval, without returning to the test in between.
  tcl({"eval", quorv::button1 + " invoke; " + quorv::button1 + " invoke"});

  // Only one agent run may be recorded, and the box shows a single failure, so the second press
  // started nothing.
  EXPECT_EQ(rt.recorded_runs("aria2c").size(), 1u);
  EXPECT_EQ(box_text(), "download failed?\n");
}

// A port nothing listens on, a mirror that lacks the archive, or no agent at all.
enum class failure { mirror_down, archive_missing, agent_missing };

struct failed_download_case {
  const char* name;
  failure how;
};

void PrintTo(const failed_download_case& c, std::ostream* os) { *os << c.name; }

// Parameterised over the cause; the fixture is shared with Install.
class FailedDownload : public Install, public ::testing::WithParamInterface<failed_download_case> {};

// An archive from an earlier release lies in tempdir: it must not be
// installed in place of the one that failed.
TEST_P(FailedDownload, UnpacksNothingAndRestoresTheButtons) {
  place_archive(203);
  // The default host is a port nothing listens on; only the archive_missing case replaces it with
  // the real mirror.
  std::string host = "127.0.0.1:" + std::to_string(unused_port());
  if (GetParam().how == failure::archive_missing) {
    serve(205);
    // The mirror then publishes a description naming an archive it cannot serve.
    ASSERT_EQ(::unlink(published(archive_name(205)).c_str()), 0);
    host = server->host();
  }
  // With the agent removed the run fails before anything is printed, so the box ends with only the
  // failure line.
  if (GetParam().how == failure::agent_missing) rt.remove_tool("aria2c");
  start(host);
  set_userdir(target.path());
  // A pattern the run does not set itself, so restoring it is visible.
  std::vector<bool> before = {true, true, true, false};
  set_buttons(before);
  // The box is filled beforehand so the test can check that a run clears earlier text.
  fill_box("from before\n");

  press(quorv::button1);

  std::string text = box_text();
  const std::string failed = "download failed?\n";
  ASSERT_GE(text.size(), failed.size()) << text;
  EXPECT_EQ(text.substr(text.size() - failed.size()), failed) << text;
  // The earlier text must be gone, and no unpacking may have started.
  EXPECT_EQ(text.find("from before"), std::string::npos);
  EXPECT_EQ(text.find("Unpacking"), std::string::npos) << text;
  if (GetParam().how == failure::agent_missing) {
    EXPECT_EQ(text, failed);
  }
  // Nothing may have been unpacked into the target, not even the 203 archive in tempdir.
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

// ---------------------------------------------------------------------------
// Entries planted in the shared temporary directory

enum class step { archive, description, staging, patch, current };
// How an entry stands at the step's path before the run: absent, of each kind, or a good entry
// with one property changed.
enum class plant { nothing, file, directory, dangling_link, link_elsewhere, future_mtime,
                   other_owner, fifo, hard_link, writable_by_others };

// One place in tempdir that a step of New Install, Upgrade or the lookup uses.
struct step_case {
  const char* name;
  step what;
  const char* entry;     // under tempdir
  bool wants_directory;  // else a regular file
  // Null for the description, whose content is made by content_of.
  const char* content;   // of a good file there
};

const step_case steps[] = {
    {"Archive", step::archive, "quorvane-2.0.5.tar.zst", false, "stands for an archive"},
    {"Description", step::description, "quorvane-latest.meta4", false, nullptr},
    {"Staging", step::staging, "staging", true, nullptr},
    {"Patch", step::patch, "quorvane-patch-203-205.pwr", false, "stands for a patch"},
    {"Current", step::current, "current", false, "205\n"},
};

// Paired with a name used to build each test's name.
const std::pair<const char*, plant> plants[] = {
    {"Nothing", plant::nothing},           {"File", plant::file},
    {"Directory", plant::directory},       {"DanglingLink", plant::dangling_link},
    {"LinkElsewhere", plant::link_elsewhere}, {"FutureMtime", plant::future_mtime},
    {"OtherOwner", plant::other_owner},    {"Fifo", plant::fifo},
    {"HardLink", plant::hard_link},        {"WritableByOthers", plant::writable_by_others},
};

using planted_case = std::tuple<step_case, std::pair<const char*, plant>>;

// Prints the case as its step name followed by its plant name, as in ArchiveFutureMtime.
void PrintTo(const planted_case& c, std::ostream* os) {
  *os << std::get<0>(c).name << std::get<1>(c).first;
}

std::string content_of(const step_case& s) {
  // A step without fixed content gets a description naming the 205 archive.
  return s.content ? s.content : description_naming(archive_name(205));
}

// Where nothing stands, the run brings or makes its own and uses that; an
// entry that stands there is used only when it is the kind the step wants
// and the user's own, not a link, with one name, and writable by the user
// alone. Where the agent saves to a path known beforehand, a file others
// may write is replaced by one of the run's own.
bool taken(const step_case& s, plant p) {
  // A future mtime leaves a good entry, so it is taken: age is not checked. A file others may
  // write is refused for the archive and for staging.
  switch (p) {
    case plant::nothing:
      return true;
    case plant::file:
      return !s.wants_directory;
    case plant::directory:
      return s.wants_directory;
    case plant::future_mtime:
      return true;
    case plant::writable_by_others:
      return s.what == step::description || s.what == step::patch || s.what == step::current;
    default:
      return false;
  }
}

// Why a refused plant is refused, as the message says it.
std::string refusal(const step_case& s, plant p) {
  // A hard link at the staging path is a regular file, so it is refused as not a directory; the
  // default covers the fifo and a directory planted where a file is wanted.
  switch (p) {
    case plant::dangling_link:
    case plant::link_elsewhere:
      return "a symbolic link";
    case plant::other_owner:
      return "owned by another user";
    case plant::hard_link:
      return s.wants_directory ? "not a directory" : "a file with more than one link";
    case plant::writable_by_others:
      return "writable by other users";
    // A planted file is refused only at the staging path, where a directory is wanted.
    case plant::file:
      return "not a directory";
    default:
      return "not a regular file";
  }
}

class Planted : public Install, public ::testing::WithParamInterface<planted_case> {
 protected:
  // The step and the plant of the current parameter.
  const step_case& step_() const { return std::get<0>(GetParam()); }
  plant plant_() const { return std::get<1>(GetParam()).second; }
  // The full path of the step's entry under tempdir.
  std::string entry() const { return rt.tempdir() + "/" + step_().entry; }

  // A good entry of the step's kind at path: a file of the step's content or
  // an empty directory.
  void make_good(const std::string& path) {
    if (step_().wants_directory) {
      make_dirs(path);
    } else {
      write_file(path, content_of(step_()));
    }
  }

  void plant_entry() {
    std::string path = entry();
    switch (plant_()) {
      case plant::nothing:
        break;
      case plant::file:
        // At the staging path the file holds text that is not a directory; elsewhere it holds the
        // step's good content.
        write_file(path, step_().wants_directory ? "not a directory" : content_of(step_()));
        break;
      case plant::directory:
        make_dirs(path);
        break;
      case plant::dangling_link:
        // The link's target is never created.
        ASSERT_EQ(symlink((scratch / "nowhere").c_str(), path.c_str()), 0);
        break;
      case plant::link_elsewhere:
        // The target in scratch is good, so only the link itself can cause a refusal; scratch is
        // compared afterwards to show it was not written through.
        make_good(scratch / "elsewhere");
        ASSERT_EQ(symlink((scratch / "elsewhere").c_str(), path.c_str()), 0);
        break;
      case plant::future_mtime:
        make_good(path);
        // One day ahead.
        set_mtime(path, time(nullptr) + 86400);
        break;
      case plant::other_owner:
        make_good(path);
        ASSERT_EQ(lchown(path.c_str(), 4242, 4242), 0);
        break;
      case plant::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        break;
      case plant::hard_link:
        // The second name lies in scratch, so the content seen through either name is the step's
        // good content.
        write_file(scratch / "other-name", content_of(step_()));
        ASSERT_EQ(link((scratch / "other-name").c_str(), path.c_str()), 0);
        break;
      case plant::writable_by_others:
        make_good(path);
        // Directories get 0777 and files 0666: writable by everyone.
        ASSERT_EQ(chmod(path.c_str(), step_().wants_directory ? 0777 : 0666), 0);
        break;
    }
  }

  // What the download agent would save where nothing stands.
  void prepare_saves() {
    write_file(saves / latest_meta4, description_naming(archive_name(205)));
    switch (step_().what) {
      case step::archive:
        write_file(saves / archive_name(205), content_of(step_()));
        break;
      case step::description:
        // For the description step the archive is put straight into tempdir, so only the
        // description's handling decides the outcome.
        write_file(rt.tempdir() + "/" + archive_name(205), "stands for an archive");
        break;
      case step::patch:
      case step::current:
        write_file(saves / step_().entry, content_of(step_()));
        break;
      case step::staging:
        // Staging needs the patch, which the agent fetches, to reach the apply step.
        write_file(saves / "quorvane-patch-203-205.pwr", "stands for a patch");
        break;
    }
  }

  void run_install() {
    // Other archives, newer than any, that must never be taken.
    std::string decoy = rt.tempdir() + "/" + archive_name(203);
    write_file(decoy, "an older release");
    set_mtime(decoy, time(nullptr) + 2 * 86400);
    make_dirs(rt.tempdir() + "/quorvane-2.0.9.tar.zst");
    rt.record_tool("tar");
    start("127.0.0.1:9");
    set_userdir(target.path());
    // Called directly so the outcome is checked without the press's button handling.
    quorv::installproc();
    std::string box = box_text();
    runs tar = rt.recorded_runs("tar");
    if (taken(step_(), plant_())) {
      ASSERT_EQ(tar.size(), 1u) << box;
      // Index 4 is the archive given to tar after -f, always the one named by the description.
      EXPECT_EQ(tar[0].at(4), rt.tempdir() + "/" + archive_name(205));
      EXPECT_TRUE(ends_with(box, "\n Unpacked!\n")) << box;
      return;
    }
    EXPECT_TRUE(tar.empty());
    std::string message = "cannot use " + entry() + ": " + refusal(step_(), plant_()) + "?\n";
    if (step_().what == step::archive) {
      // The archive is only checked when unpacking begins, so its refusal follows the heading.
      EXPECT_TRUE(ends_with(box, "Unpacking.. \n" + message)) << box;
    } else {
      // Refused before the agent could write through it.
      EXPECT_EQ(box, message);
      EXPECT_TRUE(rt.recorded_runs("aria2c").empty());
    }
  }

  void run_upgrade() {
    // The target is a copy of the release at rev 203, to upgrade in place to 205.
    std::string mods = target / "mods";
    make_dirs(mods);
    fs::copy(sample_tree() + "/quorvane", mods + "/quorvane", fs::copy_options::recursive);
    write_file(mods + "/quorvane/rev.txt", "203\n");
    rt.record_tool("butler");
    start("127.0.0.1:9");
    set_userdir(mods);
    // Set by hand so the upgrade targets 205 without a lookup.
    quorv::latestver = 205;
    quorv::versiondetectproc();
    quorv::upgradeproc();
    std::string box = box_text();
    std::string patch = rt.tempdir() + "/quorvane-patch-203-205.pwr";
    // The verify run uses the signature and heal archive for 203 at this base; the apply run
    // follows only when the patch and staging were usable.
    std::string base = "https://127.0.0.1:9/tessmark/";
    runs verify = {{"verify", base + "quorvane203.sig", mods + "/quorvane",
                    "--heal=archive," + base + "quorvane-2.0.3-heal.zip"}};
    runs verify_and_apply = verify;
    verify_and_apply.push_back(
        {"apply", "--staging-dir=" + rt.tempdir() + "/staging", patch, mods + "/quorvane"});
    if (taken(step_(), plant_())) {
      EXPECT_EQ(rt.recorded_runs("butler"), verify_and_apply);
      EXPECT_TRUE(ends_with(box, "verified?\napplying patch..\npatched?\n")) << box;
      if (plant_() == plant::nothing && step_().what == step::staging) {
        // Made for the run, for the user alone.
        EXPECT_EQ(state_of(entry()).mode, S_IFDIR | 0700);
      }
    } else if (step_().what == step::staging) {
      EXPECT_EQ(rt.recorded_runs("butler"), verify);
      // A writable staging directory is named in the message; any other refused entry gives the
      // generic failure to create it.
      std::string message = plant_() == plant::writable_by_others
                                ? "cannot use " + entry() + ": writable by other users?\n"
                                : "cannot create staging directory?\n";
      EXPECT_TRUE(ends_with(box, "verified?\n" + message)) << box;
    } else {
      // A refused patch stops the upgrade before any agent or butler run.
      EXPECT_EQ(rt.recorded_runs("butler"), runs{});
      EXPECT_TRUE(rt.recorded_runs("aria2c").empty());
      // The message follows the version detection line; 10 is the length of " detected\n".
      std::string after_detection = box.substr(box.find(" detected\n") + 10);
      EXPECT_EQ(after_detection, "cannot use " + patch + ": " + refusal(step_(), plant_()) + "?\n");
    }
    // Every outcome of the upgrade leaves all four buttons enabled.
    EXPECT_EQ(button_states(), std::vector<bool>(4, true));
  }

  void run_lookup() {
    start("127.0.0.1:9");
    // Set to a nonzero value first, so a refusal that resets it to 0 is seen.
    quorv::latestver = 199;
    quorv::findlatestversion();
    if (taken(step_(), plant_())) {
      // The 205 comes from the current file's content, either saved by the agent or taken as
      // planted.
      EXPECT_EQ(quorv::latestver, 205u);
      EXPECT_EQ(box_text(), "");
    } else {
      EXPECT_FALSE(quorv::latestver);
      EXPECT_EQ(box_text(), "latest version unknown?\n");
      EXPECT_TRUE(rt.recorded_runs("aria2c").empty());
    }
  }
};

TEST_P(Planted, EachStepUsesOnlyWhatIsOurs) {
  // Without root lchown fails, so the case is skipped.
  if (plant_() == plant::other_owner && geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  plant_entry();
  prepare_saves();
  record_agent();
  entry_state before = state_of(entry());
  // scratch holds what links and second names lead to; it must be left unchanged by every run.
  std::map<std::string, std::string> elsewhere = tree_of(scratch.path());
  // A fixed mask of 022 makes the modes of what a run creates predictable; the old mask is
  // restored afterwards.
  mode_t old_mask = umask(022);
  switch (step_().what) {
    case step::archive:
    case step::description:
      run_install();
      break;
    case step::staging:
    case step::patch:
      run_upgrade();
      break;
    case step::current:
      run_lookup();
      break;
  }
  umask(old_mask);
  EXPECT_FALSE(box_writable());
  // What was refused is left as it was, and so is what a link or another
  // name leads to; what was taken is used as it is (only a stale
  // description, and a file others may write, are replaced).
  bool replaced = taken(step_(), plant_()) &&
                  (step_().what == step::description || plant_() == plant::writable_by_others);
  // For an absent entry nothing can be compared; a replaced entry is expected to differ.
  if (plant_() != plant::nothing && !replaced) {
    EXPECT_EQ(state_of(entry()), before);
  }
  EXPECT_EQ(tree_of(scratch.path()), elsewhere);
  // Each run of the agent found a file of the user's own, with one name and
  // writable by the user alone, at the path it saves to (the archive's name
  // is known only afterwards).
  if (step_().what == step::archive || step_().what == step::staging) return;
  std::vector<std::string> seen = agent_saw(entry());
  // One line for the entry per agent run, so every run's view is checked.
  EXPECT_EQ(seen.size(), rt.recorded_runs("aria2c").size());
  if (plant_() == plant::nothing) {
    EXPECT_EQ(seen.size(), 1u);
  }
  for (const std::string& s : seen) {
    // stat's %F is text such as "regular empty file", so the numbers are found after " file ":
    // owner, link count and octal mode.
    std::size_t numbers = s.find(" file ") + 6;
    unsigned uid = 0, links = 0, mode = 0;
    ASSERT_EQ(std::sscanf(s.c_str() + numbers, "%u %u %o", &uid, &links, &mode), 3) << s;
    std::string kind = s.substr(0, numbers - 1);
    EXPECT_TRUE(kind == "regular file" || kind == "regular empty file") << s;
    EXPECT_EQ(uid, geteuid()) << s;
    EXPECT_EQ(links, 1u) << s;
    // Neither group nor others may write the file the agent is about to save into.
    EXPECT_EQ(mode & 022, 0u) << s;
  }
}

// Every step against every plant, 5 × 10 = 50 cases, named step then plant.
INSTANTIATE_TEST_SUITE_P(Entries, Planted,
                         ::testing::Combine(::testing::ValuesIn(steps), ::testing::ValuesIn(plants)),
                         [](const ::testing::TestParamInfo<planted_case>& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  std::get<1>(p.param).first;
                         });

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
  // The pattern must match the whole name, with exactly one character, of any kind, in each of the
  // three places, the lowercase prefix and the exact .tar.zst ending; the empty name does not
  // match.
  for (const row& r : table) EXPECT_EQ(matches_archive_pattern(r.name), r.matches) << r.name;
}

}  // namespace
