// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "soak/field.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "soak/traffic.h"
#include "support/loopback.h"
#include "support/process.h"

namespace kestrum::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 10^6 clients, four behind each address, as behind a small NAT. Their
// addresses come after those of the soak's other rounds, which another relay
// serves.
constexpr std::size_t kFieldAddresses = 250'000;
constexpr std::size_t kFieldPorts = 4;
constexpr std::size_t kFieldClients = kFieldAddresses * kFieldPorts;
constexpr std::size_t kFieldFirstAddress = 400'000;
// The order in which clients come back and refresh: client (q * kStride) %
// kFieldClients comes q-th, so that neighbours on an address are far apart.
constexpr std::size_t kStride = 611'953;  // coprime with 10^6
static_assert(std::gcd(kStride, kFieldClients) == 1);

// The restart: every client registers once within this time.
constexpr auto kStormTime = 5s;
constexpr double kStormRate = kFieldClients / 5.0;
// The steady state lasts long enough for two expiry passes over the full
// table, the first 15 seconds after the relay started.
constexpr auto kSteadyTime = 28s;
// After the restart's last registration, the relay has this long to catch up
// before the steady state's figures start.
constexpr auto kStormSettle = 1s;
// One datagram in this many is an introduction request between two clients.
constexpr std::size_t kRequestEvery = 32;
// A sender behind its schedule by more than this skips ahead rather than
// send the backlog in one burst: a burst would measure the generator.
constexpr auto kMostBehind = 5ms;

constexpr auto kProbeInterval = 1ms;
constexpr auto kProbeTimeout = 1s;
constexpr auto kProbeTarget = 1ms;  // the 99th percentile asked for

// How many CPUs this process may run on.
std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Time process `pid`'s main thread has spent on a CPU, and waiting for one
// while runnable, in seconds; negative when unknown.
struct CpuTimes {
  double running = -1;
  double waiting = -1;
};
CpuTimes cpu_times(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/task/{}/schedstat", pid, pid));
  double running = 0, waiting = 0;
  if (!(file >> running >> waiting)) return {};
  return {running / 1e9, waiting / 1e9};
}

// The drops of `pid`'s UDP socket bound to `port`, told from another
// process's socket on the same port (other tests bind ports on other
// loopback addresses) by its inode.
std::uint64_t socket_drops(pid_t pid, std::uint16_t port) {
  std::vector<std::string> inodes;
  const std::string fds = fmt::format("/proc/{}/fd", pid);
  for (int fd = 0; fd < 64; ++fd) {
    std::array<char, 64> target{};
    const ssize_t n =
        ::readlink(fmt::format("{}/{}", fds, fd).c_str(), target.data(), target.size() - 1);
    const std::string_view link(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    if (link.starts_with("socket:[") && link.ends_with("]")) {
      inodes.emplace_back(link.substr(8, link.size() - 9));
    }
  }
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the header
  const std::string local_port = fmt::format(":{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string f; fields >> f;) field.push_back(f);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    if (field.size() < 13 || !field[1].ends_with(local_port)) continue;
    if (std::ranges::find(inodes, field[9]) == inodes.end()) continue;
    return std::stoull(field.back());
  }
  return 0;
}

// The relay's socket's drops, its main thread's share of a CPU and the
// share of the time it waited for one, over one tenth of a second.
struct Sample {
  double at = 0;  // seconds since the start
  std::uint64_t drops = 0;
  double running = 0, waiting = 0;
};

// One sender: the clients whose place q in the order is `index` modulo
// `senders`, from a socket of its own, so that a client's NAT-mapped port
// never changes. It registers each once at its share of kStormRate, then
// refreshes them in turn at its share of `rate` until `stop`.
class Sender {
 public:
  Sender(std::uint16_t relay_port, std::size_t index, std::size_t senders, double rate)
      : socket_(relay_port),
        index_(index),
        senders_(senders),
        own_((kFieldClients - index + senders - 1) / senders),
        rate_(rate / double(senders)) {}

  // `stop` is read as it changes: a steady clock's count.
  void run(Clock::time_point start, const std::atomic<Clock::rep>& stop) {
    const auto stopped = [&] {
      return Clock::now().time_since_epoch().count() >= stop.load(std::memory_order_relaxed);
    };
    send_phase(start, kStormRate / double(senders_), true,
               [&] { return place_ >= own_ || stopped(); });
    storm_end_ = Clock::now();
    storm_done_.store(true, std::memory_order_release);
    send_phase(storm_end_, rate_, false, stopped);
    socket_.drain();
  }

  // Whether the restart's registrations are all out, and when they were.
  [[nodiscard]] bool storm_done() const { return storm_done_.load(std::memory_order_acquire); }
  [[nodiscard]] Clock::time_point storm_end() const { return storm_end_; }
  // Datagrams sent so far; safe to read while it runs.
  [[nodiscard]] std::size_t sent() const { return sent_.load(std::memory_order_relaxed); }
  // After `run`:
  [[nodiscard]] std::size_t requests() const { return requests_; }
  [[nodiscard]] Clock::duration skipped() const { return skipped_; }
  [[nodiscard]] std::size_t introductions() const { return socket_.introductions(); }

 private:
  // The client at this sender's `place`-th turn, counted over every cycle.
  [[nodiscard]] std::size_t client(std::size_t place) const {
    const std::size_t q = (place % own_) * senders_ + index_;
    return q * kStride % kFieldClients;
  }

  void add_registration(std::size_t c) {
    put_u16(datagram_, 0, declared_port(c % kFieldPorts));
    socket_.add(client_address(kFieldFirstAddress + c / kFieldPorts),
                std::span(datagram_).first(2));
  }

  // From `requester`, for a client that came before it: known to the relay
  // unless its datagrams were lost.
  void add_request(std::size_t requester) {
    const std::size_t target = client(random_.below(std::min(place_, own_)));
    put_u16(datagram_, 0, declared_port(requester % kFieldPorts));
    const std::uint32_t octets = htonl(client_address(kFieldFirstAddress + target / kFieldPorts));
    std::memcpy(datagram_.data() + 2, &octets, 4);
    put_u16(datagram_, 6, declared_port(target % kFieldPorts));
    socket_.add(client_address(kFieldFirstAddress + requester / kFieldPorts), datagram_);
    ++requests_;
  }

  template <typename Done>
  void send_phase(Clock::time_point start, double rate, bool storm, Done done) {
    const auto most_behind = static_cast<std::size_t>(rate * seconds(kMostBehind));
    const auto at = [&](std::size_t count) {
      return start + skipped_ +
             std::chrono::duration_cast<Clock::duration>(
                 std::chrono::duration<double>(double(count) / rate));
    };
    for (std::size_t sent = 0; !done();) {
      const Clock::time_point now = Clock::now();
      const auto due = static_cast<std::size_t>(rate * seconds(now - start - skipped_));
      if (due > sent + most_behind) {
        skipped_ += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(double(due - sent - most_behind) / rate));
      }
      if (due < sent + kSendBatch) {
        std::this_thread::sleep_until(at(sent + kSendBatch));
        continue;
      }
      for (std::size_t i = 0; i < kSendBatch && !(storm && place_ >= own_); ++i, ++sent) {
        const std::size_t c = client(place_);
        if (++counter_ % kRequestEvery == 0 && place_ > 0) {
          add_request(c);
        } else {
          add_registration(c);
          ++place_;
        }
      }
      socket_.send();
      sent_.store(socket_.sent(), std::memory_order_relaxed);
      socket_.drain();
    }
  }

  ClientSocket socket_;
  std::size_t index_, senders_;
  std::size_t own_;  // clients
  double rate_;
  std::array<std::uint8_t, 8> datagram_{};
  std::size_t place_ = 0;    // registrations sent so far
  std::size_t counter_ = 0;  // datagrams of either kind
  std::size_t requests_ = 0;
  Clock::duration skipped_{};
  Random random_;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> storm_done_{false};
  Clock::time_point storm_end_{};
};

// Probes from 127.0.0.1 every kProbeInterval; the round trip runs from just
// before the send to the kernel's time stamp of the echo's arrival, so that
// the prober's own scheduling does not count.
class TimedProber {
 public:
  explicit TimedProber(std::uint16_t relay_port)
      : relay_(testing::socket_address(INADDR_LOOPBACK, relay_port)) {
    if (socket_.bind(0, INADDR_LOOPBACK)) std::abort();
    const int on = 1;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }

  // Sends a probe that counts for window `window`.
  void send(int window) {
    const std::array<std::byte, 1> probe{static_cast<std::byte>(next_)};
    outstanding_.push_back({next_++, realtime_ns(), window});
    socket_.send_to(probe, relay_);
  }

  // Takes the echoes until `until`; a probe whose echo has not come within
  // kProbeTimeout, or is overtaken by a later one's, is lost.
  void collect(Clock::time_point until) {
    for (;;) {
      receive_all();
      const std::int64_t now = realtime_ns();
      while (!outstanding_.empty() &&
             now - outstanding_.front().sent_ns > std::chrono::nanoseconds(kProbeTimeout).count()) {
        lose_front();
      }
      const auto left = until - Clock::now();
      if (left <= 0s) return;
      pollfd ready{.fd = socket_.fd(), .events = POLLIN, .revents = 0};
      timespec wait{.tv_sec = 0, .tv_nsec = std::chrono::nanoseconds(left).count()};
      ::ppoll(&ready, 1, &wait, nullptr);
    }
  }

  struct Window {
    std::size_t sent = 0;
    std::size_t lost = 0;
    std::vector<std::int64_t> round_trips_ns;
    [[nodiscard]] double quantile_us(double q) {
      if (round_trips_ns.empty()) return 0;
      std::ranges::sort(round_trips_ns);
      const auto at = static_cast<std::size_t>(q * double(round_trips_ns.size() - 1));
      return double(round_trips_ns[at]) / 1e3;
    }
    [[nodiscard]] std::size_t over(std::chrono::nanoseconds limit) const {
      return static_cast<std::size_t>(std::ranges::count_if(
          round_trips_ns, [&](std::int64_t ns) { return ns > limit.count(); }));
    }
  };
  Window& window(int w) { return windows_[static_cast<std::size_t>(w)]; }

  // The probes answered later than kProbeTarget: when each was sent
  // (CLOCK_REALTIME) and its round trip, in nanoseconds.
  struct Slow {
    std::int64_t sent_ns;
    std::int64_t round_trip_ns;
  };
  [[nodiscard]] const std::vector<Slow>& slow() const { return slow_; }

 private:
  struct Probe {
    std::uint8_t value;
    std::int64_t sent_ns;
    int window;
  };

  void receive_all() {
    for (;;) {
      std::uint8_t byte = 0;
      iovec iov{.iov_base = &byte, .iov_len = 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr message{.msg_name = nullptr,
                     .msg_namelen = 0,
                     .msg_iov = &iov,
                     .msg_iovlen = 1,
                     .msg_control = control,
                     .msg_controllen = sizeof control,
                     .msg_flags = 0};
      if (::recvmsg(socket_.fd(), &message, MSG_DONTWAIT) != 1) return;
      std::int64_t arrived = realtime_ns();
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp;
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          arrived = stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec;
        }
      }
      while (!outstanding_.empty() && outstanding_.front().value != byte) lose_front();
      if (outstanding_.empty()) continue;
      const Probe& probe = outstanding_.front();
      Window& w = window(probe.window);
      ++w.sent;
      w.round_trips_ns.push_back(arrived - probe.sent_ns);
      if (arrived - probe.sent_ns > std::chrono::nanoseconds(kProbeTarget).count()) {
        slow_.push_back({probe.sent_ns, arrived - probe.sent_ns});
      }
      outstanding_.pop_front();
    }
  }

  void lose_front() {
    Window& w = window(outstanding_.front().window);
    ++w.sent;
    ++w.lost;
    outstanding_.pop_front();
  }

  UdpSocket socket_;
  sockaddr_in relay_;
  std::uint8_t next_ = 0;
  std::deque<Probe> outstanding_;
  std::array<Window, 2> windows_;
  std::vector<Slow> slow_;
};

// Lines of the relay's log that start with each of `prefixes`, after the header.
std::vector<std::size_t> count_lines(const std::string& path,
                                     const std::vector<std::string_view>& prefixes) {
  std::vector<std::size_t> counts(prefixes.size());
  std::ifstream log(path);
  for (std::string line; std::getline(log, line);) {
    const std::size_t header_end = line.find("] ");
    const std::string_view message =
        std::string_view(line).substr(header_end == std::string::npos ? 0 : header_end + 2);
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      if (message.starts_with(prefixes[i])) ++counts[i];
    }
  }
  return counts;
}

}  // namespace

bool run_field_rounds(const FieldOptions& options, const std::string& log_path) {
  const std::size_t cpus = usable_cpus();
  const double rate = options.rate != 0 ? double(options.rate) : cpus >= 4 ? 500'000 : 200'000;
  const std::size_t senders = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 250'000));

  std::vector<std::string> env;
  if (options.receive_buffer) {
    env.push_back(fmt::format("KESTRUM_RECEIVE_BUFFER={}", *options.receive_buffer));
  }
  std::optional<SoakRelay> started = start_soak_relay(log_path, std::move(env));
  if (!started) return false;
  testing::Child& relay = started->child;
  const std::uint16_t port = started->port;
  if (!testing::wait_until_serving(port, 10s)) {
    fmt::print("FAILED: the field rounds' relay did not start; see {}\n", log_path);
    return false;
  }

  std::vector<std::unique_ptr<Sender>> sending;
  for (std::size_t i = 0; i < senders; ++i) {
    sending.push_back(std::make_unique<Sender>(port, i, senders, rate));
  }
  TimedProber prober(port);
  const std::uint64_t drops_at_start = socket_drops(relay.pid(), port);
  const CpuTimes cpu_at_start = cpu_times(relay.pid());
  const Clock::time_point start = Clock::now() + 10ms;
  const std::int64_t start_ns = realtime_ns() + 10'000'000;
  // Bounded whatever happens: the storm's own deadline is its senders'.
  const Clock::time_point stop_by = start + 2 * kStormTime + kStormSettle + kSteadyTime;
  std::atomic<Clock::rep> stop{stop_by.time_since_epoch().count()};
  std::vector<std::thread> threads;
  for (auto& sender : sending) {
    threads.emplace_back([&sender, &stop, start] { sender->run(start, stop); });
  }

  // Window 0, the restart, lasts until kStormSettle after the last sender's
  // registrations are out; window 1, the steady state, kSteadyTime after it.
  std::uint64_t drops_at_storm_end = drops_at_start;
  CpuTimes cpu_at_storm_end = cpu_at_start;
  std::vector<Sample> samples;
  Clock::time_point next_sample = start + 100ms;
  std::uint64_t drops_before = drops_at_start;
  CpuTimes cpu_before = cpu_at_start;
  Clock::time_point storm_end{};
  Clock::time_point steady_start = stop_by;
  Clock::time_point steady_end = stop_by;
  std::vector<std::size_t> sent_at_steady_start(senders);
  int window = 0;
  for (auto next = start; Clock::now() < steady_end;) {
    prober.send(window);
    next += kProbeInterval;
    prober.collect(next);
    if (Clock::now() >= next_sample) {
      const std::uint64_t drops = socket_drops(relay.pid(), port);
      const CpuTimes cpu = cpu_times(relay.pid());
      samples.push_back({.at = seconds(next_sample - start),
                         .drops = drops - drops_before,
                         .running = 10 * (cpu.running - cpu_before.running),
                         .waiting = 10 * (cpu.waiting - cpu_before.waiting)});
      drops_before = drops;
      cpu_before = cpu;
      next_sample += 100ms;
    }
    if (window != 0 ||
        !std::ranges::all_of(sending, [](const auto& s) { return s->storm_done(); })) {
      continue;
    }
    if (storm_end == Clock::time_point{}) {
      for (const auto& s : sending) storm_end = std::max(storm_end, s->storm_end());
    }
    if (Clock::now() < storm_end + kStormSettle) continue;
    window = 1;
    drops_at_storm_end = socket_drops(relay.pid(), port);
    cpu_at_storm_end = cpu_times(relay.pid());
    steady_start = Clock::now();
    for (std::size_t i = 0; i < senders; ++i) sent_at_steady_start[i] = sending[i]->sent();
    steady_end = std::min(stop_by, steady_start + kSteadyTime);
    stop.store(steady_end.time_since_epoch().count());
  }
  for (std::thread& thread : threads) thread.join();
  const std::uint64_t drops_at_end = socket_drops(relay.pid(), port);
  const CpuTimes cpu_at_end = cpu_times(relay.pid());
  const Clock::time_point end = Clock::now();
  prober.collect(end + kProbeTimeout);
  const bool alive = ::waitpid(relay.pid(), nullptr, WNOHANG) == 0;
  relay.signal(SIGTERM);
  (void)relay.wait(10s);

  std::size_t sent = 0, steady_sent = 0, requests = 0, introductions = 0;
  Clock::duration skipped{};
  for (std::size_t i = 0; i < senders; ++i) {
    sent += sending[i]->sent();
    steady_sent += sending[i]->sent() - sent_at_steady_start[i];
    requests += sending[i]->requests();
    introductions += sending[i]->introductions();
    skipped = std::max(skipped, sending[i]->skipped());
  }
  const auto lines = count_lines(log_path, {"setting mapping: ", "clearing mapping: "});
  const double storm_seconds = seconds(storm_end - start);
  const double steady_seconds = seconds(end - steady_start);
  const auto cpu_share = [](const CpuTimes& from, const CpuTimes& to, double wall) {
    return fmt::format("relay CPU {:.0f} %, waiting for a CPU {:.0f} %",
                       100 * (to.running - from.running) / wall,
                       100 * (to.waiting - from.waiting) / wall);
  };
  TimedProber::Window& restart = prober.window(0);
  TimedProber::Window& steady = prober.window(1);

  fmt::print(
      "field rounds: a fresh relay (receive buffer {}), {} clients on {} addresses, {} "
      "sender thread(s), {} usable CPUs\n",
      options.receive_buffer ? fmt::format("{} bytes asked for", *options.receive_buffer)
                             : std::string("as the relay asks"),
      kFieldClients, kFieldAddresses, senders, cpus);
  fmt::print(
      "restart round: {} clients registered in {:.2f} s ({:.0f}/s), 1 in {} datagrams an "
      "introduction request; {}; {} drops at the relay's socket; {} probes, "
      "{} lost, round trips median {:.0f} us, 99th percentile {:.0f} us, max {:.0f} us, {} "
      "over 1 ms\n",
      kFieldClients, storm_seconds, double(kFieldClients) / storm_seconds, kRequestEvery,
      cpu_share(cpu_at_start, cpu_at_storm_end, seconds(steady_start - start)),
      drops_at_storm_end - drops_at_start, restart.sent, restart.lost, restart.quantile_us(0.5),
      restart.quantile_us(0.99), restart.quantile_us(1.0), restart.over(kProbeTarget));
  fmt::print(
      "steady round: {:.0f} datagrams/s (asked {:.0f}) for {:.1f} s, every client refreshed "
      "each {:.1f} s; {}; {} drops at the relay's socket; {} probes, {} lost, "
      "round trips median {:.0f} us, 99th percentile {:.0f} us, max {:.0f} us, {} over 1 ms\n",
      double(steady_sent) / steady_seconds, rate, steady_seconds, double(kFieldClients) / rate,
      cpu_share(cpu_at_storm_end, cpu_at_end, steady_seconds), drops_at_end - drops_at_storm_end,
      steady.sent, steady.lost, steady.quantile_us(0.5), steady.quantile_us(0.99),
      steady.quantile_us(1.0), steady.over(kProbeTarget));
  fmt::print(
      "field rounds: {} datagrams, {} introduction requests, {} introductions received; the "
      "generator fell behind its schedule by {:.1f} ms at most; log: {} setting, {} clearing\n",
      sent, requests, introductions, 1e3 * seconds(skipped), lines[0], lines[1]);

  // Where the drops were: the tenths of a second with any, and what the
  // relay's thread did in them.
  std::string dropped;
  std::size_t shown = 0;
  for (const Sample& sample : samples) {
    if (sample.drops == 0) continue;
    if (++shown <= 40) {
      dropped += fmt::format(" {:.1f} s: {} ({:.0f} %/{:.0f} %);", sample.at, sample.drops,
                             100 * sample.running, 100 * sample.waiting);
    }
  }
  if (shown > 40) dropped += fmt::format(" and {} more", shown - 40);
  if (shown > 0) {
    fmt::print("field rounds: drops by tenth of a second (relay CPU/waiting for a CPU):{}\n",
               dropped);
  }

  // Where the slow probes were: the tenths of a second with any, how many
  // and the longest round trip.
  std::vector<std::pair<std::int64_t, std::pair<std::size_t, std::int64_t>>> slow_tenths;
  for (const TimedProber::Slow& probe : prober.slow()) {
    const std::int64_t tenth = (probe.sent_ns - start_ns) / 100'000'000;
    if (slow_tenths.empty() || slow_tenths.back().first != tenth)
      slow_tenths.push_back({tenth, {}});
    ++slow_tenths.back().second.first;
    slow_tenths.back().second.second =
        std::max(slow_tenths.back().second.second, probe.round_trip_ns);
  }
  if (!slow_tenths.empty()) {
    std::string slow;
    for (std::size_t i = 0; i < std::min<std::size_t>(40, slow_tenths.size()); ++i) {
      slow += fmt::format(" {:.1f} s: {} (max {:.1f} ms);", double(slow_tenths[i].first) / 10,
                          slow_tenths[i].second.first, double(slow_tenths[i].second.second) / 1e6);
    }
    if (slow_tenths.size() > 40) slow += fmt::format(" and {} more", slow_tenths.size() - 40);
    fmt::print("field rounds: probes over 1 ms by tenth of a second:{}\n", slow);
  }

  if (!options.results_path.empty()) {
    std::ofstream results(options.results_path, std::ios::trunc);
    results << fmt::format(
        "{{\"steady_state\": {{\"probe_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}, "
        "\"max\": {:.1f}}},\n"
        "                  \"probe_latency_limit_us\": 1000, \"probes_lost\": {}, "
        "\"relay_drops\": {}, \"datagrams_per_second\": {:.0f}}}}}\n",
        steady.quantile_us(0.5), steady.quantile_us(0.99), steady.quantile_us(1.0), steady.lost,
        drops_at_end - drops_at_storm_end, double(steady_sent) / steady_seconds);
    if (!results) fmt::print("FAILED: could not write {}\n", options.results_path);
  }

  bool ok = true;
  const auto check = [&ok](bool condition, std::string_view what) {
    if (!condition) {
      fmt::print("FAILED: {}\n", what);
      ok = false;
    }
  };
  check(alive, "the field rounds' relay alive at the end");
  check(drops_at_storm_end == drops_at_start, "no datagram dropped in the restart round");
  check(drops_at_end == drops_at_storm_end, "no datagram dropped in the steady round");
  check(restart.lost == 0 && steady.lost == 0, "every probe of the field rounds answered");
  check(restart.quantile_us(0.99) <= 1e3 && steady.quantile_us(0.99) <= 1e3,
        "99 % of the field rounds' probes answered within 1 ms");
  check(lines[0] == kFieldClients && lines[1] == 0,
        "every client registered once and none expired for lost refreshes");
  return ok;
}

}  // namespace kestrum::soak
