// The built program, driven from outside: MarrowlarkProcess starts
// `marrowlark --serve` (MLK_MARROWLARK_EXE, set by CMake) with XDG_DATA_HOME
// pointing at a folder of the test, reads its one line ({"url","token"}) and
// gives a cpp-httplib client for it; stop() sends SIGTERM, then SIGKILL after
// a grace period, and reaps the process (the destructor does it too).
// run_marrowlark runs the program to its end (for start-up failures).
// Standard error goes to a file in the data home, read by stderr_text().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server_lib.h"

extern char** environ;

namespace mlk::testing {

struct ProcessExit {
  int code = -1;       // exit status, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it
};

namespace detail {

inline ProcessExit exit_of(int status) {
  ProcessExit out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Spawns the program with `args`, XDG_DATA_HOME set to `data_home`, standard
// output into `stdout_fd` (or /dev/null when -1) and standard error into
// `stderr_path`. Returns the pid, or -1.
inline pid_t spawn_marrowlark(const std::vector<std::string>& args, const std::filesystem::path& data_home,
                              int stdout_fd, const std::filesystem::path& stderr_path) {
  std::vector<std::string> all = {MLK_MARROWLARK_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("XDG_DATA_HOME=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("XDG_DATA_HOME=" + data_home.string());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace detail

struct FinishedRun {
  ProcessExit exit;
  std::string out;
  std::string err;
};

// Runs `marrowlark args...` to its end.
inline FinishedRun run_marrowlark(const std::vector<std::string>& args, const std::filesystem::path& data_home) {
  FinishedRun run;
  std::filesystem::create_directories(data_home);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  const auto err_path = data_home / "marrowlark-run.stderr";
  const pid_t pid = detail::spawn_marrowlark(args, data_home, fds[1], err_path);
  close(fds[1]);
  if (pid > 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit = detail::exit_of(status);
    run.err = detail::read_file(err_path);
  }
  close(fds[0]);
  return run;
}

class MarrowlarkProcess {
 public:
  // Starts `marrowlark --serve` plus `extra_args` and waits for its line
  // (at most `wait` long: a program that never prints is a failure, not a
  // hang).
  explicit MarrowlarkProcess(std::filesystem::path data_home, std::vector<std::string> extra_args = {},
                             std::chrono::seconds wait = std::chrono::seconds(120))
      : data_home_(std::move(data_home)) {
    std::filesystem::create_directories(data_home_);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"--serve"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    stderr_path_ = data_home_ / "marrowlark.stderr";
    pid_ = detail::spawn_marrowlark(args, data_home_, fds[1], stderr_path_);
    close(fds[1]);
    stdout_fd_ = fds[0];
    if (pid_ > 0) read_line(wait);
  }
  ~MarrowlarkProcess() {
    stop();
    if (stdout_fd_ >= 0) close(stdout_fd_);
  }
  MarrowlarkProcess(const MarrowlarkProcess&) = delete;
  MarrowlarkProcess& operator=(const MarrowlarkProcess&) = delete;

  // Whether the line was read and parsed.
  bool ready() const { return port_ > 0; }
  const std::string& line() const { return line_; }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string stderr_text() const { return detail::read_file(stderr_path_); }

  // A client for the host: the token as default header, a generous read
  // timeout (commands may take a while).
  httplib::Client client() const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_default_headers({{"Authorization", "Bearer " + token_}});
    cli.set_read_timeout(std::chrono::seconds(300));
    return cli;
  }

  struct Answer {
    int status = -1;  // -1: no response
    std::string body;
    std::string content_type;
  };
  // POST /invoke {"command":command,"args":args}.
  Answer invoke(const std::string& command, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) const {
    nlohmann::ordered_json body;
    body["command"] = command;
    body["args"] = args;
    httplib::Client cli = client();
    auto res = cli.Post("/invoke", body.dump(), "application/json");
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Content-Type")};
  }

  // SIGTERM, then SIGKILL when it has not ended within `grace`; reaps it.
  // The exit of the first call; later calls return it again.
  ProcessExit stop(std::chrono::seconds grace = std::chrono::seconds(30)) {
    if (pid_ <= 0) return exit_;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (got == 0) {
      kill(pid_, SIGKILL);
      got = waitpid(pid_, &status, 0);
    }
    if (got == pid_) exit_ = detail::exit_of(status);
    pid_ = -1;
    return exit_;
  }

 private:
  void read_line(std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(stdout_fd_, &c, 1);
      if (n <= 0) return;  // ended without a line
      if (c == '\n') break;
      line_.push_back(c);
    }
    auto parsed = nlohmann::json::parse(line_, nullptr, false);
    if (!parsed.is_object() || !parsed["url"].is_string() || !parsed["token"].is_string()) return;
    url_ = parsed["url"];
    token_ = parsed["token"];
    const std::string prefix = "http://127.0.0.1:";
    if (url_.rfind(prefix, 0) == 0) {
      const char* first = url_.data() + prefix.size();
      const char* last = url_.data() + url_.size();
      int port = 0;
      auto [end, ec] = std::from_chars(first, last, port);
      if (ec == std::errc() && end == last) port_ = port;
    }
  }

  std::filesystem::path data_home_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string line_;
  std::string url_;
  std::string token_;
  int port_ = 0;
  ProcessExit exit_;
};

}  // namespace mlk::testing
