#include "tk_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "process.h"
#include "unique_fd.h"

namespace tk {
namespace {

// Installed by the first (and only) command that wish reads itself. wish
// turns its own stdin handler off while a command runs, so once this script
// waits in vwait, the reader below owns stdin.
constexpr const char* bootstrap = R"tcl(package require Tk
namespace eval ::qb { variable closing 0 }
proc ::qb::emit {name} {
  puts -nonewline stdout "E $name\n"
  flush stdout
}
proc ::qb::reply {id code result} {
  set data [encoding convertto utf-8 $result]
  puts -nonewline stdout "R $id $code [string length $data]\n"
  puts -nonewline stdout $data
  flush stdout
}
proc ::qb::readable {} {
  if {[gets stdin header] < 0} {
    if {[eof stdin]} {
      chan event stdin readable {}
      if {!$::qb::closing} { exit 0 }
    }
    return
  }
  set cmd {}
  foreach n [lassign $header id] {
    lappend cmd [encoding convertfrom utf-8 [read stdin $n]]
  }
  set code [catch {uplevel #0 $cmd} result]
  ::qb::reply $id $code $result
}
proc ::qb::finish {} {
  set ::qb::closing 1
  after 200 exit
}
proc ::qb::start {} {
  chan configure stdin -translation binary
  chan configure stdout -translation binary -buffering full
  chan event stdin readable ::qb::readable
  wm protocol . WM_DELETE_WINDOW {::qb::emit close}
  ::qb::reply 0 0 ready
  vwait ::qb::forever
}
::qb::start
)tcl";

struct reply {
  int code = 0;
  std::string result;
};

struct shell_state {
  std::string program;
  sys::unique_fd to_shell;    // the shell's stdin
  sys::unique_fd from_shell;  // the shell's stdout
  std::string inbox;          // bytes read from the shell, not yet parsed
  unsigned long next_id = 1;
  std::map<unsigned long, reply> early_replies;  // replies of outer requests
  std::map<std::string, std::function<void()>> callbacks;
  bool closing = false;
  bool themed = false;
};

shell_state& shell() {
  static shell_state state;
  return state;
}

[[noreturn]] void shell_lost(const char* when) {
  std::fprintf(stderr, "quorvfetch: the Tk shell %s %s\n", shell().program.c_str(), when);
  std::fflush(stdout);
  proc::end_children();
  std::exit(1);
}

void send(std::string_view bytes) {
  if (!sys::write_all(shell().to_shell.get(), bytes)) shell_lost("is gone (writing to it failed)");
}

// Reads more of the shell's output into the inbox; blocks until some arrives.
void fill_inbox(const char* when) {
  char buffer[65536];
  long n = sys::read_some(shell().from_shell.get(), buffer, sizeof buffer);
  if (n <= 0) shell_lost(when);
  shell().inbox.append(buffer, static_cast<std::size_t>(n));
}

// One message taken off the inbox: a reply (id set) or a callback name.
struct message {
  std::optional<unsigned long> id;
  reply body;
  std::string event;
};

std::optional<message> parse_message() {
  std::string& in = shell().inbox;
  std::size_t eol = in.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  message m;
  if (in.compare(0, 2, "E ") == 0) {
    m.event = in.substr(2, eol - 2);
    in.erase(0, eol + 1);
    return m;
  }
  unsigned long id = 0, length = 0;
  int code = 0;
  if (std::sscanf(in.c_str(), "R %lu %d %lu", &id, &code, &length) != 3) {
    shell_lost("sent something the bridge cannot read");
  }
  if (in.size() < eol + 1 + length) return std::nullopt;
  m.id = id;
  m.body.code = code;
  m.body.result = in.substr(eol + 1, length);
  in.erase(0, eol + 1 + length);
  return m;
}

void dispatch(const std::string& event) {
  if (event == "close") {
    shell().closing = true;
    return;
  }
  auto it = shell().callbacks.find(event);
  if (it == shell().callbacks.end()) return;
  // A copy: the callback may register callbacks itself.
  std::function<void()> fn = it->second;
  fn();
}

// Runs callbacks as they come until the reply to `id` is there.
reply wait_for(unsigned long id, const char* when) {
  for (;;) {
    auto early = shell().early_replies.find(id);
    if (early != shell().early_replies.end()) {
      reply r = std::move(early->second);
      shell().early_replies.erase(early);
      return r;
    }
    std::optional<message> m = parse_message();
    if (!m) {
      fill_inbox(when);
      continue;
    }
    if (!m->id) {
      dispatch(m->event);
    } else if (*m->id == id) {
      return std::move(m->body);
    } else {
      shell().early_replies.emplace(*m->id, std::move(m->body));
    }
  }
}

std::string describe(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += ' ';
    text += w.size() > 200 ? w.substr(0, 200) + "..." : w;
  }
  return text;
}

void append_options(std::vector<std::string>& words, const options& opts) {
  for (const option& o : opts) {
    words.push_back("-" + o.name);
    words.push_back(o.value);
  }
}

}  // namespace

void start(const std::string& program) {
  shell_state& s = shell();
  s.program = program;
  sys::pipe_pair in, out;
  if (!sys::make_pipe(in) || !sys::make_pipe(out)) {
    std::fprintf(stderr, "quorvfetch: %s\n", sys::errno_text("cannot make pipes for the Tk shell", errno).c_str());
    std::exit(1);
  }
  pid_t pid = proc::spawn(program, {}, in.read_end.get(), out.write_end.get(), -1);
  if (pid < 0) {
    std::string what = "cannot start the Tk shell " + program;
    std::fprintf(stderr, "quorvfetch: %s\n", sys::errno_text(what, errno).c_str());
    std::exit(1);
  }
  // The shell is never waited for: the program ends without waiting for it,
  // and the shell ends by itself when its stdin closes.
  s.to_shell = std::move(in.write_end);
  s.from_shell = std::move(out.read_end);
  send(bootstrap);
  wait_for(0, "ended before it was ready");
}

std::string call(const std::vector<std::string>& words) {
  shell_state& s = shell();
  unsigned long id = s.next_id++;
  std::string frame = std::to_string(id);
  std::size_t total = 0;
  for (const std::string& w : words) {
    frame += ' ';
    frame += std::to_string(w.size());
    total += w.size();
  }
  frame += '\n';
  frame.reserve(frame.size() + total);
  for (const std::string& w : words) frame += w;
  send(frame);
  reply r = wait_for(id, "ended unexpectedly");
  if (r.code != 0) {
    // Written whole: a text sent may hold NUL bytes.
    std::string report =
        "quorvfetch: Tcl error in \"" + describe(words) + "\": " + r.result + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    return {};
  }
  return std::move(r.result);
}

std::string callback(const std::string& name, std::function<void()> fn) {
  shell().callbacks[name] = std::move(fn);
  return "::qb::emit " + name;
}

void use_themed_widgets() { shell().themed = true; }

std::string create_widget(const std::string& kind, const std::string& path,
                          const options& opts) {
  // The themed set is chosen here rather than by importing ttk's commands
  // over Tk's own: Tk's dialogs still need the classic ones.
  static const std::set<std::string> themed_kinds = {
      "button",    "checkbutton", "combobox",  "entry",     "frame",    "label",
      "labelframe", "menubutton", "notebook", "panedwindow", "progressbar", "radiobutton",
      "scale",     "scrollbar",   "separator", "sizegrip",  "spinbox",  "treeview"};
  bool themed = shell().themed && themed_kinds.count(kind) != 0;
  std::vector<std::string> words{themed ? "ttk::" + kind : kind, path};
  append_options(words, opts);
  call(words);
  return path;
}

void grid(const std::string& widget, const options& opts) {
  std::vector<std::string> words{"grid", widget};
  append_options(words, opts);
  call(words);
}

std::string widget_command(const std::string& widget, const std::string& word,
                           const std::vector<std::string>& args) {
  std::vector<std::string> words{widget, word};
  words.insert(words.end(), args.begin(), args.end());
  return call(words);
}

void create_variable(const std::string& name) { call({"set", "::" + name, ""}); }

std::string get_variable(const std::string& name) { return call({"set", "::" + name}); }

void set_variable(const std::string& name, const std::string& value) {
  call({"set", "::" + name, value});
}

std::string choose_directory(const options& opts) {
  std::vector<std::string> words{"tk_chooseDirectory"};
  append_options(words, opts);
  return call(words);
}

void run_event_loop() {
  shell_state& s = shell();
  while (!s.closing) {
    std::optional<message> m = parse_message();
    if (!m) {
      fill_inbox("ended unexpectedly");
      continue;
    }
    // A stray reply cannot belong to anyone waiting: every wait has returned.
    if (!m->id) dispatch(m->event);
  }
  call({"::qb::finish"});
}

bool close_requested() { return shell().closing; }

}  // namespace tk
