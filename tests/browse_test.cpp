// Browse and what it runs: the free-space check, the latest-version lookup
// and the installed-version detection, against the real Tk shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvd.h"
#include "servers.h"
#include "test_env.h"
#include "tk_bridge.h"

using namespace testenv;

namespace {

// The expected status-box lines. Each test builds its expected box by joining these in the order
// the application appends them, so a message that is missing, extra or out of order shows up as a
// text mismatch.
const std::string passed = "Free space check: Passed\n";
const std::string failed = "Free space check: Failed?\n at least 20gb needed!\n";
const std::string unknown = "latest version unknown?\n";
const std::string found = "quorv installation: found\n";
const std::string not_found = "quorv installation: not found\n";
const std::string malformed = "malformed version number?\n";

std::string detected(const std::string& v) { return "version " + v + " detected\n"; }

using runs = std::vector<std::vector<std::string>>;

// Puts a directory first on PATH for as long as it lives; the application
// starts `df` by its bare name.
class path_prefix {
 public:
  // The directory is joined to the old PATH with a colon when PATH was set. When PATH was not set,
  // the new PATH is the directory alone and old_ stays empty.
  explicit path_prefix(const std::string& dir) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    setenv("PATH", (dir + (old ? ":" + old_ : "")).c_str(), 1);
  }
  // Copying is deleted so that the saved PATH is put back by exactly one destructor.
  path_prefix(const path_prefix&) = delete;
  path_prefix& operator=(const path_prefix&) = delete;
  ~path_prefix() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A recording `df` found on PATH before the real one.
class fake_df {
 public:
  // record_tool puts the recording df under the runtime's bin directory, and the symlink made here
  // points at it. Because dir_ and path_ are built before this body runs, the link's directory is
  // already first on PATH when the link is created. A failed symlink is recorded as a test failure
  // but does not stop the test.
  explicit fake_df(runtime& rt) : rt_(rt) {
    rt_.record_tool("df", "");
    std::string link = dir_ / "df";
    if (symlink((rt_.root() + "/bin/df").c_str(), link.c_str()) != 0) {
      ADD_FAILURE() << "symlink " << link;
    }
  }
  // A later record_tool call for df changes only what later df runs print. The runs recorded so
  // far stay, which is why the tests compare run counts against an earlier size.
  void prints(const std::string& output) { rt_.record_tool("df", output); }
  runs recorded() const { return rt_.recorded_runs("df"); }

 private:
  runtime& rt_;
  // dir_ is declared before path_, so path_ can use dir_'s path. On destruction the order
  // reverses: PATH is restored before the directory goes.
  temp_dir dir_{"quorv-df"};
  path_prefix path_{dir_.path()};
};

// Sets the status box's text and state behind the application's back.
void set_box(const std::string& text, bool writable) {
  // A Tk text widget refuses delete and insert while it is disabled. So the box is made normal
  // first and given its final state last.
  tcl({quorv::statusbox, "configure", "-state", "normal"});
  tcl({quorv::statusbox, "delete", "1.0", "end"});
  tcl({quorv::statusbox, "insert", "end", text});
  tcl({quorv::statusbox, "configure", "-state", writable ? "normal" : "disabled"});
}

// These are ttk state flags: "disabled" sets the flag and "!disabled" clears it, which is what
// enabled() later reads back.
void set_enabled(const std::string& button, bool on) {
  if (on) {
    tcl({button, "state", "!disabled"});
  } else {
    tcl({button, "state", "disabled"});
  }
}

void set_mtime(const std::string& path, time_t when) {
  struct utimbuf times;
  times.actime = times.modtime = when;
  // An ASSERT inside a void helper returns from the helper only. The calling test goes on, with
  // the failure recorded.
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

// Keeps a lookup from straddling a second boundary, so that an age given in
// whole seconds is the age the lookup sees.
void wait_for_fresh_second() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Example: at 0.75 s into a second, the sleep is 0.25 s plus 20 ms, which ends at about 0.02 s
  // into the next second. That leaves most of a second for the lookup. At 0.6 s or earlier it
  // returns at once.
  if (now.tv_nsec > 600'000'000) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec + 20'000'000));
  }
}

// The directory is made first, so this also works in an empty userdir. The file it writes is the
// one the version detection reads.
void write_rev(const std::string& userdir, const std::string& content) {
  make_dirs(userdir + "/quorvane");
  write_file(userdir + "/quorvane/rev.txt", content);
}

class Browse : public ::testing::Test {
 protected:
  // The default mirror is port 9 on loopback. The tests rely on nothing listening there, so every
  // fetch against it fails.
  void start(const std::string& mirror_host = "127.0.0.1:9") {
    start_app(test_settings(rt, mirror_host));
  }
  // The lookup's local copy of the mirror's version file. Its modification time decides whether
  // the lookup fetches again.
  std::string copy() const { return rt.tempdir() + "/current"; }
  // A copy of the version file that the lookup reads without a fetch.
  void fresh_copy(const std::string& content) { write_file(copy(), content); }
  runs agent_runs() const { return rt.recorded_runs("aria2c"); }
  // Runs `row` once in each locale of the table below, with the
  // application started afresh in it.
  void in_each_locale(const std::function<void()>& row);

  runtime rt;
};

// ---------------------------------------------------------------------------
// Free-space check

TEST_F(Browse, FreeSpaceFiguresGiveOneMessageEach) {
  fake_df df(rt);
  start();
  // Each row gives df's output and the messages that one check must append. The rows show that
  // 20000000 is the lowest figure that passes, that blanks around a figure are allowed, and that
  // every figure line gives its own message. Lines with a sign, an inner blank, letters or an
  // exponent give none.
  struct {
    const char* what;
    std::string output;
    std::string messages;
  } table[] = {
      {"threshold passes", "   Avail\n20000000\n", passed},
      {"large figure", "    Avail\n987654321\n", passed},
      {"one below fails", "   Avail\n19999999\n", failed},
      {"padded small figure", "Avail\n   1024\n", failed},
      {"blanks after", "   Avail\n20000000  \n", passed},
      {"zero", "Avail\n    0\n", failed},
      {"several figures", "Avail\n30000000\n5\n20000000\n", passed + failed + passed},
      {"no line end", "   Avail\n19999999", failed},
      {"header only", "Avail\n", ""},
      {"nothing at all", "", ""},
      {"no line is a number", "Avail\n\n-5\n+5\n1 024\n12a\n2.5e7\n", ""},
  };
  // Holds the df run count through the previous row. Each check must add exactly one run, given
  // --output=avail and the directory.
  std::size_t before = 0;
  for (const auto& c : table) {
    df.prints(c.output);
    // A box left writable shows that no statusstate was sent.
    bool silent = c.messages.empty();
    // When messages are expected, the box starts read-only. The text can then only arrive if the
    // application opens the box and closes it again.
    set_box("earlier\n", silent);
    quorv::freespaceproc(rt.tempdir());
    EXPECT_EQ(box_text(), "earlier\n" + c.messages) << c.what;
    EXPECT_EQ(box_writable(), silent) << c.what;
    runs r = df.recorded();
    ASSERT_EQ(r.size(), before + 1) << c.what;
    EXPECT_EQ(r.back(), (std::vector<std::string>{"--output=avail", rt.tempdir()})) << c.what;
    before = r.size();
  }
}

TEST_F(Browse, FreeSpaceHandsTheDirectoryToDfUnchanged) {
  fake_df df(rt);
  start();
  df.prints("Avail\n20000000\n");
  // The names are: empty, one with a blank, one that looks like a df option, and one full of shell
  // and Tcl quoting characters. Each must reach df as one argument exactly as given, with nothing
  // placed before it.
  const std::string dirs[] = {"", rt.tempdir() + "/a b", "-h", "it's \"$HOME\" [x] {y}\\"};
  for (const std::string& d : dirs) quorv::freespaceproc(d);
  runs r = df.recorded();
  ASSERT_EQ(r.size(), std::size(dirs));
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i], (std::vector<std::string>{"--output=avail", dirs[i]}));
  }
  EXPECT_FALSE(box_writable());
}

TEST_F(Browse, FreeSpaceWithTheRealDf) {
  start();
  // The real df's figure depends on the machine, so either verdict is accepted. Only the form of
  // the text and the read-only state are checked.
  quorv::freespaceproc(rt.tempdir());
  std::string text = box_text();
  EXPECT_TRUE(text == passed || text == failed) << text;
  EXPECT_FALSE(box_writable());
  // df prints nothing on its standard output for these.
  for (const std::string& d : {std::string(), rt.tempdir() + "/missing"}) {
    set_box("earlier\n", true);
    quorv::freespaceproc(d);
    EXPECT_EQ(box_text(), "earlier\n") << d;
    EXPECT_TRUE(box_writable()) << d;
  }
}

// What would otherwise reach no one: the box says it, and is read-only after.
TEST_F(Browse, ToolsThatCouldNotRunOrWereKilledAreReportedInTheBox) {
  // Set as PATH, this empty directory leaves df nowhere to be found, so starting it fails with the
  // text for ENOENT.
  temp_dir empty("quorv-nopath");
  fake_df on_path(rt);
  start();
  struct {
    const char* what;
    bool df_on_path;
    void (*step)();
    std::string message;
  } table[] = {
      {"df missing", false, [] { quorv::freespaceproc("/"); },
       "cannot start df: No such file or directory\n"},
      {"df killed", true, [] { quorv::freespaceproc("/"); }, "df ended by signal 15?\n"},
      {"lookup agent killed", true, [] { quorv::findlatestversion_get(); },
       "aria2c ended by signal 9?\n"},
  };
  // Each stand-in ends itself by the signal the report names.
  write_file(rt.root() + "/killed-df", "#!/bin/sh\nkill -TERM $$\n");
  // The agent script kills itself with KILL and the df script with TERM. These are the signals 9
  // and 15 that the rows expect in the box.
  write_file(rt.root() + "/killed-agent", "#!/bin/sh\nkill -KILL $$\n");
  chmod((rt.root() + "/killed-df").c_str(), 0755);
  chmod((rt.root() + "/killed-agent").c_str(), 0755);
  // With these installed, the df reached through fake_df's link on PATH also ends by the signal,
  // as the "df killed" row expects.
  rt.install_tool("df", rt.root() + "/killed-df");
  rt.install_tool("aria2c", rt.root() + "/killed-agent");
  for (const auto& c : table) {
    set_box("earlier\n", false);
    // PATH is saved for each row and put back right after the step. The next row and fake_df's own
    // restore then start from the same value.
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (!c.df_on_path) setenv("PATH", empty.path().c_str(), 1);
    c.step();
    setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(box_text(), "earlier\n" + c.message) << c.what;
    EXPECT_FALSE(box_writable()) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Latest-version lookup

TEST_F(Browse, LookupFetchesAMissingCopyOnce) {
  // The recording agent logs its arguments and leaves no copy behind.
  rt.record_tool("aria2c");
  start();
  // Saved so the test can show that the lookup builds its command without changing the configured
  // argument list.
  std::vector<std::string> line = quorv::config.ariaversionline;
  // A number set beforehand shows that a failed lookup clears latestver rather than leaving the
  // old value.
  quorv::latestver = 199;
  quorv::findlatestversion();
  runs r = agent_runs();
  ASSERT_EQ(r.size(), 1u);
  // The agent must download into the temporary directory, with overwrite allowed, from the
  // mirror's pub/downloader/current. The comparison goes item by item, so a failure names the
  // position that differs.
  std::vector<std::string> expected = {"--enable-color=false", "-UQuorvFetchgui2024-06-04",
                                       "--allow-overwrite=true", "-d", rt.tempdir(),
                                       "http://127.0.0.1:9/pub/downloader/current"};
  ASSERT_EQ(r[0].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r[0][i], expected[i]) << "item " << i;
  EXPECT_EQ(quorv::config.ariaversionline, line);
  // The stand-in fetched nothing, so there is no number to read.
  EXPECT_FALSE(quorv::latestver);
  EXPECT_EQ(box_text(), unknown);
  EXPECT_FALSE(box_writable());
}

TEST_F(Browse, LookupCacheAges) {
  rt.record_tool("aria2c");
  start();
  // Ages are in seconds before now. Up to 3600 counts as fresh; 3601 and 86400 are stale and
  // fetch. A negative age, a modification time in the future, also counts as fresh.
  struct {
    long long age;
    bool fetch;
  } table[] = {{3601, true}, {3600, false}, {-100, false}, {-86400, false}, {0, false},
               {1, false}, {86400, true}, {3599, false}};
  std::size_t before = 0;
  for (const auto& c : table) {
    // The copy is rewritten for each row, so its content is the same every time. Its modification
    // time is then set to give the row's age.
    fresh_copy("201\n");
    std::size_t after = 0;
    // There are up to five attempts. If the clock reached a new second during the lookup, the age
    // the lookup saw may be one off the table's, so the row is tried again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      wait_for_fresh_second();
      time_t now = std::time(nullptr);
      set_mtime(copy(), now - c.age);
      quorv::findlatestversion();
      after = agent_runs().size();
      if (std::time(nullptr) == now) break;
      before = after;  // the clock moved on: the age was not exact, try again
    }
    // before was moved to the start of the last attempt, so only that attempt's fetches count.
    // Example: for age 3601 with one retry, two fetches ran in all, but the difference here is
    // one.
    EXPECT_EQ(after - before, c.fetch ? 1u : 0u) << "age " << c.age;
    before = after;
    // A failed fetch goes unnoticed: the old copy's number is used.
    EXPECT_EQ(quorv::latestver, 201u) << "age " << c.age;
  }
  // No row adds a message, not even those whose fetch failed, because the old copy still held a
  // number.
  EXPECT_EQ(box_text(), "");
}

TEST_F(Browse, LookupUsesAHandEditedFreshCopy) {
  rt.record_tool("aria2c");
  start();
  // A copy written just now is fresh, so it is read without a fetch. Only its first line is used:
  // a trailing CR is dropped and later lines are ignored.
  fresh_copy("203\n");
  quorv::findlatestversion();
  EXPECT_EQ(quorv::latestver, 203u);
  fresh_copy("207\r\nnotes\n");
  quorv::findlatestversion();
  EXPECT_EQ(quorv::latestver, 207u);
  EXPECT_TRUE(agent_runs().empty());
}

TEST_F(Browse, LookupWithoutANumberInTheCopy) {
  rt.record_tool("aria2c");
  start();
  struct {
    const char* what;
    std::optional<std::string> content;
  } table[] = {
      {"missing after a failed fetch", std::nullopt},
      {"empty", ""},
      {"junk first line", "junk\n203\n"},
      {"blank before the number", " 203\n"},
      {"empty first line", "\n203\n"},
      {"dotted", "2.0.3\n"},
  };
  // Each row starts with no copy: unlink removes the previous row's file, and an unlink that finds
  // nothing is harmless. A leading blank rejects the number here, unlike df's padded figures.
  for (const auto& c : table) {
    ::unlink(copy().c_str());
    if (c.content) fresh_copy(*c.content);
    quorv::latestver = 205;
    set_box("earlier\n", false);
    quorv::findlatestversion();
    EXPECT_FALSE(quorv::latestver) << c.what;
    EXPECT_EQ(box_text(), "earlier\n" + unknown) << c.what;
    EXPECT_FALSE(box_writable()) << c.what;
  }
  // Only the missing copy was fetched.
  EXPECT_EQ(agent_runs().size(), 1u);
}

TEST_F(Browse, LookupLeavesTheBoxStateAlone) {
  rt.record_tool("aria2c");
  start();
  fresh_copy("205\n");
  // A successful lookup appends nothing. Unlike the failing cases, it leaves the box's writable
  // state as it found it.
  set_box("earlier\n", true);
  quorv::findlatestversion();
  EXPECT_EQ(quorv::latestver, 205u);
  EXPECT_EQ(box_text(), "earlier\n");
  EXPECT_TRUE(box_writable());
}

TEST_F(Browse, LookupFetchesFromTheMirrorWithTheRealAgent) {
  temp_dir root("quorv-mirror");
  loopback_server server(root.path());
  publish_release(root.path(), sample_tree(), 205, server.host());
  start(server.host());
  // A stale copy is replaced by the published one.
  fresh_copy("199\n");
  // 4000 seconds is past the 3600-second limit. The stale copy is therefore fetched again and
  // replaced with the mirror's file byte for byte.
  set_mtime(copy(), std::time(nullptr) - 4000);
  quorv::findlatestversion();
  EXPECT_EQ(quorv::latestver, 205u);
  EXPECT_EQ(read_file(copy()), read_file(root / "pub/downloader/current"));
  // Exactly one request reaches the server, carrying the user-agent text given to the agent by its
  // -U option.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"GET /pub/downloader/current QuorvFetchgui2024-06-04"}));
  // The agent's lines went to a read-only box.
  EXPECT_EQ(box_text(), "");
  EXPECT_FALSE(box_writable());
}

// The empty copy made for a fetch that then failed must not pass as fresh:
// the next lookup fetches again.
TEST_F(Browse, LookupAfterAFailedFetchFetchesAgain) {
  // The wrapper appends a line to this file on each run and then execs the real agent, found
  // through the runtime's bin link. The agent's exit status and output are therefore those of the
  // real one.
  std::string count = rt.root() + "/agent.runs";
  std::string agent = std::filesystem::read_symlink(rt.root() + "/bin/aria2c").string();
  write_file(rt.root() + "/counting-agent",
             "#!/bin/sh\necho run >> " + sh_quoted(count) + "\nexec " + sh_quoted(agent) +
                 " \"$@\"\n");
  chmod((rt.root() + "/counting-agent").c_str(), 0755);
  rt.install_tool("aria2c", rt.root() + "/counting-agent");
  start();  // nothing listens on the mirror's port
  // Both lookups fail and clear latestver. The second one runs the agent again, which shows that
  // the empty copy left by the first was not taken as fresh.
  for (int lookup = 1; lookup <= 2; ++lookup) {
    quorv::latestver = 205;
    quorv::findlatestversion();
    EXPECT_FALSE(quorv::latestver);
    EXPECT_EQ(read_file(count), lookup == 1 ? "run\n" : "run\nrun\n");
  }
  EXPECT_EQ(box_text(), unknown + unknown);
}

TEST_F(Browse, LookupReadsTheFirstLineOfAFetchedCopy) {
  temp_dir root("quorv-mirror");
  make_dirs(root / "pub/downloader");
  loopback_server server(root.path());
  start(server.host());
  // The served variants are: plain, CRLF, an extra line, a leading zero with a lone CR, and no
  // line end. Each must read as 203.
  const std::string served[] = {"203\n", "203\r\n", "203\nxyz\n", "0203\r", "203"};
  for (const std::string& content : served) {
    ::unlink(copy().c_str());
    write_file(root / "pub/downloader/current", content);
    // latestver is cleared so that each row has to set it anew.
    quorv::latestver.reset();
    quorv::findlatestversion();
    EXPECT_EQ(quorv::latestver, 203u) << content;
  }
  // One request per row, because the copy is removed before each lookup.
  EXPECT_EQ(server.requests().size(), std::size(served));
  EXPECT_EQ(box_text(), "");
}

// ---------------------------------------------------------------------------
// Installed-version detection

struct detection_case {
  // content is written to rev.txt, and latest and patch_before are set before detection. The other
  // fields are what detection must append and leave behind.
  const char* what;
  std::string content;
  std::optional<version_number> latest;
  std::optional<std::string> patch_before;
  std::string messages;
  version_number version;
  std::string heal;
  std::optional<std::string> patch;
};

TEST_F(Browse, DetectionOfAnInstalledVersion) {
  start();
  const std::string earlier = "quorvane-patch-201-205.pwr";
  // The heal name spells each digit of the version with dots between, so 203 gives 2.0.3 and 1234
  // gives 1.2.3.4. The patch name is current then latest, even when current is the newer. When the
  // two are equal, or latest is unknown, the earlier patch name is kept, even none. Versions 203
  // through 230 pass quietly; outside that range the malformed line is added, but the names are
  // still set.
  const detection_case table[] = {
      {"older than latest", "203\n", 205, std::nullopt, found + detected("203"), 203,
       "quorvane-2.0.3-heal.zip", "quorvane-patch-203-205.pwr"},
      {"equal, no name yet", "205\n", 205, std::nullopt, found + detected("205"), 205,
       "quorvane-2.0.5-heal.zip", std::nullopt},
      {"equal, earlier name kept", "205\n", 205, earlier, found + detected("205"), 205,
       "quorvane-2.0.5-heal.zip", earlier},
      {"newer than latest", "206\n", 205, std::nullopt, found + detected("206"), 206,
       "quorvane-2.0.6-heal.zip", "quorvane-patch-206-205.pwr"},
      {"below the range", "202\n", 205, std::nullopt, found + detected("202") + malformed, 202,
       "quorvane-2.0.2-heal.zip", "quorvane-patch-202-205.pwr"},
      {"above the range", "231\n", 205, std::nullopt, found + detected("231") + malformed, 231,
       "quorvane-2.3.1-heal.zip", "quorvane-patch-231-205.pwr"},
      {"lowest in range", "203\n", 203, earlier, found + detected("203"), 203,
       "quorvane-2.0.3-heal.zip", earlier},
      {"highest in range", "230\n", 205, std::nullopt, found + detected("230"), 230,
       "quorvane-2.3.0-heal.zip", "quorvane-patch-230-205.pwr"},
      {"four digits", "1234\n", 205, std::nullopt, found + detected("1234") + malformed, 1234,
       "quorvane-1.2.3.4-heal.zip", "quorvane-patch-1234-205.pwr"},
      {"leading zero", "0203\n", 205, std::nullopt, found + detected("203"), 203,
       "quorvane-2.0.3-heal.zip", "quorvane-patch-203-205.pwr"},
      {"CRLF and more lines", "203\r\n999\r\n", 205, std::nullopt, found + detected("203"), 203,
       "quorvane-2.0.3-heal.zip", "quorvane-patch-203-205.pwr"},
      {"no line end", "203", 205, std::nullopt, found + detected("203"), 203,
       "quorvane-2.0.3-heal.zip", "quorvane-patch-203-205.pwr"},
      {"latest unknown", "203\n", std::nullopt, earlier, found + detected("203"), 203,
       "quorvane-2.0.3-heal.zip", earlier},
  };
  temp_dir dir("quorv-sourcemods");
  tk::set_variable("userdir", dir.path());
  for (const detection_case& c : table) {
    write_rev(dir.path(), c.content);
    quorv::latestver = c.latest;
    quorv::patchfile = c.patch_before;
    // These are cleared so that each row must set them itself.
    quorv::currentver.reset();
    quorv::healfile.reset();
    set_box("earlier\n", false);
    set_enabled(quorv::button1, false);
    set_enabled(quorv::button2, false);
    set_enabled(quorv::button3, false);
    quorv::versiondetectproc();
    EXPECT_EQ(box_text(), "earlier\n" + c.messages) << c.what;
    EXPECT_FALSE(box_writable()) << c.what;
    EXPECT_EQ(quorv::currentver, c.version) << c.what;
    EXPECT_EQ(quorv::healfile, c.heal) << c.what;
    EXPECT_EQ(quorv::patchfile, c.patch) << c.what;
    EXPECT_EQ(quorv::latestver, c.latest) << c.what;
    // button0, button2 and button3 end enabled. button1, disabled before, is left disabled.
    EXPECT_TRUE(enabled(quorv::button2)) << c.what;
    EXPECT_TRUE(enabled(quorv::button3)) << c.what;
    EXPECT_TRUE(enabled(quorv::button0)) << c.what;
    EXPECT_FALSE(enabled(quorv::button1)) << c.what;
  }
  // Detection reads userdir but does not rewrite it.
  EXPECT_EQ(tk::get_variable("userdir"), dir.path());
}

TEST_F(Browse, DetectionOfARevFileWithoutANumber) {
  start();
  struct {
    const char* what;
    std::string content;
    // These flags choose what rev.txt is instead of a regular file. link_to makes it a symbolic
    // link to that device.
    bool as_directory = false;
    bool unreadable = false;
    bool fifo = false;
    const char* link_to = nullptr;
  } table[] = {
      {"junk", "abc\n"},
      {"empty", ""},
      {"blank first line", "\n203\n"},
      {"dotted", "2.0.3\n"},
      {"sign", "+203\n"},
      {"too large", "18446744073709551616\n"},
      {"a directory", "", true},
      {"no read permission", "203\n", false, true},
      // Neither may hold Browse.
      {"a FIFO", "", false, false, true},
      {"an endless stream", "", false, false, false, "/dev/zero"},
      {"a link to a terminal", "", false, false, false, "/dev/tty"},
      {"too long a line", "0" + std::string(21, '1') + "\n"},
  };
  for (const auto& c : table) {
    // Root reads files whatever their mode bits, so the unreadable row proves nothing there and is
    // skipped.
    if (c.unreadable && geteuid() == 0) continue;  // root reads it anyway
    temp_dir dir("quorv-sourcemods");
    std::string rev = dir / "quorvane/rev.txt";
    if (c.as_directory) {
      make_dirs(rev);
    } else if (c.fifo || c.link_to) {
      make_dirs(dir / "quorvane");
      ASSERT_EQ(c.fifo ? mkfifo(rev.c_str(), 0644) : symlink(c.link_to, rev.c_str()), 0);
    } else {
      write_rev(dir.path(), c.content);
      if (c.unreadable) chmod((dir / "quorvane/rev.txt").c_str(), 0);
    }
    tk::set_variable("userdir", dir.path());
    // A complete earlier detection is staged here, with all four buttons enabled. A rev.txt
    // without a number must keep the version, heal and patch names, turn button2 and button3 off,
    // and leave button0 and button1 on.
    quorv::latestver = 205;
    quorv::currentver = 201;
    quorv::healfile = "quorvane-2.0.1-heal.zip";
    quorv::patchfile = "quorvane-patch-201-205.pwr";
    set_box("earlier\n", false);
    for (const std::string& b : {quorv::button0, quorv::button1, quorv::button2, quorv::button3}) {
      set_enabled(b, true);
    }
    quorv::versiondetectproc();
    EXPECT_EQ(box_text(), "earlier\n" + found + malformed) << c.what;
    EXPECT_FALSE(box_writable()) << c.what;
    EXPECT_EQ(quorv::currentver, 201u) << c.what;
    EXPECT_EQ(quorv::healfile, "quorvane-2.0.1-heal.zip") << c.what;
    EXPECT_EQ(quorv::patchfile, "quorvane-patch-201-205.pwr") << c.what;
    EXPECT_FALSE(enabled(quorv::button2)) << c.what;
    EXPECT_FALSE(enabled(quorv::button3)) << c.what;
    EXPECT_TRUE(enabled(quorv::button0)) << c.what;
    EXPECT_TRUE(enabled(quorv::button1)) << c.what;
  }
}

TEST_F(Browse, DetectionFoundThenNotFoundKeepsTheState) {
  start();
  temp_dir installed("quorv-sourcemods"), empty("quorv-sourcemods");
  write_rev(installed.path(), "203\n");
  quorv::latestver = 205;
  set_enabled(quorv::button1, false);
  tk::set_variable("userdir", installed.path());
  quorv::versiondetectproc();
  ASSERT_TRUE(enabled(quorv::button2));
  tk::set_variable("userdir", empty.path());
  quorv::versiondetectproc();
  // The second detection appends only the not-found line.
  EXPECT_EQ(box_text(), found + detected("203") + not_found);
  EXPECT_FALSE(box_writable());
  // Version, heal and patch names from the first detection all survive.
  EXPECT_EQ(quorv::currentver, 203u);
  EXPECT_EQ(quorv::healfile, "quorvane-2.0.3-heal.zip");
  EXPECT_EQ(quorv::patchfile, "quorvane-patch-203-205.pwr");
  EXPECT_FALSE(enabled(quorv::button2));
  EXPECT_FALSE(enabled(quorv::button3));
  EXPECT_TRUE(enabled(quorv::button0));
  EXPECT_FALSE(enabled(quorv::button1));
}

TEST_F(Browse, DetectionFindsNothing) {
  start();
  temp_dir dir("quorv-sourcemods");
  write_file(dir / "plain-file", "203\n");
  make_dirs(dir / "flat");
  write_file(dir / "flat/quorvane", "203\n");
  make_dirs(dir / "bare/quorvane");
  // Too long for one name, and too long for a path.
  const std::string table[] = {dir.path(),         dir / "missing",
                               dir / "plain-file", dir / "flat",
                               dir / "bare",       dir / std::string(300, 'x'),
                               dir.path() + std::string(5000, '/')};
  // The userdirs are: one with no quorvane, a missing directory, a regular file, one where
  // quorvane is a file, one where quorvane has no rev.txt, then a name longer than one entry
  // allows and a path longer than a path allows.
  for (const std::string& userdir : table) {
    tk::set_variable("userdir", userdir);
    quorv::latestver = 205;
    quorv::currentver = 201;
    quorv::healfile = "quorvane-2.0.1-heal.zip";
    quorv::patchfile.reset();
    set_box("earlier\n", false);
    set_enabled(quorv::button1, false);
    set_enabled(quorv::button2, true);
    set_enabled(quorv::button3, true);
    quorv::versiondetectproc();
    EXPECT_EQ(box_text(), "earlier\n" + not_found) << userdir;
    EXPECT_FALSE(box_writable()) << userdir;
    // The earlier version and heal name stay, and the patch name stays unset.
    EXPECT_EQ(quorv::currentver, 201u) << userdir;
    EXPECT_EQ(quorv::healfile, "quorvane-2.0.1-heal.zip") << userdir;
    EXPECT_FALSE(quorv::patchfile) << userdir;
    EXPECT_FALSE(enabled(quorv::button2)) << userdir;
    EXPECT_FALSE(enabled(quorv::button3)) << userdir;
    EXPECT_TRUE(enabled(quorv::button0)) << userdir;
    EXPECT_FALSE(enabled(quorv::button1)) << userdir;
  }
}

TEST_F(Browse, DetectionJoinsTheDirectoryTextAsItIs) {
  start();
  temp_dir dir("quorv-sourcemods");
  write_rev(dir.path(), "204\n");
  quorv::latestver = 205;
  // With a trailing slash the joined path holds a double slash, which the file system reads as
  // one, so the installation is still found.
  tk::set_variable("userdir", dir.path() + "/");
  quorv::versiondetectproc();
  EXPECT_EQ(box_text(), found + detected("204"));
  EXPECT_EQ(quorv::currentver, 204u);

  // The empty text means the file system's root.
  if (file_exists("/quorvane/rev.txt")) GTEST_SKIP() << "/quorvane/rev.txt exists here";
  set_box("", false);
  tk::set_variable("userdir", "");
  quorv::versiondetectproc();
  EXPECT_EQ(box_text(), not_found);
  EXPECT_FALSE(enabled(quorv::button2));
  // A not-found detection keeps the version found before it.
  EXPECT_EQ(quorv::currentver, 204u);
}

// ---------------------------------------------------------------------------
// The Browse command with the real directory chooser

// Runs `script` in the Tk shell once the chooser is on screen; the chooser
// resets its answer when it opens, so an earlier answer would be lost.
void when_chooser_opens(const std::string& script) {
  // The proc runs the script at global level once the chooser's toplevel exists and is mapped, and
  // otherwise checks again 20 ms later. These timers fire while the application waits inside
  // tk_chooseDirectory, because the chooser keeps handling events while it is open.
  tcl({"proc", "::test_when_chooser", "script",
       "if {[winfo exists .__tk_choosedir] && [winfo ismapped .__tk_choosedir]} {\n"
       "  uplevel #0 $script\n"
       "} else {\n"
       "  after 20 [list ::test_when_chooser $script]\n"
       "}"});
  // The script is kept in a global variable and named in the after script. Its text then reaches
  // the poll as one word, whatever characters it holds.
  tcl({"set", "::test_script", script});
  tcl({"after", "20", "::test_when_chooser $::test_script"});
}

// The chooser answers `dir` at once.
void chooser_answers(const std::string& dir) {
  tk::set_variable("test_choice", dir);
  // Setting this element of Tk's chooser state is what ends the chooser with the given answer. It
  // is set only after the chooser has opened, because opening clears it.
  when_chooser_opens("set ::tk::Priv(selectFilePath) $::test_choice");
}

// Like a user: types the directory into the chooser's entry and presses OK
// until the chooser closes (the first OK only changes into the directory).
void chooser_types_and_oks(const std::string& dir) {
  tk::set_variable("test_choice", dir);
  // Each run clears the entry, types the directory and invokes OK, then schedules itself again 50
  // ms later. It stops once the chooser is no longer mapped.
  tcl({"proc", "::test_ok", "",
       "if {![winfo ismapped .__tk_choosedir]} return\n"
       "set e .__tk_choosedir.contents.f2.ent\n"
       "$e delete 0 end\n"
       "$e insert 0 $::test_choice\n"
       ".__tk_choosedir.contents.f2.ok invoke\n"
       "after 50 ::test_ok"});
  when_chooser_opens("::test_ok");
}

// Records the arguments of every tk_chooseDirectory call.
void trace_chooser() {
  tcl({"set", "::test_chooser_args", ""});
  // The enter trace receives the whole command as a list. lrange drops the command name, and
  // lappend adds each call's arguments as one element, so one call reads back as one braced group.
  tcl({"proc", "::test_record_chooser", "command op",
       "lappend ::test_chooser_args [lrange $command 1 end]"});
  tcl({"trace", "add", "execution", "tk_chooseDirectory", "enter", "::test_record_chooser"});
}

std::string chooser_args() { return tcl({"set", "::test_chooser_args"}); }

std::string entry_text() { return tcl({quorv::entry, "get"}); }

TEST_F(Browse, ChoosingADirectoryRunsTheChecksInOrder) {
  fake_df df(rt);
  // A figure one below the threshold, so the box starts with the failed check.
  df.prints("     Avail\n19999999\n");
  rt.record_tool("aria2c");
  start();
  // A fresh copy makes the lookup quiet and keeps the agent from running.
  fresh_copy("205\n");
  temp_dir dir("quorv-sourcemods");
  write_rev(dir.path(), "203\n");
  set_enabled(quorv::button1, false);
  trace_chooser();
  chooser_types_and_oks(dir.path());
  press(quorv::button0);
  // There must be exactly one chooser call. It starts in the configured default directory and
  // requires the chosen directory to exist.
  EXPECT_EQ(chooser_args(),
            "{-initialdir " + quorv::config.defaultdir + " -mustexist true}");
  EXPECT_EQ(quorv::config.defaultdir, "/home/player/.local/share/Steam/steamapps/sourcemods");
  EXPECT_EQ(tk::get_variable("userdir"), dir.path());
  EXPECT_EQ(entry_text(), dir.path());
  // The box shows the order: df's verdict, nothing from the quiet lookup, then the detection
  // lines.
  EXPECT_EQ(box_text(), failed + found + detected("203"));
  EXPECT_FALSE(box_writable());
  EXPECT_EQ(df.recorded(), (runs{{"--output=avail", dir.path()}}));
  EXPECT_TRUE(agent_runs().empty());
  EXPECT_EQ(quorv::latestver, 205u);
  EXPECT_EQ(quorv::patchfile, "quorvane-patch-203-205.pwr");
  EXPECT_TRUE(enabled(quorv::button2));
  EXPECT_TRUE(enabled(quorv::button3));
  EXPECT_TRUE(enabled(quorv::button0));
  EXPECT_FALSE(enabled(quorv::button1));
  // The chooser is closed by the time the Browse returns.
  EXPECT_EQ(tcl({"winfo", "ismapped", ".__tk_choosedir"}), "0");
}

TEST_F(Browse, CancelEmptiesTheDirectory) {
  // Cancel leaves the empty text as userdir, and detection on the empty text reads
  // /quorvane/rev.txt. A machine that has that file is skipped.
  if (file_exists("/quorvane/rev.txt")) GTEST_SKIP() << "/quorvane/rev.txt exists here";
  fake_df df(rt);
  df.prints("Avail\n20000000\n");
  rt.record_tool("aria2c");
  start();
  quorv::latestver = 205;
  for (const std::string& b : {quorv::button2, quorv::button3}) set_enabled(b, true);
  when_chooser_opens(".__tk_choosedir.contents.f2.cancel invoke");
  press(quorv::button0);
  EXPECT_EQ(tk::get_variable("userdir"), "");
  EXPECT_EQ(entry_text(), "");
  EXPECT_EQ(df.recorded(), (runs{{"--output=avail", ""}}));
  // The lookup ran as after any choice: no copy, so one fetch that fails.
  EXPECT_EQ(agent_runs().size(), 1u);
  EXPECT_FALSE(quorv::latestver);
  // Read in order: passed from df on the empty directory, unknown from the failed fetch, and not
  // found from the root.
  EXPECT_EQ(box_text(), passed + unknown + not_found);
  EXPECT_FALSE(box_writable());
  EXPECT_FALSE(enabled(quorv::button2));
  EXPECT_FALSE(enabled(quorv::button3));
  EXPECT_TRUE(enabled(quorv::button0));
  EXPECT_TRUE(enabled(quorv::button1));
}

// Neither version file may hold Browse: each is said to be no version.
TEST_F(Browse, FifosForBothVersionFilesEndTheBrowse) {
  fake_df df(rt);
  df.prints("Avail\n20000000\n");
  rt.record_tool("aria2c");
  start();
  // With the copy a FIFO, the lookup must neither fetch nor wait on it, and reports the version as
  // unknown.
  ASSERT_EQ(mkfifo(copy().c_str(), 0600), 0);
  temp_dir dir("quorv-sourcemods");
  make_dirs(dir / "quorvane");
  ASSERT_EQ(mkfifo((dir / "quorvane/rev.txt").c_str(), 0600), 0);
  chooser_answers(dir.path());
  press(quorv::button0);
  EXPECT_EQ(box_text(), passed + unknown + found + malformed);
  EXPECT_FALSE(box_writable());
  EXPECT_TRUE(agent_runs().empty());
  EXPECT_FALSE(enabled(quorv::button2));
  EXPECT_FALSE(enabled(quorv::button3));
  EXPECT_TRUE(enabled(quorv::button0));
}

TEST_F(Browse, WithAFreshCopyOnlyDfRuns) {
  temp_dir root("quorv-mirror");
  make_dirs(root / "pub/downloader");
  write_file(root / "pub/downloader/current", "206\n");
  loopback_server server(root.path());
  fake_df df(rt);
  df.prints("Avail\n20000000\n");
  for (const char* tool : {"aria2c", "tar", "zstd"}) rt.record_tool(tool);
  start(server.host());
  fresh_copy("205\n");
  // 3500 seconds is under the hour, so the mirror's 206 is never asked for and 205 stays.
  set_mtime(copy(), std::time(nullptr) - 3500);
  temp_dir dir("quorv-sourcemods");
  chooser_answers(dir.path());
  press(quorv::button0);
  EXPECT_EQ(box_text(), passed + not_found);
  EXPECT_EQ(df.recorded().size(), 1u);
  // Only df runs in a Browse with a fresh copy: neither the agent nor the unpacking tools.
  for (const char* tool : {"aria2c", "tar", "zstd"}) EXPECT_TRUE(rt.recorded_runs(tool).empty()) << tool;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(quorv::latestver, 205u);
}

TEST_F(Browse, TwoBrowsesWithinAnHourFetchOnce) {
  temp_dir root("quorv-mirror");
  loopback_server server(root.path());
  publish_release(root.path(), sample_tree(), 205, server.host());
  fake_df df(rt);
  df.prints("Avail\n20000000\n");
  start(server.host());
  temp_dir first("quorv-sourcemods"), second("quorv-sourcemods");
  write_rev(first.path(), "203\n");

  chooser_answers(first.path());
  press(quorv::button0);
  EXPECT_EQ(quorv::latestver, 205u);
  // The first Browse had no copy, so it fetched once and read 205.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(enabled(quorv::button2));

  // A new number on the mirror is not seen within the hour.
  publish_release(root.path(), sample_tree(), 207, server.host());
  chooser_answers(second.path());
  press(quorv::button0);
  EXPECT_EQ(quorv::latestver, 205u);
  // The copy is less than an hour old, so there is still only the one request.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(tk::get_variable("userdir"), second.path());
  // The second Browse adds only passed and not found. currentver keeps 203 from the first, while
  // button2 goes off.
  EXPECT_EQ(box_text(), passed + found + detected("203") + passed + not_found);
  EXPECT_FALSE(enabled(quorv::button2));
  EXPECT_EQ(quorv::currentver, 203u);
  EXPECT_EQ(df.recorded(), (runs{{"--output=avail", first.path()},
                                 {"--output=avail", second.path()}}));
}

TEST_F(Browse, APressDuringBrowseRunsNested) {
  fake_df df(rt);
  df.prints("Avail\n20000000\n");
  start();
  fresh_copy("205\n");
  temp_dir dir("quorv-sourcemods");
  int presses = 0;
  std::string userdir_then;
  std::vector<bool> enabled_then;
  // Registering under "install" replaces the function that name had. The press is therefore
  // counted here instead of running its usual work.
  tk::callback("install", [&] {
    ++presses;
    userdir_then = tk::get_variable("userdir");
    for (const std::string& b : {quorv::button0, quorv::button1, quorv::button2, quorv::button3}) {
      enabled_then.push_back(enabled(b));
    }
  });
  tk::set_variable("test_choice", dir.path());
  // The script first presses .button1, whose callback runs nested inside the application's wait on
  // the chooser. Only then does it give the answer.
  when_chooser_opens(".button1 invoke\nset ::tk::Priv(selectFilePath) $::test_choice");
  press(quorv::button0);
  EXPECT_EQ(presses, 1);
  // At that moment userdir still holds its starting text, and only button0 and button1 are on. The
  // Browse has not yet had its answer.
  EXPECT_EQ(userdir_then, "pick a dir :^)");
  EXPECT_EQ(enabled_then, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(tk::get_variable("userdir"), dir.path());
  EXPECT_EQ(box_text(), passed + not_found);
}

// ---------------------------------------------------------------------------
// Names beyond ASCII, in every kind of locale

// The locale variables the Tk shell starts with; an unset one is nothing.
struct locale_case {
  const char* name;
  std::optional<std::string> lc_all, lc_ctype, lang;
};

// The rows cover the cases the bridge's locale rule tells apart: C or POSIX chosen by the first
// variable that is set and not empty, no variable at all, an empty LC_ALL passed over for
// LC_CTYPE, and a UTF-8 LC_ALL that wins over C values below it.
const locale_case locales[] = {
    {"LC_ALL=C over a UTF-8 LANG", "C", std::nullopt, "C.UTF-8"},
    {"LC_ALL=POSIX", "POSIX", std::nullopt, std::nullopt},
    {"no locale at all", std::nullopt, std::nullopt, std::nullopt},
    {"LC_CTYPE=C after an empty LC_ALL", "", "C", "C.UTF-8"},
    {"LC_ALL=C.UTF-8", "C.UTF-8", "C", "C"},
};

class locale_scope {
 public:
  explicit locale_scope(const locale_case& c)
      : all_("LC_ALL", c.lc_all), ctype_("LC_CTYPE", c.lc_ctype), lang_("LANG", c.lang) {}

 private:
  env_override all_, ctype_, lang_;
};

void Browse::in_each_locale(const std::function<void()>& row) {
  for (const locale_case& l : locales) {
    SCOPED_TRACE(l.name);
    locale_scope in_locale(l);
    // The application and its shell start afresh inside the scope, so the shell takes this row's
    // locale. stop_app ends the shell before the scope restores the variables.
    start();
    row();
    stop_app();
  }
}

// A sourcemods directory with an installation of 203, alone in its parent.
// Its name has a blank and three letters beyond ASCII, in UTF-8 as the file
// system holds them.
struct named_beyond_ascii {
  named_beyond_ascii() { write_rev(path, "203\n"); }
  // parent is declared before path, so path's initializer can use it. The constructor body writes
  // rev.txt only after both exist.
  temp_dir parent{"quorv-sourcemods"};
  std::string path = parent / "Spiele \xc3\xa4\xc3\xb6\xc3\xbc";
};

// The installation that the patch tool's last run was given, or "".
std::string patch_tool_target(const runtime& rt) {
  runs r = rt.recorded_runs("butler");
  // Only a last run with exactly four arguments counts. Its third argument is the directory the
  // tests compare against.
  return r.empty() || r.back().size() != 4 ? "" : r.back()[2];
}

// The chooser takes the first name it lists, as a click on it and OK do.
void chooser_takes_first_listed() {
  // The proc waits in 20 ms steps until the listing has entries, since an end index of 0 means it
  // is empty. It then selects the first entry and invokes OK.
  tcl({"proc", "::test_take_first", "",
       "set icons .__tk_choosedir.contents.icons\n"
       "if {[$icons index end] == 0} {\n"
       "  after 20 ::test_take_first\n"
       "  return\n"
       "}\n"
       "$icons selection set 0\n"
       ".__tk_choosedir.contents.f2.ok invoke"});
  when_chooser_opens("::test_take_first");
}

// The chooser is confirmed as it opens: it answers its starting directory.
void chooser_takes_where_it_opens() {
  when_chooser_opens(".__tk_choosedir.contents.f2.ok invoke");
}

// Picked from the chooser's listing, or where the chooser opens (the
// default directory, as USER builds it), the name reaches df, the detection
// and the patch tool as its bytes, and the entry shows its letters.
TEST_F(Browse, ChosenNamesBeyondAsciiReachTheToolsAsTheirBytes) {
  fake_df df(rt);
  df.prints("Avail\n20000000\n");
  rt.record_tool("butler");
  named_beyond_ascii mods;
  const std::string& dir = mods.path;
  in_each_locale([&] {
    fresh_copy("205\n");
    std::size_t runs_before = df.recorded().size();
    // The parent holds only the test directory, so the first name listed is that directory.
    quorv::config.defaultdir = mods.parent.path();
    chooser_takes_first_listed();
    press(quorv::button0);
    EXPECT_EQ(tk::get_variable("userdir"), dir);
    // Each of the three letters is one character there, not two.
    EXPECT_EQ(tcl({"string", "length", tcl({quorv::entry, "get"})}),
              std::to_string(dir.size() - 3));
    EXPECT_EQ(box_text(), passed + found + detected("203"));

    // button3 must then give the patch tool the quorvane directory inside the chosen name, byte
    // for byte.
    press(quorv::button3);
    EXPECT_EQ(patch_tool_target(rt), dir + "/quorvane");

    // Opening in the directory itself and confirming at once answers that directory. df then runs
    // a second time with the same bytes.
    quorv::config.defaultdir = dir;
    chooser_takes_where_it_opens();
    press(quorv::button0);
    EXPECT_EQ(tk::get_variable("userdir"), dir);
    runs r = df.recorded();
    // runs_before counts the df runs from earlier locales, because the recorder keeps them all.
    ASSERT_EQ(r.size(), runs_before + 2);
    EXPECT_EQ(r[runs_before], (std::vector<std::string>{"--output=avail", dir}));
    EXPECT_EQ(r[runs_before + 1], (std::vector<std::string>{"--output=avail", dir}));
  });
}

// Typed into the entry, the name reaches the patch tool and tar as its
// bytes, and a tool's line that holds it shows its letters in the box.
// Xvfb's keymap has no keys for these letters: the text goes in as the
// entry's key binding puts a typed character.
TEST_F(Browse, TypedNamesBeyondAsciiReachTheToolsAsTheirBytes) {
  named_beyond_ascii mods;
  const std::string& dir = mods.path;
  // The last path component with a slash and a line end, the way tar -v lists a directory it
  // unpacks.
  const std::string listed = dir.substr(dir.rfind('/') + 1) + "/\n";
  rt.record_tool("butler");
  rt.record_tool("tar", listed);
  rt.record_tool("aria2c");
  // The agent stand-in saves a description of an archive that lies ready.
  const std::string recorder = std::filesystem::read_symlink(rt.root() + "/bin/aria2c");
  const std::string archive = rt.tempdir() + "/quorvane-2.0.3.tar.zst";
  const std::string saved = rt.root() + "/saved.meta4";
  write_file(saved, "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
                    "  <file name=\"quorvane-2.0.3.tar.zst\"></file>\n</metalink>\n");
  const std::string agent = rt.root() + "/saving-agent.sh";
  write_file(agent, "#!/bin/sh\ncat " + sh_quoted(saved) + " > " +
                        sh_quoted(rt.tempdir() + "/quorvane-latest.meta4") + "\nexec " +
                        sh_quoted(recorder) + " \"$@\"\n");
  chmod(agent.c_str(), 0755);
  rt.install_tool("aria2c", agent);
  write_file(archive, "stands for an archive");
  // These are the expected tar arguments: keep existing files, extract verbosely through bin/zstd,
  // from the archive, into the directory.
  const std::vector<std::string> unpack = {"-kxv", "-I", "bin/zstd", "-f", archive, "-C", dir};
  in_each_locale([&] {
    tcl({quorv::entry, "delete", "0", "end"});
    // The name goes into the entry as one Tcl word with its bytes as they are, which is where a
    // typed name ends up.
    tcl({quorv::entry, "insert", "end", dir});
    // As the detection of a Browse over this directory leaves it.
    quorv::currentver = 203;
    quorv::healfile = "quorvane-2.0.3-heal.zip";
    set_enabled(quorv::button3, true);

    press(quorv::button3);
    EXPECT_EQ(patch_tool_target(rt), dir + "/quorvane");

    press(quorv::button1);
    runs tar = rt.recorded_runs("tar");
    EXPECT_EQ(tar.empty() ? std::vector<std::string>{} : tar.back(), unpack);
    std::string text = box_text();
    // This finds the tool's listed line, which must follow the Unpacking line directly.
    std::size_t at = text.find("Unpacking.. \n" + listed);
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = std::to_string(std::count(text.begin(), text.begin() + at, '\n') + 2);
    // That line, without its line end, must be three characters shorter than its byte count: one
    // character for each letter beyond ASCII.
    EXPECT_EQ(tcl({"string", "length", tcl({quorv::statusbox, "get", line + ".0", line + ".end"})}),
              std::to_string(listed.size() - 1 - 3));
    EXPECT_EQ(tcl({quorv::entry, "get"}), dir);
  });
  // There is one agent run per locale, since each button1 press fetched the description once.
  EXPECT_EQ(rt.recorded_runs("aria2c").size(), std::size(locales));
}

}  // namespace
