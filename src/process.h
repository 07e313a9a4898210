// The process layer: outside tools started directly (no shell) and joined to
// the program by pipes.
//
// Every pipe the program makes is close-on-exec, so a tool holds exactly its
// descriptors 0, 1 and 2. A tool starts with an empty signal mask and every
// signal at its default, except those the program itself was started with
// ignored (pass_on_to_children), whatever the program blocks, ignores or
// catches. Its environment and working directory are the program's own.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>

#include <optional>
#include <string>
#include <vector>

#include "line_splitter.h"
#include "unique_fd.h"

namespace proc {

// Starts program with argument zero its name without the directory part and
// then args, one argument each. A name that holds "/" is a path (a relative
// one taken against the working directory); a bare name is looked up on PATH.
// The child's standard input, output and error are in_fd, out_fd and err_fd;
// -1 leaves that descriptor as the program's own. Does not wait for the child.
// Returns the child's pid, or -1 with errno set when the program could not be
// started (missing, not executable; EAGAIN when max_children children are
// already running): no child is left then. The child is kept for
// end_children until it is reaped, by its tool_run or anyone else; signals
// are blocked from before the start until it is kept, so a handler that
// calls end_children never misses one.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            int in_fd, int out_fd, int err_fd);

// How many children spawn keeps track of at once.
inline constexpr int max_children = 32;

// The signals that every child started from now on keeps as the program
// has them: ignored where the program ignores them (a handler does not
// outlast the exec). All others start at their default. None until this is
// called; lifetime::start_up passes those that the program was started with
// ignored and keeps ignored, so that a hang-up or a Ctrl-C that the
// program's parent chose to ignore ends no tool and no Tk shell either.
void pass_on_to_children(const sigset_t& signals);

// Ends one child that spawn started and that nobody else waits for: waits up
// to `grace` for it to end by itself (its caller has closed its pipes), then
// sends SIGKILL, reaps it, and no longer keeps it for end_children. A pid
// that is no longer a child (someone else reaped it) is only dropped.
void end_child(pid_t pid, std::chrono::milliseconds grace) noexcept;

// Sends SIGTERM to every child spawn started that has not been reaped (tools
// and the Tk shell alike), reaps each as it ends, and after about two seconds
// sends SIGKILL to the rest and reaps them too. Only calls that
// signal-safety(7) lists: it may run from a signal handler, whatever the
// program was doing. Meant for the program's end: the runs of those tools
// find their tool gone and keep no wait status, and nothing should be
// started between this and the exit.
void end_children() noexcept;

enum class pipe_id { out, in, err };

// One run of a tool: its pipes and its process. Move-only. Destroying a run
// closes what is still open and waits for the tool (no zombie is left).
class tool_run {
 public:
  tool_run() = default;
  tool_run(tool_run&&) noexcept;
  tool_run& operator=(tool_run&&) noexcept;
  tool_run(const tool_run&) = delete;
  tool_run& operator=(const tool_run&) = delete;
  ~tool_run();

  const std::string& program() const { return program_; }
  pid_t pid() const { return pid_; }
  bool has_error_output() const { return has_err_; }
  // errno of a start that failed, 0 when the tool started.
  int start_error() const { return start_error_; }
  // After the last close: the status waitpid gave, or nothing when no
  // process ran or the run is still open.
  std::optional<int> wait_status() const { return wait_status_; }

 private:
  friend tool_run start_tool(const std::string&, const std::vector<std::string>&);
  friend tool_run start_tool_with_error_output(const std::string&,
                                               const std::vector<std::string>&);
  friend std::optional<std::string> read_line(tool_run&, pipe_id);
  friend bool close_pipe(tool_run&, pipe_id);
  friend tool_run start_run(const std::string&, const std::vector<std::string>&, bool);

  // One pipe the run reads, and the lines taken in from it but not yet given out.
  struct input {
    sys::unique_fd fd;
    bool ended = false;
    line_splitter lines;
    bool open() const { return fd.valid() && !ended; }
    void take_chunk();
  };

  void release();

  std::string program_;
  pid_t pid_ = -1;
  bool has_err_ = false;
  int start_error_ = 0;
  std::optional<int> wait_status_;
  sys::unique_fd in_;
  input out_, err_;
};

// Starts a tool with pipes to its standard input and output; its standard
// error stays the program's own. When it cannot be started, the report
// "cannot start <program>: <reason>" goes to the program's standard error and
// the run's output ends without a line.
tool_run start_tool(const std::string& program, const std::vector<std::string>& args);

// As start_tool, with a third pipe for the tool's standard error; the report
// of a failed start arrives as a line on that error output.
tool_run start_tool_with_error_output(const std::string& program,
                                      const std::vector<std::string>& args);

// The next line of the run's output (pipe_id::out) or error output
// (pipe_id::err), without its terminator; nothing at the end of that output.
// Waits for a whole line or the end. While it waits on one of the two, the
// other is taken in and held, so a tool that floods either never stalls,
// whichever the caller reads first; held lines are given out later, in
// order, by reads of that pipe.
std::optional<std::string> read_line(tool_run& run, pipe_id which);

// Closes one pipe of the run (each once; a pipe the run lacks counts as closed)
// and drops what was held of it unread. The close that leaves none open waits
// until the tool has ended and returns true.
bool close_pipe(tool_run& run, pipe_id which);

}  // namespace proc
