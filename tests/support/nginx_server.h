// Web servers for tests, as child processes on 127.0.0.1: a program whose
// first output line is its port (a scripted server), and a real nginx with
// its own prefix, pid, logs and temporary paths, which stays the test's
// child ("daemon off;"). Both are killed by pid when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A child process with its standard output on a pipe.
class ChildProcess {
 public:
  // Runs argv[0] (looked up on PATH) with the arguments; stopSignal ends it.
  explicit ChildProcess(const std::vector<std::string>& argv, int stopSignal = 9);
  // Sends the stop signal and reaps the child.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next output line without its end; empty at the end of the output.
  std::string line();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int stopSignal_;
};

class NginxServer {
 public:
  // Serves dir/www on 127.0.0.1 and a free port. locations are extra lines
  // inside the server block (location blocks and the like), in which "@PORT@"
  // and "@WWW@" stand for the port and the served directory; every request is
  // logged to dir/access.log as
  //   $connection $connection_requests "$request" "$http_range" $status
  // dir and the files served must be world-readable (workers run as nobody).
  NginxServer(const std::string& dir, const std::string& locations = "");
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Whether nginx is installed and now answers.
  bool running() const { return running_; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  std::string www() const { return dir_ + "/www"; }
  // The access log's lines so far.
  std::vector<std::string> log() const;
  static bool available();

 private:
  std::string dir_;
  uint16_t port_ = 0;
  ChildProcess* process_ = nullptr;
  bool running_ = false;
};

}  // namespace testsupport
