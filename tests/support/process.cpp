// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrum::testing {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string temp_path(const char* what) {
  std::string path = "/tmp/kestrum-test-XXXXXX";
  const int fd = ::mkstemp(path.data());
  ::close(fd);
  return path + "." + what;
}

}  // namespace

Child Child::start(const std::string& path, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, StderrTo stderr_to,
                   const std::function<void()>& in_child) {
  Child child;
  child.out_path_ = temp_path("out");

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const auto name = item.substr(0, item.find('=') + 1);
    bool overridden = false;
    for (const std::string& e : env) overridden |= e.starts_with(name);
    if (!overridden) environment.emplace_back(item);
  }
  environment.insert(environment.end(), env.begin(), env.end());

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const int out = ::open(child.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = -1;
  if (stderr_to == StderrTo::terminal) {
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&child.terminal_, &err, nullptr, &raw, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
    ::fcntl(child.terminal_, F_SETFD, FD_CLOEXEC);
    ::fcntl(child.terminal_, F_SETFL, O_NONBLOCK);
    ::fcntl(err, F_SETFD, FD_CLOEXEC);
  } else {
    child.err_path_ = temp_path("err");
    err = ::open(child.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  child.pid_ = ::fork();
  if (child.pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (in_child) in_child();
    ::execve(path.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)),
      terminal_(other.terminal_),
      terminal_err_(std::move(other.terminal_err_)) {
  other.pid_ = -1;
  other.terminal_ = -1;
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!out_path_.empty()) ::unlink(out_path_.c_str());
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
  if (terminal_ >= 0) ::close(terminal_);
}

bool Child::wait_for(std::string (Child::*read)() const, const std::string& text,
                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((this->*read)().find(text) != std::string::npos) return true;
    int status;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return (this->*read)().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool Child::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(&Child::err, text, timeout);
}

bool Child::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(&Child::out, text, timeout);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (status_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Child::signal(int number) const { ::kill(pid_, number); }

std::string Child::out() const { return read_file(out_path_); }
std::string Child::err() const {
  if (terminal_ < 0) return read_file(err_path_);
  char chunk[4096];
  for (ssize_t n; (n = ::read(terminal_, chunk, sizeof chunk)) > 0;) terminal_err_.append(chunk, n);
  return terminal_err_;
}

UdpClient::UdpClient(std::uint8_t last_octet) : octets{127, 0, 0, last_octet} {
  if (!socket.bind(0, 0x7F000000u | last_octet)) port = socket.local_port();
}

void UdpClient::send(const std::vector<std::uint8_t>& data, std::uint16_t to_port,
                     std::uint32_t to) const {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(to_port);
  addr.sin_addr.s_addr = htonl(to);
  socket.send_to(std::as_bytes(std::span(data.data(), data.size())), addr);
}

std::optional<std::vector<std::uint8_t>> UdpClient::receive(
    std::chrono::milliseconds timeout) const {
  pollfd ready{.fd = socket.fd(), .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::vector<std::uint8_t> buffer(65536);
  const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::uint16_t free_udp_port() {
  UdpSocket probe;
  if (probe.bind(0, INADDR_ANY)) return 0;
  return probe.local_port();
}

std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

std::vector<std::string> relay_environment(std::vector<std::string> env) {
  const std::string_view buffer = "KESTRUM_RECEIVE_BUFFER=";
  if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.starts_with(buffer); })) {
    env.push_back(std::string(buffer) + "212992");
  }
  return env;
}

Relay start_relay(const std::vector<std::string>& env) {
  const std::uint16_t port = free_udp_port();
  Relay relay{.process = Child::start(KESTRUM_BINARY, {"kestrum", "-p", std::to_string(port)},
                                      relay_environment(env)),
              .port = port};
  relay.process.wait_for_stderr(fmt::format("Listening on port {}\n", relay.port));
  return relay;
}

}  // namespace kestrum::testing
