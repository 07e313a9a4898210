/*
 * Fixtures shared by the tests. It provides scope guards for environment variables, temporary
 * directories, the umask and the working directory. It has file helpers that throw on failure, and
 * a runtime whose bin/ holds symlinks to system programs or to recording shell scripts. It also
 * has thin wrappers over the application's Tk shell. start_app stores the shell's pid in a
 * file-level variable, and stop_app kills and reaps that process.
 */
#include "test_env.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quorvd.h"
#include "tk_bridge.h"

namespace testenv {
namespace {

// Only these fixed directories are searched, in this order, not PATH. The first executable match
// wins.
std::string system_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error("test needs the program " + name);
}

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

env_override::env_override(const char* name, const std::optional<std::string>& value)
    : name_(name) {
  // old_ stays empty when the variable was unset, so the destructor unsets it again rather than
  // setting it to an empty string.
  if (const char* old = std::getenv(name)) old_ = old;
  set_or_unset(name, value);
}

env_override::~env_override() { set_or_unset(name_, old_); }

std::string sh_quoted(const std::string& text) {
  std::string quoted = "'";
  // Each quote closes the word, adds an escaped quote and reopens it. For example, it's becomes
  // 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

temp_dir::temp_dir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp rewrites the trailing XXXXXX in place, which is why
  // the buffer is a writable, NUL-terminated copy.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  path_ = buffer.data();
}

temp_dir::~temp_dir() {
  // Tests take rights away from directories; give them back, each before
  // it is entered, so that all can go. Links are neither followed nor changed.
  namespace fs = std::filesystem;
  std::error_code ec, ignored;
  // The top directory comes first, or the iterator could not open it at all.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec);
  // The iterator opens a directory only on the increment after it is visited, so the rights added
  // here are in place by then. An error in ec ends the loop early.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->symlink_status(ignored).type() == fs::file_type::directory) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  // Errors are dropped because a destructor must not throw.
  fs::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Directories that already exist are no error.
  if (ec) throw std::runtime_error("cannot make " + path + ": " + ec.message());
}

void set_age(const std::string& path, long long age_seconds) {
  struct utimbuf times;
  // Access and modification times both become now minus age_seconds. For example, 3600 makes the
  // file an hour old.
  times.actime = times.modtime = static_cast<time_t>(std::time(nullptr) - age_seconds);
  if (utime(path.c_str(), &times) != 0) throw std::runtime_error("utime " + path);
}

std::string helper_dir() { return QUORV_TEST_HELPER_DIR; }
std::string source_dir() { return QUORV_SOURCE_DIR; }

// root_, home_ and temp_ are declared before old_umask_, so they are created before this
// umask(022) takes effect.
runtime::runtime() : old_umask_(umask(022)) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
  make_dirs(root() + "/bin");
  // The system's wish is linked under the name tclkit.
  install_tool("tclkit", system_program("wish"));
  install_tool("aria2c", system_program("aria2c"));
  install_tool("tar", system_program("tar"));
  install_tool("zstd", system_program("zstd"));
  // The chdir comes after bin/ is filled, so relative paths such as bin/butler resolve inside
  // root.
  if (chdir(root().c_str()) != 0) throw std::runtime_error("chdir " + root());
  setenv("HOME", home().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
}

// Member temp_dirs are destroyed after this body runs, so the old directory is restored before
// root is removed.
runtime::~runtime() {
  umask(old_umask_);
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
  }
}

void runtime::install_tool(const std::string& name, const std::string& target) {
  std::string link = root() + "/bin/" + name;
  ::unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink " + link);
}

void runtime::remove_tool(const std::string& name) { ::unlink((root() + "/bin/" + name).c_str()); }

std::string runtime::record_file(const std::string& name) const {
  return root() + "/" + name + ".runs";
}

void runtime::record_tool(const std::string& name, const std::string& output, int status) {
  std::string script = root() + "/" + name + ".record";
  // The output is kept in a file and printed with cat, so any bytes come back without shell
  // quoting.
  write_file(root() + "/" + name + ".output", output);
  const std::string runs = sh_quoted(record_file(name));
  // Each run appends its argument count on a line, then each argument ended by a NUL. For example,
  // arguments "a b" and "c" append "2\na b\0c\0".
  write_file(script, "#!/bin/sh\n"
                     "printf '%d\\n' $# >> " + runs + "\n"
                     "for a in \"$@\"; do printf '%s\\0' \"$a\" >> " + runs + "; done\n"
                     "cat " + sh_quoted(root() + "/" + name + ".output") + "\n"
                     "exit " + std::to_string(status) + "\n");
  chmod(script.c_str(), 0755);
  install_tool(name, script);
}

// Parses the records that record_tool's script appends, until the text ends. For example, "2\na
// b\0c\0" yields one run {"a b", "c"}.
std::vector<std::vector<std::string>> runtime::recorded_runs(const std::string& name) const {
  std::vector<std::vector<std::string>> runs;
  if (!file_exists(record_file(name))) return runs;
  std::string text = read_file(record_file(name));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    int count = std::stoi(text.substr(at, eol - at));
    at = eol + 1;
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
      std::size_t nul = text.find('\0', at);
      args.push_back(text.substr(at, nul - at));
      at = nul + 1;
    }
    runs.push_back(args);
  }
  return runs;
}

settings test_settings(const runtime& rt, const std::string& mirror_host,
                       const std::string& patch_host) {
  // The user is always "player".
  return build_settings("player", mirror_host, patch_host, rt.tempdir());
}

namespace {
// -1 while no shell is running.
pid_t app_shell = -1;
}

void start_app(const settings& s) {
  quorv::init(s);
  quorv::start_up();
  // Tcl's pid command returns the shell's process id. stol throws if the reply is not a number.
  app_shell = static_cast<pid_t>(std::stol(tk::call({"pid"})));
}

void stop_app() {
  // Does nothing before start_app or after a previous stop. It resets the pid so a second call is
  // harmless.
  if (app_shell <= 0) return;
  kill(app_shell, SIGKILL);
  waitpid(app_shell, nullptr, 0);
  app_shell = -1;
}

std::string tcl(const std::vector<std::string>& words) { return tk::call(words); }

std::string box_text() { return tcl({quorv::statusbox, "get", "1.0", "end-1c"}); }

bool box_writable() { return tcl({quorv::statusbox, "cget", "-state"}) == "normal"; }

// ttk instate answers "1" or "0", and "0" means the button is not disabled.
bool enabled(const std::string& button) { return tcl({button, "instate", "disabled"}) == "0"; }

void press(const std::string& button) { tcl({button, "invoke"}); }

}  // namespace testenv
