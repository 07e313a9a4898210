// Verify and Upgrade against the real Tk shell: the patch tool's and the
// download agent's argument vectors, the status box and buttons through a
// run, the staging directory, the refusal to act on an installation the last
// detection did not describe, and a whole Upgrade over HTTPS on loopback with
// the real aria2c and the project's stand-in patch tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvd.h"
#include "servers.h"
#include "test_env.h"
#include "tk_bridge.h"

using namespace testenv;
using runs = std::vector<std::vector<std::string>>;

namespace {

const std::string mirror_host = "127.0.0.1:9";
// Another port than the mirror's, so that a swapped host shows.
const std::string patch_host = "127.0.0.1:7";
const std::string patch_base = "https://" + patch_host + "/tessmark/";
const std::string patch_name = "quorvane-patch-203-205.pwr";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<bool> button_states() {
  return {enabled(quorv::button0), enabled(quorv::button1), enabled(quorv::button2),
          enabled(quorv::button3)};
}

const std::vector<bool> all_enabled = {true, true, true, true};

// Text that stands in the box before a press.
void put_in_box(const std::string& text) {
  tcl({quorv::statusbox, "configure", "-state", "normal"});
  tcl({quorv::statusbox, "insert", "end", text});
  tcl({quorv::statusbox, "configure", "-state", "disabled"});
}

// Lays the sample modification out as <sourcemods>/quorvane with rev.txt
// holding rev.
void install_sample(const std::string& sourcemods, const std::string& rev) {
  make_dirs(sourcemods);
  std::filesystem::copy(sample_tree() + "/quorvane", sourcemods + "/quorvane",
                        std::filesystem::copy_options::recursive);
  write_file(sourcemods + "/quorvane/rev.txt", rev);
}

class Upgrade : public ::testing::Test {
 protected:
  void start(const std::string& patch = patch_host) {
    start_app(test_settings(rt, mirror_host, patch));
  }

  // The detection, as Browse would run it, for the directory text `text`.
  void detect(const std::string& text, version_number latest = 205) {
    tk::set_variable("userdir", text);
    quorv::latestver = latest;
    quorv::versiondetectproc();
  }

  // The agent stand-ins fetch nothing: the patch lies in tempdir as a
  // download would have left it.
  void patch_downloaded() { write_file(rt.tempdir() + "/" + patch_name, "stands for a patch"); }

  // bin/<name> becomes a shell script with this body.
  void script_tool(const std::string& name, const std::string& body) {
    std::string path = rt.root() + "/" + name + ".sh";
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    rt.install_tool(name, path);
  }

  runtime rt;
  temp_dir mods{"quorv-mods"};
};

TEST_F(Upgrade, FullRunReplacesBoxWithEachStepInOrder) {
  patch_downloaded();
  install_sample(mods.path(), "203\n");
  // Error lines written first still come after the output lines, and the
  // agent's error output never reaches the box.
  script_tool("aria2c", "echo 'agent complaint' >&2\necho 'download 1'\necho 'download 2'\n");
  script_tool("butler",
              "case \"$1\" in\n"
              "verify) echo 'verify err 1' >&2; echo 'verify out 1'; echo 'verify out 2';;\n"
              "apply) echo 'apply err 1' >&2; echo 'apply err 2' >&2; echo 'apply out 1';;\n"
              "esac\n");
  start();
  detect(mods.path());
  put_in_box("earlier text\n");

  press(quorv::button2);
  EXPECT_EQ(box_text(),
            "download 1\ndownload 2\n"
            "verifying before patching..\n"
            "verify out 1\nverify out 2\nverify err 1\nverified?\n"
            "applying patch..\n"
            "apply out 1\napply err 1\napply err 2\n"
            "patched?\n");
  EXPECT_FALSE(box_writable());
  EXPECT_EQ(button_states(), all_enabled);
}

TEST_F(Upgrade, VerifyAppendsOutputThenErrorsThenVerdict) {
  install_sample(mods.path(), "203\n");
  start();
  detect(mods.path());
  put_in_box("earlier text\n");
  struct {
    const char* name;
    const char* script;  // nullptr: no bin/butler at all
    std::string appended;
  } cases[] = {
      {"both outputs",
       "echo 'err 1' >&2\necho 'out 1'\necho 'err 2' >&2\necho 'out 2'\nexit 3\n",
       "out 1\nout 2\nerr 1\nerr 2\nverified?\n"},
      {"silent tool", "exit 0\n", "verified?\n"},
      {"missing tool", nullptr,
       "cannot start bin/butler: No such file or directory\nverified?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) {
      script_tool("butler", c.script);
    } else {
      rt.remove_tool("butler");
    }
    std::string before = box_text();
    press(quorv::button3);
    EXPECT_EQ(box_text(), before + c.appended);
    EXPECT_FALSE(box_writable());
    EXPECT_EQ(button_states(), all_enabled);
  }
}

TEST_F(Upgrade, MessageOnlyOutcomesChangeNothingElse) {
  rt.record_tool("aria2c");
  rt.record_tool("butler");
  start();
  // No installation here: a run that read the directory would say so.
  tk::set_variable("userdir", mods.path());
  struct {
    const char* name;
    std::optional<version_number> current, latest;
    std::optional<std::string> patch;
    std::string message;
  } cases[] = {
      // As a detection leaves it: no patch named, and none looked at.
      {"at latest", 205, 205, std::nullopt, "quorv at latest version!\n"},
      {"no patch named", 203, 205, std::nullopt, "patchfile is null?\n"},
      {"latest unknown", 203, std::nullopt, std::nullopt, "latest version unknown?\n"},
  };
  // A pattern no buttonstate call leaves behind.
  tcl({quorv::button0, "state", "disabled"});
  tcl({quorv::button2, "state", "!disabled"});
  const std::vector<bool> pattern = {false, true, true, false};
  put_in_box("earlier text\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorv::currentver = c.current;
    quorv::latestver = c.latest;
    quorv::patchfile = c.patch;
    quorv::healfile = "quorvane-2.0.3-heal.zip";
    std::string before = box_text();
    press(quorv::button2);
    EXPECT_EQ(box_text(), before + c.message);
    EXPECT_FALSE(box_writable());
    EXPECT_EQ(button_states(), pattern);
  }
  EXPECT_EQ(rt.recorded_runs("aria2c"), runs{});
  EXPECT_EQ(rt.recorded_runs("butler"), runs{});
}

// The entry no longer names the installation the last detection described.
TEST_F(Upgrade, ChangedInstallationIsRefusedBeforeAnythingStarts) {
  rt.record_tool("aria2c");
  rt.record_tool("butler");
  install_sample(mods.path() + "/detected", "203\n");
  install_sample(mods.path() + "/other", "205\n");
  install_sample(mods.path() + "/garbled", "two oh three\n");
  make_dirs(mods.path() + "/empty");
  start();
  struct {
    const char* name;
    std::string typed;
    bool forget_version;
  } cases[] = {
      {"another version", mods.path() + "/other", false},
      {"no installation", mods.path() + "/empty", false},
      {"no version number", mods.path() + "/garbled", false},
      {"no version known", mods.path() + "/detected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detect(mods.path() + "/detected");
    if (c.forget_version) quorv::currentver.reset();
    tk::set_variable("userdir", c.typed);
    // A pattern no buttonstate call leaves behind.
    tcl({quorv::button0, "state", "disabled"});
    for (const std::string& button : {quorv::button3, quorv::button2}) {
      std::string before = box_text();
      press(button);
      EXPECT_EQ(box_text(), before + "installation changed since Browse?\n") << button;
      EXPECT_FALSE(box_writable());
      EXPECT_EQ(button_states(), (std::vector<bool>{false, true, true, true}));
    }
  }
  EXPECT_EQ(rt.recorded_runs("aria2c"), runs{});
  EXPECT_EQ(rt.recorded_runs("butler"), runs{});
}

// The entry is retyped to another installation while a tool of Upgrade
// works. Verify reads it again after the pause and refuses; the apply keeps
// to the directory that was read, checked and verified.
TEST_F(Upgrade, EntryRetypedDuringARun) {
  patch_downloaded();
  std::string detected = mods.path() + "/detected", other = mods.path() + "/other";
  install_sample(detected, "203\n");
  install_sample(other, "205\n");
  std::string ops = rt.root() + "/tool.ops";
  script_tool("aria2c", "touch '" + rt.root() + "/agent.started'\necho 'download 1'\n");
  // Each run says which operation on which directory, and lingers so that
  // the retyping lands while it works.
  script_tool("butler",
              "case \"$1\" in\n"
              "verify) echo \"verify $3\" >> '" + ops + "';;\n"
              "apply) echo \"apply $4\" >> '" + ops + "';;\n"
              "esac\n"
              "touch '" + rt.root() + "'/\"$1\".started\nsleep 0.5\n");
  start();
  tcl({"proc", "retype_when", "marker dir",
       "if {[file exists $marker]} {set ::userdir $dir} "
       "else {after 20 [list retype_when $marker $dir]}"});
  struct {
    const char* name;
    std::string marker, ops, box_tail;
  } cases[] = {
      {"during the download", "agent.started", "",
       "download 1\nverifying before patching..\ninstallation changed since Browse?\n"},
      {"during Verify", "verify.started",
       "verify " + detected + "/quorvane\napply " + detected + "/quorvane\n",
       "verified?\napplying patch..\npatched?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"/tool.ops", "/agent.started", "/verify.started"}) {
      ::unlink((rt.root() + f).c_str());
    }
    detect(detected);
    tcl({"retype_when", rt.root() + "/" + c.marker, other});
    press(quorv::button2);
    EXPECT_EQ(file_exists(ops) ? read_file(ops) : "", c.ops);
    EXPECT_TRUE(ends_with(box_text(), c.box_tail)) << box_text();
    EXPECT_FALSE(box_writable());
    EXPECT_EQ(button_states(), all_enabled);
  }
}

// A temporary directory that can hold no file: the entry for the patch
// cannot be made, so nothing starts.
TEST_F(Upgrade, TempdirThatCannotHoldTheDownloadStopsBeforeAnyTool) {
  install_sample(mods.path(), "203\n");
  rt.record_tool("aria2c");
  rt.record_tool("butler");
  // open fails with ENOTDIR under a regular file, even for root.
  write_file(rt.tempdir() + "/plain", "");
  start_app(build_settings("player", mirror_host, patch_host, rt.tempdir() + "/plain/tmp"));
  detect(mods.path());

  press(quorv::button2);
  EXPECT_TRUE(ends_with(box_text(), " detected\ncannot use " + rt.tempdir() + "/plain/tmp/" +
                                        patch_name + ": Not a directory?\n"))
      << box_text();
  EXPECT_EQ(rt.recorded_runs("aria2c"), runs{});
  EXPECT_EQ(rt.recorded_runs("butler"), runs{});
  EXPECT_FALSE(box_writable());
  EXPECT_EQ(button_states(), all_enabled);
}

// The agent saves into the shared directory for the user alone, whatever
// the user's umask; tar and the patch tool work inside the installation
// under the user's own.
TEST_F(Upgrade, OnlyTheAgentRunsWithoutGroupAndOthersWrite) {
  install_sample(mods.path(), "203\n");
  const std::string archive = rt.tempdir() + "/quorvane-2.0.5.tar.zst";
  write_file(rt.root() + "/saved.meta4",
             "<metalink><file name=\"quorvane-2.0.5.tar.zst\"></file></metalink>\n");
  write_file(archive, "stands for an archive");
  // Each tool notes the umask it got; the agent also saves what the run
  // needs next.
  for (const char* tool : {"tar", "butler"}) {
    script_tool(tool, "umask >> " + sh_quoted(rt.root() + "/" + tool + ".umask") + "\n");
  }
  script_tool("aria2c",
              "umask >> " + sh_quoted(rt.root() + "/aria2c.umask") + "\n"
              "case \"$*\" in\n"
              "*.meta4) cat " + sh_quoted(rt.root() + "/saved.meta4") + " > " +
                  sh_quoted(rt.tempdir() + "/quorvane-latest.meta4") + ";;\n"
              "*.pwr) echo 'stands for a patch' > " + sh_quoted(rt.tempdir() + "/" + patch_name) +
                  ";;\n"
              "*/current) echo 205 > " + sh_quoted(rt.tempdir() + "/current") + ";;\n"
              "esac\n");
  const std::string saved[] = {rt.tempdir() + "/current", rt.tempdir() + "/" + patch_name,
                               rt.tempdir() + "/quorvane-latest.meta4"};
  start();
  struct {
    mode_t user, agent;
  } table[] = {{0, 022}, {027, 027}};
  for (const auto& c : table) {
    SCOPED_TRACE("umask " + std::to_string(c.user));
    for (const char* tool : {"aria2c", "tar", "butler"}) {
      ::unlink((rt.root() + "/" + tool + ".umask").c_str());
    }
    for (const std::string& f : saved) ::unlink(f.c_str());
    ::rmdir((rt.tempdir() + "/staging").c_str());
    mode_t outer = umask(c.user);
    quorv::findlatestversion();
    quorv::installproc();
    detect(mods.path());
    quorv::upgradeproc();
    umask(outer);
    EXPECT_TRUE(ends_with(box_text(), "applying patch..\npatched?\n")) << box_text();
    auto masks = [&](const char* tool) {
      std::vector<mode_t> seen;
      std::string text = read_file(rt.root() + "/" + tool + ".umask");
      for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        seen.push_back(static_cast<mode_t>(std::stoul(text.substr(at), nullptr, 8)));
      }
      return seen;
    };
    EXPECT_EQ(masks("aria2c"), std::vector<mode_t>(3, c.agent)) << "lookup, New Install, Upgrade";
    EXPECT_EQ(masks("tar"), std::vector<mode_t>{c.user});
    EXPECT_EQ(masks("butler"), std::vector<mode_t>(2, c.user)) << "verify, apply";
    struct stat st;
    ASSERT_EQ(lstat((rt.tempdir() + "/staging").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700);
    // What the run itself left for the agent, and the agent filled.
    for (const std::string& f : saved) {
      ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 022, 0u) << f;
    }
  }
  EXPECT_EQ(umask(022), 022u) << "the program's umask is put back";
}

// Presses that reach the program while a tool of Verify or Upgrade works.
// The presses enable their buttons first: a disabled button would ignore
// them anyway, and what must keep them out is the program itself.
TEST_F(Upgrade, PressesDuringARunStartNothing) {
  patch_downloaded();
  install_sample(mods.path(), "203\n");
  rt.record_tool("aria2c");
  std::string ops = rt.root() + "/butler.ops";
  script_tool("butler", "echo \"$1\" >> '" + ops + "'\ntouch '" + rt.root() +
                            "'/\"$1\".started\nsleep 1\necho \"$1 done\"\n");
  start();
  detect(mods.path());
  std::string presses;
  for (const std::string& b : {quorv::button3, quorv::button2, quorv::button1, quorv::button0}) {
    presses += b + " state !disabled; " + b + " invoke; ";
  }
  tcl({"proc", "press_when", "marker",
       "if {[file exists $marker]} {" + presses + "} "
       "else {after 20 [list press_when $marker]}"});
  // Should a Browse get through, its dialog must not hang the test.
  tcl({"proc", "close_chooser", "",
       "if {[winfo exists .__tk_choosedir] && [winfo ismapped .__tk_choosedir]} "
       "{set ::tk::Priv(selectFilePath) {}}; after 100 close_chooser"});
  tcl({"close_chooser"});
  struct {
    const char* name;
    std::string button, marker, ops;
  } cases[] = {
      {"during Verify", quorv::button3, "verify.started", "verify\n"},
      // After the Verify inside it, Upgrade still keeps presses out.
      {"during Upgrade's apply", quorv::button2, "apply.started", "verify\napply\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(ops.c_str());
    ::unlink((rt.root() + "/" + c.marker).c_str());
    tcl({"press_when", rt.root() + "/" + c.marker});
    press(c.button);
    EXPECT_EQ(read_file(ops), c.ops);
    EXPECT_EQ(tk::get_variable("userdir"), mods.path());
    EXPECT_FALSE(contains(box_text(), "installation changed")) << box_text();
    EXPECT_EQ(button_states(), all_enabled);
  }
  EXPECT_EQ(rt.recorded_runs("aria2c").size(), 1u);  // the Upgrade's own download
}

// A patch server on loopback over HTTPS, with a test authority.
class Loopback : public Upgrade {
 protected:
  void SetUp() override {
    make_test_ca(ca.path());
    run_program("python3", {source_dir() + "/tools/make_patchset.py", "--tree-old", sample_tree(),
                            "--from", "203", "--to", "205", "--out", site.path()});
    server.emplace(site.path(), ca / "server.pem", ca / "server.key");
    rt.install_tool("butler", source_dir() + "/tools/butler_standin.py");
    install_sample(mods.path(), "203\n");
    start(server->host());
    detect(mods.path());
  }

  void trust_test_ca_in_agent() {
    make_dirs(rt.home() + "/.aria2");
    write_file(rt.home() + "/.aria2/aria2.conf", "ca-certificate=" + (ca / "ca.pem") + "\n");
  }

  temp_dir ca{"quorv-ca"};
  temp_dir site{"quorv-site"};
  std::optional<loopback_server> server;
  env_override trust{"SSL_CERT_FILE", ca / "ca.pem"};
};

TEST_F(Loopback, WholeUpgradeHealsThenPatchesTo205) {
  trust_test_ca_in_agent();
  std::string cfg = mods.path() + "/quorvane/data/mod.cfg";
  std::string good_cfg = read_file(cfg);
  write_file(cfg, "damaged\n");

  press(quorv::button2);
  std::string box = box_text();
  EXPECT_EQ(read_file(mods.path() + "/quorvane/rev.txt"), "205\n") << box;
  EXPECT_EQ(read_file(cfg), good_cfg) << box;
  EXPECT_TRUE(file_exists(rt.tempdir() + "/" + patch_name));
  std::size_t at = 0;
  for (const char* step : {"Download Results:", "verifying before patching..\n",
                           "healed data/mod.cfg\n", "butler: mismatch: data/mod.cfg\n",
                           "verified?\n", "applying patch..\n", "patched rev.txt\n",
                           "applied 1 changes\n", "patched?\n"}) {
    std::size_t found = box.find(step, at);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << step << "\n" << box;
    if (found != std::string::npos) at = found;
  }
  std::vector<std::string> requests = server->requests();
  for (const std::string& request : std::vector<std::string>{
           "GET /tessmark/" + patch_name + " QuorvFetchgui2024-06-04",
        "GET /tessmark/quorvane203.sig butler-standin/1",
        "GET /tessmark/quorvane-2.0.3-heal.zip butler-standin/1"}) {
    EXPECT_NE(std::find(requests.begin(), requests.end(), request), requests.end()) << request;
  }

  // The version state still says 203: a Verify now would heal toward it.
  std::size_t asked = requests.size();
  press(quorv::button3);
  EXPECT_TRUE(ends_with(box_text(), "patched?\ninstallation changed since Browse?\n"))
      << box_text();
  EXPECT_EQ(server->requests().size(), asked);
  EXPECT_EQ(read_file(mods.path() + "/quorvane/rev.txt"), "205\n");
}

// A download that fails ends the run: nothing is verified or applied.
TEST_F(Loopback, UntrustedCertificateFailsTheDownload) {
  // No aria2.conf: the agent checks against the system's authorities only.
  press(quorv::button2);
  std::string box = box_text();
  EXPECT_TRUE(contains(box, "SSL/TLS handshake failure")) << box;
  EXPECT_TRUE(ends_with(box, "\ndownload failed?\n")) << box;
  EXPECT_FALSE(contains(box, "verifying before patching")) << box;
  EXPECT_FALSE(contains(box, "applying patch")) << box;
  std::vector<std::string> requests = server->requests();
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const std::string& r) {
    return contains(r, "butler-standin");
  })) << "the patch tool ran";
  // Only the empty entry held for the agent is left.
  EXPECT_EQ(read_file(rt.tempdir() + "/" + patch_name), "");
  EXPECT_FALSE(file_exists(rt.tempdir() + "/staging"));
  EXPECT_EQ(read_file(mods.path() + "/quorvane/rev.txt"), "203\n");
  EXPECT_FALSE(box_writable());
  EXPECT_EQ(button_states(), all_enabled);
}

}  // namespace
