// Shared pieces of the tests: a private X server, private directories, and
// the application started against a real Tk shell in a runtime directory of
// the test's own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "settings.h"

namespace testenv {

// A directory made for one test and removed with everything in it afterwards.
class temp_dir {
 public:
  explicit temp_dir(const std::string& tag = "quorv");
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Makes the directories of path, like mkdir -p.
void make_dirs(const std::string& path);
// Sets the modification time of path to now + offset seconds.
void set_age(const std::string& path, long long age_seconds);

// Sets an environment variable (or, given nothing, unsets it) for one scope,
// and puts back what was there before.
class env_override {
 public:
  env_override(const char* name, const std::optional<std::string>& value);
  env_override(const env_override&) = delete;
  env_override& operator=(const env_override&) = delete;
  ~env_override();

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The text as one word of a shell script, whatever it holds.
std::string sh_quoted(const std::string& text);

// The directory of the test helper programs and tools/ scripts.
std::string helper_dir();
std::string source_dir();

// A runtime directory like the one the README lays out: bin/ with tclkit,
// aria2c, tar and zstd linked to the system's programs; the test's working
// directory while it lives. HOME points at a private directory (home()) so
// that neither wish nor aria2c reads the user's own files. tempdir() stands
// in for /var/tmp. The umask is 022 while it lives, so that the files a test
// makes there are the user's alone, as the program wants them, whatever
// umask the suite was started with.
class runtime {
 public:
  runtime();
  runtime(const runtime&) = delete;
  runtime& operator=(const runtime&) = delete;
  ~runtime();
  const std::string& root() const { return root_.path(); }
  const std::string& home() const { return home_.path(); }
  const std::string& tempdir() const { return temp_.path(); }
  // Replaces bin/<name> with a program or script.
  void install_tool(const std::string& name, const std::string& target);
  // bin/<name> becomes a recording stand-in: each run appends its arguments,
  // one per line and then a line "--", to record_file(name), prints `output`
  // on stdout and exits with `status`.
  void record_tool(const std::string& name, const std::string& output = "", int status = 0);
  std::string record_file(const std::string& name) const;
  // The argument vectors of each recorded run.
  std::vector<std::vector<std::string>> recorded_runs(const std::string& name) const;
  void remove_tool(const std::string& name);

 private:
  temp_dir root_{"quorv-run"};
  temp_dir home_{"quorv-home"};
  temp_dir temp_{"quorv-tmp"};
  std::string old_cwd_;
  mode_t old_umask_;
};

// Settings against this runtime, with loopback hosts.
settings test_settings(const runtime& rt, const std::string& mirror_host = "127.0.0.1:9",
                       const std::string& patch_host = "127.0.0.1:9");

// Starts the application's Tk shell with the settings and builds its window.
void start_app(const settings& s);

// Ends the Tk shell that start_app started, if any, and waits for it, so that
// it does not outlive the test's X server.
void stop_app();

// Conveniences over the Tk shell of the running application.
std::string tcl(const std::vector<std::string>& words);
std::string box_text();            // the status box's whole text
bool box_writable();
bool enabled(const std::string& button);
// Presses a button as the user would (ttk invoke: nothing if disabled).
void press(const std::string& button);

}  // namespace testenv
