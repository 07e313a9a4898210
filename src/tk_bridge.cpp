#include "tk_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "process.h"
#include "shell_messages.h"
#include "shell_reader.h"
#include "unique_fd.h"

namespace tk {
namespace {

// The reader that the shell installs on its stdin, from shell_reader.tcl.
constexpr const char* bootstrap = shell_reader_script;

// Tk starts in well under a second; this is ample on a loaded machine.
constexpr std::chrono::seconds bootstrap_limit{20};
// How long a shell that a new start replaces may take to exit by itself.
constexpr std::chrono::seconds earlier_shell_grace{1};

using clock = std::chrono::steady_clock;

struct reply {
  int code = 0;
  std::string result;
};

struct shell_state {
  std::string program;
  pid_t pid = -1;
  sys::unique_fd to_shell;    // the shell's stdin, non-blocking
  sys::unique_fd from_shell;  // the shell's stdout
  std::string inbox;          // bytes read from the shell, not yet decoded
  bool ready = false;         // the bootstrap has answered
  unsigned long next_id = 1;
  std::set<unsigned long> awaited;               // sent and not yet answered
  std::map<unsigned long, reply> early_replies;  // answered, not yet taken
  std::map<std::string, std::function<void()>> callbacks;
  bool closing = false;
  bool themed = false;
};

shell_state& shell() {
  static shell_state state;
  return state;
}

// Every fatal end of the bridge comes through here: prints "quorvfetch: "
// and `line`, and ends the program with status 1.
[[noreturn]] void shell_lost(const std::string& line) {
  std::fprintf(stderr, "quorvfetch: %s\n", line.c_str());
  std::fflush(stdout);
  proc::end_children();
  std::exit(1);
}

// The shell is gone, or cannot be used any more, for the reason `what`.
[[noreturn]] void shell_failed(const std::string& what) {
  shell_lost("the Tk shell " + shell().program + " " + what);
}

const char* ended() { return shell().ready ? "ended unexpectedly" : "ended before it was ready"; }

// Reads what the shell has sent into the inbox; blocks until some arrives.
void take_output() {
  char buffer[65536];
  long n = sys::read_some(shell().from_shell.get(), buffer, sizeof buffer);
  if (n < 0) shell_failed(sys::errno_text("cannot be read from", errno));
  if (n == 0) shell_failed(ended());
  shell().inbox.append(buffer, static_cast<std::size_t>(n));
}

// Waits until the shell's output is readable or `limit` has passed; false
// when it passed.
bool output_ready(clock::time_point limit) {
  pollfd p{shell().from_shell.get(), POLLIN, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) shell_failed(sys::errno_text("cannot be waited for", errno));
  }
}

// Writes all of bytes. While the pipe to the shell is full, what the shell
// says is taken into the inbox, so that neither side waits for the other
// however much each has to say.
void send(std::string_view bytes) {
  shell_state& s = shell();
  while (!bytes.empty()) {
    ssize_t n = ::write(s.to_shell.get(), bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) shell_failed(ended());
    if (errno != EAGAIN) shell_failed(sys::errno_text("cannot be written to", errno));
    pollfd p[2] = {{s.to_shell.get(), POLLOUT, 0}, {s.from_shell.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      shell_failed(sys::errno_text("cannot be waited for", errno));
    }
    if (p[1].revents != 0) take_output();
  }
}

// One message taken off the inbox: a reply (id set) or a callback name.
struct message {
  std::optional<unsigned long> id;
  reply body;
  std::string event;
};

std::optional<message> take_message() {
  shell_state& s = shell();
  shell_message m = decode_message(s.inbox, s.awaited);
  if (m.kind == message_kind::incomplete) return std::nullopt;
  if (m.kind == message_kind::malformed) shell_failed("sent something the bridge cannot read");
  message taken;
  if (m.kind == message_kind::callback) {
    taken.event = std::string(m.body);
  } else {
    taken.id = m.id;
    taken.body = reply{m.code, std::string(m.body)};
    s.awaited.erase(m.id);
  }
  s.inbox.erase(0, m.size);
  return taken;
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

// Runs callbacks as they come until the reply to `id` is there. With a
// limit, gives nothing once it has passed.
std::optional<reply> wait_for(unsigned long id, std::optional<clock::time_point> limit = {}) {
  for (;;) {
    auto early = shell().early_replies.find(id);
    if (early != shell().early_replies.end()) {
      reply r = std::move(early->second);
      shell().early_replies.erase(early);
      return r;
    }
    std::optional<message> m = take_message();
    if (!m) {
      if (limit && !output_ready(*limit)) return std::nullopt;
      take_output();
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
  // Closing an earlier shell's pipes lets it end on the end of its input.
  const pid_t earlier = shell().pid;
  shell() = shell_state{};
  proc::end_child(earlier, earlier_shell_grace);
  shell_state& s = shell();
  s.program = program;
  sys::pipe_pair in, out;
  if (!sys::make_pipe(in) || !sys::make_pipe(out)) {
    shell_lost(sys::errno_text("cannot make pipes for the Tk shell", errno));
  }
  pid_t pid = proc::spawn(program, {}, in.read_end.get(), out.write_end.get(), -1);
  if (pid < 0) shell_lost(sys::errno_text("cannot start the Tk shell " + program, errno));
  s.pid = pid;
  // Only the shell may hold its ends: with a copy here, a shell that ends
  // would never show as the end of its output.
  in.read_end.reset();
  out.write_end.reset();
  s.to_shell = std::move(in.write_end);
  s.from_shell = std::move(out.read_end);
  if (::fcntl(s.to_shell.get(), F_SETFL, O_NONBLOCK) != 0) {
    shell_lost(sys::errno_text("cannot set up the pipe to the Tk shell", errno));
  }
  // Once ready, the shell is never waited for: the program ends without
  // waiting for it, and the shell ends by itself when its stdin closes.
  s.awaited.insert(0);
  send(bootstrap);
  if (!wait_for(0, clock::now() + bootstrap_limit)) {
    // shell_lost ends the shell with every other child.
    shell_failed("did not answer within " + std::to_string(bootstrap_limit.count()) + " seconds");
  }
  s.ready = true;
}

namespace {

// Appends the frame of one request.
void add_frame(std::string& frames, unsigned long id, const std::vector<std::string>& words) {
  frames += std::to_string(id);
  std::size_t total = 0;
  for (const std::string& w : words) {
    frames += ' ';
    frames += std::to_string(w.size());
    total += w.size();
  }
  frames += '\n';
  frames.reserve(frames.size() + total);
  for (const std::string& w : words) frames += w;
}

std::string result_of(const std::vector<std::string>& words, reply r) {
  if (r.code != 0) {
    // Written whole: a text sent may hold NUL bytes.
    std::string report =
        "quorvfetch: Tcl error in \"" + describe(words) + "\": " + r.result + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    return {};
  }
  return std::move(r.result);
}

}  // namespace

namespace {

// Sends every request in one write and waits for all their replies.
std::vector<std::string> run_requests(std::span<const std::vector<std::string>* const> commands) {
  shell_state& s = shell();
  unsigned long first = s.next_id;
  std::string frames;
  for (const std::vector<std::string>* words : commands) {
    s.awaited.insert(s.next_id);
    add_frame(frames, s.next_id++, *words);
  }
  send(frames);
  std::vector<std::string> results;
  results.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    results.push_back(result_of(*commands[i], *wait_for(first + i)));
  }
  return results;
}

}  // namespace

std::string call(const std::vector<std::string>& words) {
  const std::vector<std::string>* one = &words;
  return std::move(run_requests({&one, 1}).front());
}

std::vector<std::string> call_batch(const std::vector<std::vector<std::string>>& commands) {
  std::vector<const std::vector<std::string>*> all;
  all.reserve(commands.size());
  for (const std::vector<std::string>& words : commands) all.push_back(&words);
  return run_requests(all);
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
    std::optional<message> m = take_message();
    if (!m) {
      take_output();
      continue;
    }
    // No request waits here, so the decoder has refused any reply.
    if (!m->id) dispatch(m->event);
  }
  call({"::qb::finish"});
}

bool close_requested() { return shell().closing; }

}  // namespace tk
