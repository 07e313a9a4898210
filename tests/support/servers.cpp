/*
 * Starts the scripts under tools/ for tests and stops them again. loopback_server runs mirror.py
 * as a child process, reads its port from the first line it prints, and later reads the request
 * log the server was told to write. run_program runs a program to the end and fails the current
 * test unless it exits with 0. publish_release and make_test_ca are both built on run_program.
 */
#include "servers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <stdexcept>

#include "process.h"
#include "test_env.h"

namespace testenv {

loopback_server::loopback_server(const std::string& root, const std::string& cert,
                                 const std::string& key) {
  // The log sits inside the served root. requests() returns nothing until the server has written
  // it.
  log_ = root + "/.requests.log";
  std::vector<std::string> args = {source_dir() + "/tools/mirror.py", "--root", root, "--port",
                                   "0", "--log", log_};
  // Cert and key go in as a pair. Key is passed as given, even when empty.
  if (!cert.empty()) args.insert(args.end(), {"--tls", cert, key});
  sys::pipe_pair out;
  if (!sys::make_pipe(out)) throw std::runtime_error("pipe");
  pid_ = proc::spawn("python3", args, -1, out.write_end.get(), -1);
  if (pid_ < 0) throw std::runtime_error("cannot start python3 for tools/mirror.py");
  // Dropping the parent's copy of the write end means a server that dies without a newline ends
  // the read loop with end of file instead of blocking it.
  out.write_end.reset();
  // The server says "port N" once it listens.
  std::string line;
  char c;
  while (sys::read_some(out.read_end.get(), &c, 1) == 1 && c != '\n') line += c;
  // rfind at position 0 is a prefix test. For example, "port 43817" gives 43817 through substr(5).
  if (line.rfind("port ", 0) != 0) throw std::runtime_error("mirror.py did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

loopback_server::~loopback_server() {
  // SIGTERM and then waitpid, so the server is reaped and its port is free before the next test.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string loopback_server::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> loopback_server::requests() const {
  std::vector<std::string> lines;
  if (!file_exists(log_)) return lines;
  std::istringstream in(read_file(log_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// All of stdout is read before waiting, so a program that writes a lot cannot stall on a full
// pipe. The output is shown only with a failure, after the command line.
void run_program(const std::string& program, const std::vector<std::string>& args) {
  proc::tool_run run = proc::start_tool(program, args);
  std::string output;
  while (std::optional<std::string> line = proc::read_line(run, proc::pipe_id::out)) {
    output += *line + "\n";
  }
  proc::close_pipe(run, proc::pipe_id::out);
  proc::close_pipe(run, proc::pipe_id::in);
  std::optional<int> status = run.wait_status();
  std::string command = program;
  for (const std::string& a : args) command += " " + a;
  // A missing status or an end by a signal also fails. As a gtest fatal assertion in a void
  // function, it returns only from run_program, not from the calling test.
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << command << "\n" << output;
}


void publish_release(const std::string& root, const std::string& tree, int version,
                     const std::string& host, bool set_rev) {
  std::vector<std::string> args = {source_dir() + "/tools/make_release.py", "--tree", tree,
                                   "--version", std::to_string(version), "--host", host,
                                   "--out", root};
  if (set_rev) args.push_back("--set-rev");
  run_program("python3", args);
}

void make_test_ca(const std::string& dir) {
  run_program(source_dir() + "/tools/make_test_ca.sh", {dir});
}

std::string sample_tree() { return source_dir() + "/tools/sample"; }

}  // namespace testenv
