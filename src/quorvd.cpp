#include "quorvd.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "owned_entry.h"
#include "temp_entries.h"
#include "tk_bridge.h"

namespace quorv {

settings config;
std::optional<version_number> currentver;
std::optional<version_number> latestver;
std::optional<std::string> patchfile;
std::optional<std::string> healfile;
std::string label0, entry, button0, button1, button2, button3, statusbox;

namespace {

constexpr const char* userdir = "userdir";
constexpr version_number free_blocks_needed = 20000000;
constexpr version_number plausible_low = 203, plausible_high = 230;

// Only statusstate switches the box, so it can tell whether the box is
// writable without asking the shell.
bool statusbox_writable = false;

// Set while New Install, Upgrade or Verify runs; presses then start nothing.
bool action_running = false;

// Verify also runs inside Upgrade, so a scope gives back what it found.
class action_scope {
 public:
  action_scope() : outer_(action_running) { action_running = true; }
  ~action_scope() { action_running = outer_; }
  action_scope(const action_scope&) = delete;
  action_scope& operator=(const action_scope&) = delete;

 private:
  bool outer_;
};

void append(const std::string& text) { tk::widget_command(statusbox, "insert", {"end", text}); }

// One message in a box that is read-only before and after.
void report(const std::string& text) {
  statusstate(1);
  append(text);
  statusstate(0);
}

void pause_seconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

std::vector<std::string> with(std::vector<std::string> items, const std::string& last) {
  items.push_back(last);
  return items;
}

bool exited_cleanly(const proc::tool_run& run) {
  std::optional<int> status = run.wait_status();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::array<std::string, 4> all_buttons() { return {button0, button1, button2, button3}; }

std::vector<bool> enabled_buttons() {
  std::vector<bool> enabled;
  for (const std::string& b : all_buttons()) {
    enabled.push_back(tk::widget_command(b, "instate", {"disabled"}) == "0");
  }
  return enabled;
}

void enable(const std::string& button, bool on) {
  if (on) {
    tk::widget_command(button, "configure", {"-state", "normal"});
  } else {
    tk::widget_command(button, "state", {"disabled"});
  }
}

void restore_buttons(const std::vector<bool>& enabled) {
  std::array<std::string, 4> buttons = all_buttons();
  for (std::size_t i = 0; i < buttons.size(); ++i) enable(buttons[i], enabled[i]);
}

// The installation in the entry is the one the last detection described:
// acting on another would heal or patch it toward the wrong version.
bool installation_unchanged(const std::string& dir) {
  std::optional<version_number> v = read_version_file(dir + "/quorvane/rev.txt");
  return currentver && v && *v == *currentver;
}

std::string release_description() { return config.tempdir + "/quorvane-latest.meta4"; }

proc::tool_run start_agent(const std::vector<std::string>& args) {
  // Nothing between here and the end of the start talks to the shell, so no
  // nested press can start a tool, or make a file, under this umask.
  saving_umask scope;
  return proc::start_tool(config.downloader, args);
}

// The download of an action: the agent on `address`, the buttons grey, the
// box writable and cleared, the agent's lines shown until it ends. Whether
// it exited cleanly.
bool download(const std::string& address) {
  proc::tool_run agent = start_agent(with(config.arialine, address));
  buttonstate(0);
  statusstate(1);
  statusstate(2);
  displaystatus(agent, proc::pipe_id::out);
  close_tool_pipe(agent, proc::pipe_id::out);
  close_tool_pipe(agent, proc::pipe_id::in);
  return exited_cleanly(agent);
}

// Says in the box why path cannot be left to the agent, if it cannot.
bool held_for_the_agent(const std::string& path, held_content what) {
  std::optional<std::string> refusal = hold_refusal(path, what);
  if (refusal) report(*refusal);
  return !refusal;
}

// Every end of a full Upgrade run: the last line, the box read-only, all
// four buttons enabled.
void end_upgrade(const std::string& text) {
  append(text);
  statusstate(0);
  buttonstate(1);
}

// No button starts anything while an action runs.
std::function<void()> guarded(void (*action)()) {
  return [action] {
    if (!action_running) action();
  };
}

void build_main_window() {
  tk::use_themed_widgets();
  tk::call({"ttk::style", "theme", "use", "clam"});
  tk::call({"wm", "title", ".", "quorvfetch"});
  tk::call({".", "configure", "-height", "600", "-width", "800"});
  tk::create_variable(userdir);
  label0 = tk::create_widget("label", ".label0", {{"text", "sourcemods directory:"}});
  entry = tk::create_widget("entry", ".entry", {{"textvariable", userdir}, {"width", "55"}});
  button0 = tk::create_widget(
      "button", ".button0",
      {{"text", "Browse"}, {"command", tk::callback("browse", guarded(browse_command))}});
  button1 = tk::create_widget(
      "button", ".button1",
      {{"text", "New Install"}, {"command", tk::callback("install", guarded(installproc))}});
  button2 = tk::create_widget("button", ".button2",
                              {{"text", "Upgrade"},
                               {"state", "disabled"},
                               {"command", tk::callback("upgrade", guarded(upgradeproc))}});
  button3 = tk::create_widget(
      "button", ".button3",
      {{"text", "Verify"},
       {"state", "disabled"},
       {"command", tk::callback("verify", guarded([] { verifyproc(); }))}});
  statusbox = tk::create_widget("text", ".statusbox",
                                {{"height", "12"},
                                 {"undo", "false"},
                                 {"relief", "sunken"},
                                 {"wrap", "word"},
                                 {"state", "disabled"}});
  tk::grid(label0, {{"row", "0"}, {"column", "0"}, {"pady", "10"}});
  tk::grid(entry, {{"row", "1"}, {"column", "0"}, {"columnspan", "3"}, {"padx", "10"}});
  tk::grid(button0, {{"row", "1"}, {"column", "3"}, {"padx", "10"}});
  tk::grid(button1, {{"row", "4"}, {"column", "0"}, {"pady", "10"}});
  tk::grid(button2, {{"row", "4"}, {"column", "1"}});
  tk::grid(button3, {{"row", "4"}, {"column", "2"}});
  tk::grid(statusbox, {{"row", "6"}, {"column", "0"}, {"columnspan", "4"}});
  tk::widget_command(entry, "insert", {"0", "pick a dir :^)"});
}

}  // namespace

void init(const settings& s) {
  config = s;
  patchfile.reset();
  healfile.reset();
  currentver.reset();
  latestver.reset();
  statusbox_writable = false;
  action_running = false;
}

void start_up() {
  tk::start(config.lct);
  build_main_window();
}

int run(const settings& s) {
  init(s);
  start_up();
  tk::run_event_loop();
  return 0;
}

void displaystatus(proc::tool_run& run, proc::pipe_id which) {
  while (std::optional<std::string> line = proc::read_line(run, which)) {
    line->push_back('\n');
    // Both requests in one write: the shell takes them in with one read and
    // runs them before it draws.
    tk::call_batch({{statusbox, "insert", "end", std::move(*line)}, {statusbox, "see", "end"}});
  }
}

void statusstate(int z) {
  if (z == 0) {
    tk::widget_command(statusbox, "configure", {"-state", "disabled"});
    statusbox_writable = false;
  } else if (z == 1) {
    tk::widget_command(statusbox, "configure", {"-state", "normal"});
    statusbox_writable = true;
  } else if (z == 2) {
    tk::widget_command(statusbox, "delete", {"1.0", "end"});
  }
}

void buttonstate(int z) {
  for (const std::string& b : all_buttons()) enable(b, z != 0);
}

bool close_tool_pipe(proc::tool_run& run, proc::pipe_id which) {
  bool waited = proc::close_pipe(run, which);
  std::optional<int> status = run.wait_status();
  if (waited && status && WIFSIGNALED(*status)) {
    const std::string& program = run.program();
    std::string name = program.substr(program.rfind('/') + 1);
    std::string text = name + " ended by signal " + std::to_string(WTERMSIG(*status)) + "?\n";
    // Browse's tools run with the box read-only; the user must still see it.
    if (statusbox_writable) {
      append(text);
    } else {
      report(text);
    }
  }
  return waited;
}

void freespaceproc(const std::string& dir) {
  proc::tool_run df = proc::start_tool_with_error_output(config.df, {"--output=avail", dir});
  while (std::optional<std::string> line = proc::read_line(df, proc::pipe_id::out)) {
    // df right-aligns a figure narrower than its header.
    std::string_view figure = *line;
    std::size_t first = figure.find_first_not_of(' ');
    figure = first == std::string_view::npos ? std::string_view() : figure.substr(first);
    figure = figure.substr(0, figure.find_last_not_of(' ') + 1);
    std::optional<version_number> blocks = parse_number(figure);
    if (!blocks) continue;
    report(*blocks < free_blocks_needed ? "Free space check: Failed?\n at least 20gb needed!\n"
                                        : "Free space check: Passed\n");
  }
  // Without a figure and without a reason the user could not tell a missing
  // df from a full disk. df's own complaints stay unread.
  if (df.start_error() != 0) {
    if (std::optional<std::string> why = proc::read_line(df, proc::pipe_id::err)) report(*why + "\n");
  }
  close_tool_pipe(df, proc::pipe_id::out);
  close_tool_pipe(df, proc::pipe_id::in);
  close_tool_pipe(df, proc::pipe_id::err);
}

void findlatestversion() {
  std::string p = config.tempdir + "/" + config.revtxt;
  sys::unique_fd copy = open_our_file(p);
  if (!copy.valid() || copy_is_stale(copy.get())) {
    copy.reset();
    // What is not ours is neither read nor fetched over.
    if (hold_refusal(p, held_content::kept)) {
      latestver.reset();
      report("latest version unknown?\n");
      return;
    }
    findlatestversion_get();
    copy = open_our_file(p);
  }
  latestver = copy.valid() ? read_version_fd(copy.get()) : std::nullopt;
  if (!latestver) report("latest version unknown?\n");
}

void findlatestversion_get() {
  std::string a = config.partialurl + "/" + config.revtxt;
  proc::tool_run agent = start_agent(with(config.ariaversionline, a));
  displaystatus(agent, proc::pipe_id::out);
  close_tool_pipe(agent, proc::pipe_id::out);
  close_tool_pipe(agent, proc::pipe_id::in);
}

void versiondetectproc() {
  std::string path = tk::get_variable(userdir) + "/quorvane/rev.txt";
  struct stat st;
  // A path too long to name a file names no installation either.
  if (stat(path.c_str(), &st) != 0 &&
      (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)) {
    statusstate(1);
    enable(button2, false);
    enable(button3, false);
    append("quorv installation: not found\n");
    statusstate(0);
    return;
  }
  std::optional<version_number> v = read_version_file(path);
  if (!v) {
    // Something is there, but it names no version: nothing to upgrade or verify.
    statusstate(1);
    append("quorv installation: found\n");
    append("malformed version number?\n");
    enable(button2, false);
    enable(button3, false);
    statusstate(0);
    return;
  }
  currentver = *v;
  healfile = heal_archive_name(*v);
  if (latestver && *v != *latestver) patchfile = patch_name(*v, *latestver);
  statusstate(1);
  append("quorv installation: found\n");
  append("version " + std::to_string(*v) + " detected\n");
  if (*v < plausible_low || *v > plausible_high) append("malformed version number?\n");
  enable(button2, true);
  enable(button3, true);
  statusstate(0);
}

void browse_command() {
  std::string chosen =
      tk::choose_directory({{"initialdir", config.defaultdir}, {"mustexist", "true"}});
  tk::set_variable(userdir, chosen);
  std::string d = tk::get_variable(userdir);
  freespaceproc(d);
  findlatestversion();
  versiondetectproc();
}

void installproc() {
  action_scope scope;
  std::string dir = tk::get_variable(userdir);
  std::vector<bool> before = enabled_buttons();
  // With -c the agent keeps a local description of the same size as the
  // published one and follows it: an old description would install an old
  // release. An empty one is always fetched anew.
  if (!held_for_the_agent(release_description(), held_content::emptied)) return;
  if (!download(config.fulltarballurl)) {
    append("download failed?\n");
    statusstate(0);
    restore_buttons(before);
    return;
  }
  pause_seconds(5);
  append("Unpacking.. \n");
  std::string stop;
  std::optional<std::string> archive =
      find_release_archive(config.tempdir, release_description(), &stop);
  if (!archive) {
    append(stop);
    statusstate(0);
    restore_buttons(before);
    return;
  }
  std::vector<std::string> args = config.unpackline;
  args.insert(args.end(), {*archive, "-C", dir});
  proc::tool_run unpacker = proc::start_tool_with_error_output(config.tar, args);
  displaystatus(unpacker, proc::pipe_id::out);
  append("\n");
  pause_seconds(2);
  displaystatus(unpacker, proc::pipe_id::err);
  close_tool_pipe(unpacker, proc::pipe_id::out);
  close_tool_pipe(unpacker, proc::pipe_id::in);
  close_tool_pipe(unpacker, proc::pipe_id::err);
  append(exited_cleanly(unpacker) ? "\n Unpacked!\n" : "\n Unpacked with errors?\n");
  tk::widget_command(statusbox, "see", {"end"});
  statusstate(0);
}

bool verifyproc() {
  action_scope scope;
  std::string dir = tk::get_variable(userdir);
  if (!installation_unchanged(dir)) {
    report("installation changed since Browse?\n");
    return false;
  }
  std::string signature = config.masterurl + signature_name(*currentver);
  std::string target = dir + "/quorvane";
  std::string heal = "--heal=archive," + config.masterurl + healfile.value_or("0");
  proc::tool_run tool =
      proc::start_tool_with_error_output(config.butler, {"verify", signature, target, heal});
  buttonstate(0);
  statusstate(1);
  displaystatus(tool, proc::pipe_id::out);
  close_tool_pipe(tool, proc::pipe_id::out);
  close_tool_pipe(tool, proc::pipe_id::in);
  displaystatus(tool, proc::pipe_id::err);
  close_tool_pipe(tool, proc::pipe_id::err);
  append("verified?\n");
  statusstate(0);
  buttonstate(1);
  return true;
}

void upgradeproc() {
  if (!latestver) {
    report("latest version unknown?\n");
    return;
  }
  if (currentver == latestver) {
    report("quorv at latest version!\n");
    return;
  }
  if (!patchfile) {
    report("patchfile is null?\n");
    return;
  }
  action_scope scope;
  std::string dir = tk::get_variable(userdir);
  if (!installation_unchanged(dir)) {
    report("installation changed since Browse?\n");
    return;
  }
  std::string local_patch = config.tempdir + "/" + *patchfile;
  if (!held_for_the_agent(local_patch, held_content::kept)) return;
  if (!download(config.masterurl + *patchfile)) {
    end_upgrade("download failed?\n");
    return;
  }
  append("verifying before patching..\n");
  pause_seconds(5);
  if (!verifyproc()) {
    // The entry was changed meanwhile: patch nothing that was not verified.
    buttonstate(1);
    return;
  }
  buttonstate(0);
  statusstate(1);
  if (std::optional<std::string> refusal = apply_refusal(config.tempdir, local_patch)) {
    end_upgrade(*refusal);
    return;
  }
  std::string target = dir + "/quorvane";
  std::vector<std::string> args = config.butlerpatchline;
  args.insert(args.end(), {local_patch, target});
  proc::tool_run tool = proc::start_tool_with_error_output(config.butler, args);
  append("applying patch..\n");
  displaystatus(tool, proc::pipe_id::out);
  displaystatus(tool, proc::pipe_id::err);
  close_tool_pipe(tool, proc::pipe_id::out);
  close_tool_pipe(tool, proc::pipe_id::in);
  close_tool_pipe(tool, proc::pipe_id::err);
  end_upgrade("patched?\n");
}

}  // namespace quorv
