// Loopback servers and published content for the tests, from the scripts in
// tools/: a mirror (plain HTTP) or patch server (HTTPS) on a port chosen at
// run time, releases and patch sets, and a test certificate authority.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testenv {

// tools/mirror.py serving `root` on 127.0.0.1 at a free port; stopped (and
// reaped) when this goes away. With cert and key it speaks HTTPS.
class loopback_server {
 public:
  explicit loopback_server(const std::string& root, const std::string& cert = "",
                           const std::string& key = "");
  loopback_server(const loopback_server&) = delete;
  loopback_server& operator=(const loopback_server&) = delete;
  ~loopback_server();
  int port() const { return port_; }
  // "127.0.0.1:<port>", the form the settings take.
  std::string host() const;
  // Each request so far as "METHOD PATH USER-AGENT".
  std::vector<std::string> requests() const;

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs program (a path, or a name looked up on PATH) with args, its output
// kept from the test's own, and fails the test unless it exits with status 0.
void run_program(const std::string& program, const std::vector<std::string>& args);

// tools/make_release.py: publishes `tree` (a directory holding quorvane/) as
// release `version` for a mirror at `host` into root/pub/downloader/. With
// set_rev the archive's rev.txt says `version`.
void publish_release(const std::string& root, const std::string& tree, int version,
                     const std::string& host, bool set_rev = true);

// tools/make_test_ca.sh: ca.pem, server.pem and server.key in dir.
void make_test_ca(const std::string& dir);

// The sample modification tree, tools/sample.
std::string sample_tree();

}  // namespace testenv
