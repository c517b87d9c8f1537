/*
 * Runs helper servers as child processes whose lives are tied to C++ objects. ChildProcess forks a
 * program with its standard output on a pipe that line() reads, and its destructor signals and
 * reaps it. NginxServer prepares directories and a configuration on a drawn port, runs nginx
 * through a ChildProcess and waits until the port accepts. Without nginx its constructor returns
 * early and running() stays false.
 */
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int stopSignal) : stopSignal_(stopSignal) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Taken before the fork, so the child can compare it with its current parent and notice that the
  // parent has already ended.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    dieWithParent(parent);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, whose output would otherwise appear twice.
    _exit(127);
  }
  // While the parent held its write end open, line() would block after the child's exit instead of
  // seeing the end of the output.
  close(fds[1]);
  out_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, stopSignal_);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe; there is no
// buffer to keep it for the next call.
std::string ChildProcess::line() {
  std::string out;
  char c;
  while (out_ >= 0 && read(out_, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

bool NginxServer::available() { return haveProgram("nginx") || access("/usr/sbin/nginx", X_OK) == 0; }

NginxServer::NginxServer(const std::string& dir, const std::string& locations) : dir_(dir) {
  if (!available()) return;
  std::filesystem::create_directories(dir_ + "/www");
  std::filesystem::create_directories(dir_ + "/tmp");
  // Workers run as nobody: every directory on the way must be searchable.
  for (std::filesystem::path p = dir_; p.has_relative_path() && p != p.root_path(); p = p.parent_path())
    chmod(p.c_str(), 0755);
  chmod((dir_ + "/www").c_str(), 0755);
  port_ = freeTcpPort();
  const std::string& d = dir_;
  std::string block = locations;
  for (auto [key, value] : {std::pair<std::string, std::string>{"@PORT@", std::to_string(port_)}, {"@WWW@", d + "/www"}})
    for (size_t at; (at = block.find(key)) != std::string::npos;) block.replace(at, key.size(), value);
  writeFile(d + "/nginx.conf",
            "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  log_format tlog '$connection $connection_requests \"$request\" \"$http_range\" $status';\n"
            "  access_log " + d + "/access.log tlog;\n"
            "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d + "/tmp/proxy;\n"
            "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
            "  scgi_temp_path " + d + "/tmp/scgi;\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + d + "/www;\n" +
                block + "\n  }\n}\n");
  std::string binary = haveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
  // SIGTERM: the master stops its worker before it leaves.
  process_ = new ChildProcess({binary, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, SIGTERM);
  running_ = waitUntilAccepting(port_);
}

NginxServer::~NginxServer() { delete process_; }

std::string NginxServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> NginxServer::log() const { return lines(readFile(dir_ + "/access.log")); }

}  // namespace testsupport
