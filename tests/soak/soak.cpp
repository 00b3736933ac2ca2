// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The soak test: drives the real relay over loopback in two rounds, each
// registering hundreds of thousands of clients from tens of thousands of
// addresses, mixed with refreshes, NAT changes, introduction requests and
// invalid datagrams, and then waiting for the expiry passes to clear them all.
// It checks that every probe is answered and no datagram is dropped (the load
// is paced by the probes, so it stays below what the relay can take), that the
// log accounts for every registration and clearing, that resident memory does
// not grow from one round to the next, and that it comes back to near its
// starting level once the clients are gone. A large round follows: 10^6
// clients on 250,000 addresses registered, then left to expire while other
// clients keep a steady load of registrations and probes (21,000 datagrams
// a second), each probe to be answered within 10 ms, whatever the expiry
// passes and the table's growth cost. Every address must be cleared exactly
// once per round it was registered in. It prints what it measured. The
// field rounds follow, against a relay of their own (see field.h).
//
// Usage: kestrum_soak [--allocator-caches] [--field-only] [--rate=N]
//                     [--receive-buffer=BYTES] [LOG_PATH]
// The relay's standard error goes to LOG_PATH (default kestrum-soak.log),
// which is kept, and the field rounds' relay's beside it (LOG_PATH without
// ".log", then "-field.log"). --allocator-caches runs the relay with glibc's
// malloc caches on, as it runs in production; resident memory then stays at
// its peak (see kNoAllocatorCaches) and only its growth from round to round
// is checked. --field-only runs only the field rounds; --rate sets their
// steady state's refreshes a second and --receive-buffer the relay's
// KESTRUM_RECEIVE_BUFFER.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/udp_socket.h"
#include "soak/field.h"
#include "soak/traffic.h"
#include "support/loopback.h"
#include "support/process.h"

namespace kestrum::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each round registers kAddresses x kPortsPerAddress clients.
constexpr std::size_t kAddresses = 60'000;
constexpr std::size_t kPortsPerAddress = 4;
constexpr std::size_t kClients = kAddresses * kPortsPerAddress;
constexpr int kRounds = 2;

// One window: this many datagrams, then a probe whose echo must come back
// before the next window is sent. A window, at most one of its datagrams
// 4096 bytes long, fills under a third of a default receive buffer of 208 KiB,
// which holds 256 small datagrams or 25 of 4096 bytes on loopback.
constexpr std::size_t kWindow = 64;
constexpr std::size_t kNewPerWindow = 56;
constexpr std::size_t kRefreshesPerWindow = 2;
constexpr std::size_t kKnownRequestsPerWindow = 2;
constexpr std::size_t kInvalidLengths[] = {0, 3, 7, 9, 64, 4096};
// The rest of a window: one unknown-target request and one invalid datagram.
static_assert(kNewPerWindow + kRefreshesPerWindow + kKnownRequestsPerWindow + 2 <= kWindow);
static_assert(kWindow <= kSendBatch);

constexpr auto kProbeTimeout = 2s;
constexpr auto kProbeInterval = 5ms;  // while waiting for the expiry passes
// Clients expire between 15 and about 30 seconds after their last datagram.
constexpr auto kClearingDeadline = 33s;

// The large round: its addresses come after the rounds' and before the
// steady load's, kPortsPerAddress clients each.
constexpr std::size_t kLargeFirstAddress = 100'000;
constexpr std::size_t kLargeAddresses = 250'000;
constexpr std::size_t kSteadyFirstAddress = kLargeFirstAddress + kLargeAddresses;
constexpr std::size_t kSteadyAddresses = 500;
// Each tick of the steady load sends this many registrations and a probe.
constexpr auto kSteadyTick = 1ms;
constexpr std::size_t kSteadyPerTick = 20;
constexpr double kSteadyRate = 20'000;    // datagrams/s, at least
constexpr auto kSteadyProbeLimit = 10ms;  // the longest a probe may wait for its echo
constexpr auto kLargeLoadDeadline = 60s;  // for the large round's registrations

// glibc's malloc keeps freed small blocks in per-size caches, the tcache and
// the fastbins (up to 128 bytes), and does not merge fastbin blocks with their
// neighbours until a large request or a large free; until then the top of
// the heap cannot be given back. The registry's table is pages of its own,
// which the expiry pass gives back itself, but the log's and the groups'
// blocks are that small. With both caches off, freed blocks merge at once,
// the heap shrinks, and resident memory shows what the relay still holds.
constexpr std::string_view kNoAllocatorCaches =
    "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0";

// Resident memory may differ this much between rounds: the allocator's
// bookkeeping and where in the heap the long-lived blocks happen to land.
constexpr std::size_t kRoundSlackKb = 1024;

// Built with AddressSanitizer, as the relay it runs then is, whose quarantine
// holds on to freed memory: resident memory then tells nothing, and only the
// other checks apply.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

// Sends 1-byte probes from 127.0.0.1 and matches their echoes in order.
class Prober {
 public:
  explicit Prober(std::uint16_t relay_port)
      : relay_(testing::socket_address(INADDR_LOOPBACK, relay_port)) {
    if (socket_.bind(0, INADDR_LOOPBACK)) std::abort();
  }

  void send() {
    const std::array<std::byte, 1> probe{static_cast<std::byte>(next_)};
    outstanding_.push_back({next_++, Clock::now()});
    socket_.send_to(probe, relay_);
    ++sent_;
  }

  // Takes the echoes that arrive within `timeout`, until none is outstanding.
  void collect(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::array<std::uint8_t, 16> buffer;
      const ssize_t n = ::recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n == 1) {
        take(buffer[0]);
        continue;
      }
      const auto left = deadline - Clock::now();
      if (outstanding_.empty() || left <= 0s) return;
      pollfd ready{.fd = socket_.fd(), .events = POLLIN, .revents = 0};
      ::poll(&ready, 1,
             static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
  }

  // Sends a probe and waits for every outstanding echo; the ones that do not
  // come within kProbeTimeout count as lost.
  void round_trip() {
    send();
    settle();
  }

  // Waits for the outstanding echoes; the ones that do not come within
  // kProbeTimeout count as lost.
  void settle() {
    collect(kProbeTimeout);
    lost_ += outstanding_.size();
    outstanding_.clear();
  }

  [[nodiscard]] std::size_t sent() const { return sent_; }
  [[nodiscard]] std::size_t lost() const { return lost_; }
  [[nodiscard]] std::size_t unexpected() const { return unexpected_; }

  // The `q`-quantile of the round-trip times so far, in microseconds.
  [[nodiscard]] double quantile_us(double q) {
    if (round_trips_.empty()) return 0;
    std::ranges::sort(round_trips_);
    const auto at = static_cast<std::size_t>(q * static_cast<double>(round_trips_.size() - 1));
    return std::chrono::duration<double, std::micro>(round_trips_[at]).count();
  }

 private:
  void take(std::uint8_t value) {
    if (outstanding_.empty() || outstanding_.front().value != value) {
      ++unexpected_;
      return;
    }
    round_trips_.push_back(Clock::now() - outstanding_.front().sent);
    outstanding_.pop_front();
  }

  struct Probe {
    std::uint8_t value;
    Clock::time_point sent;
  };

  UdpSocket socket_;
  sockaddr_in relay_;
  std::uint8_t next_ = 0;
  std::deque<Probe> outstanding_;
  std::vector<Clock::duration> round_trips_;
  std::size_t sent_ = 0;
  std::size_t lost_ = 0;
  std::size_t unexpected_ = 0;
};

// The relay's log lines by kind, counted as the relay writes them.
struct LogCounts {
  std::size_t listening = 0;
  std::size_t setting = 0;
  std::size_t new_nat_port = 0;
  std::size_t clearing = 0;
  std::size_t requested = 0;
  std::size_t unknown_target = 0;
  std::size_t invalid_length = 0;
  std::size_t other = 0;
  std::string first_other;
};

// Reads the log file as it grows and counts its complete lines, and the
// clearings of each loopback address.
class LogTail {
 public:
  explicit LogTail(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), cleared_(std::size_t{1} << 24) {}
  ~LogTail() { ::close(fd_); }
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  const LogCounts& read() {
    std::array<char, 1 << 16> chunk;
    for (ssize_t n; (n = ::read(fd_, chunk.data(), chunk.size())) > 0;) {
      partial_.append(chunk.data(), static_cast<std::size_t>(n));
    }
    std::string_view rest = partial_;
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
      count(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    partial_.erase(0, partial_.size() - rest.size());
    return counts_;
  }

  // How often each address of 127.0.0.0/8 was cleared, by address_index.
  [[nodiscard]] const std::vector<std::uint8_t>& cleared() const { return cleared_; }

 private:
  void count(std::string_view line) {
    const std::size_t header_end = line.find("] ");
    const std::string_view message =
        header_end == std::string_view::npos ? line : line.substr(header_end + 2);
    if (message.starts_with("setting mapping: ")) {
      ++counts_.setting;
    } else if (message.starts_with("clearing mapping: ")) {
      ++counts_.clearing;
      std::string address(message.substr(18, message.find(' ', 18) - 18));
      in_addr parsed{};
      if (::inet_pton(AF_INET, address.c_str(), &parsed) == 1) {
        ++cleared_[address_index(ntohl(parsed.s_addr))];
      }
    } else if (message.starts_with("setting mapping to new nat port: ")) {
      ++counts_.new_nat_port;
    } else if (message.starts_with("client ") &&
               message.find(" requested target: ") != std::string_view::npos) {
      ++counts_.requested;
    } else if (message.starts_with("client ") &&
               message.find(" requested unknown target: ") != std::string_view::npos) {
      ++counts_.unknown_target;
    } else if (message.starts_with("ignored packet of invalid length ")) {
      ++counts_.invalid_length;
    } else if (message.starts_with("Listening on port ")) {
      ++counts_.listening;
    } else {
      if (counts_.other++ == 0) counts_.first_other = line;
    }
  }

  int fd_;
  std::string partial_;
  LogCounts counts_;
  std::vector<std::uint8_t> cleared_;
};

struct Memory {
  std::size_t rss_kb = 0;  // VmRSS
  std::size_t hwm_kb = 0;  // VmHWM: the peak so far
};

Memory memory_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  Memory memory;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    std::size_t kb = 0;
    fields >> name >> kb;
    if (name == "VmRSS:") memory.rss_kb = kb;
    if (name == "VmHWM:") memory.hwm_kb = kb;
  }
  return memory;
}

// What the soak sent, and so what the log must show.
struct Expected {
  std::size_t registrations = 0;  // new clients: "setting mapping: "
  std::size_t nat_changes = 0;
  std::size_t known_requests = 0;
  std::size_t unknown_requests = 0;
  std::size_t invalid = 0;
  std::size_t clearings = 0;
  std::size_t datagrams = 0;
};

struct RoundFigures {
  std::size_t datagrams = 0;
  double load_seconds = 0;
  double clear_seconds = 0;  // from the last registration to the last clearing
  Memory loaded;             // at the end of the load
  Memory cleared;            // once every client has been cleared

  // VmHWM is updated lazily, so the reading at the end of the load counts too.
  [[nodiscard]] std::size_t peak_kb() const { return std::max(loaded.rss_kb, cleared.hwm_kb); }
};

struct LargeFigures {
  double load_seconds = 0;
  double load_max_us = 0;  // the longest probe round trip during the registrations
  double steady_seconds = 0;
  double steady_rate = 0;  // datagrams/s of the steady load
  double clear_seconds = 0;
  std::size_t clearings = 0;  // of the large round's addresses, in the steady load
  std::size_t steady_probes = 0;
  std::size_t steady_lost = 0;
  double steady_median_us = 0, steady_p99_us = 0, steady_max_us = 0;
  std::size_t drops = 0;  // at the relay's socket during the round
  Memory loaded, cleared;
};

class Soak {
 public:
  Soak(std::uint16_t relay_port, pid_t relay_pid, const std::string& log_path,
       bool allocator_caches)
      : expected_cleared_(std::size_t{1} << 24),
        allocator_caches_(allocator_caches),
        relay_port_(relay_port),
        relay_pid_(relay_pid),
        primary_(relay_port),
        secondary_(relay_port),
        prober_(relay_port),
        log_(log_path) {}

  // Waits for the start-up line; false when it does not come.
  bool wait_until_listening() {
    const auto deadline = Clock::now() + 10s;
    while (log_.read().listening == 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 10; ++i) prober_.round_trip();
    start_ = memory_of(relay_pid_);
    return true;
  }

  RoundFigures run_round() {
    RoundFigures figures;
    const auto load_start = Clock::now();
    const std::size_t sent_before = expected_.datagrams;
    load();
    figures.datagrams = expected_.datagrams - sent_before;
    const auto last_registration = Clock::now();
    figures.load_seconds = seconds_since(load_start);
    figures.loaded = memory_of(relay_pid_);
    wait_for_clearing(last_registration + kClearingDeadline);
    figures.clear_seconds = seconds_since(last_registration);
    figures.cleared = memory_of(relay_pid_);
    return figures;
  }

  // The large round: 10^6 clients registered from the primary socket in
  // windows paced by a probe, then the steady load until every one of them
  // has been cleared, then a wait for the steady load's own clearing.
  LargeFigures run_large_round() {
    LargeFigures figures;
    const std::size_t drops_before = testing::udp_socket_drops(relay_port_);
    Prober registering(relay_port_);
    const auto load_start = Clock::now();
    std::array<std::uint8_t, 2> datagram{};
    const std::size_t clients = kLargeAddresses * kPortsPerAddress;
    for (std::size_t registered = 0;
         registered < clients && Clock::now() < load_start + kLargeLoadDeadline;) {
      for (std::size_t i = 0; i + 1 < kWindow && registered < clients; ++i, ++registered) {
        put_u16(datagram, 0, declared_port(registered % kPortsPerAddress));
        primary_.add(client_address(kLargeFirstAddress + registered / kPortsPerAddress), datagram);
        ++expected_.registrations;
      }
      primary_.send();
      registering.round_trip();
    }
    expect_clearing(kLargeFirstAddress, kLargeAddresses);
    const auto last_registration = Clock::now();
    figures.load_seconds = seconds_since(load_start);
    figures.load_max_us = registering.quantile_us(1.0);
    lost_elsewhere_ += registering.lost() + registering.unexpected();
    figures.loaded = memory_of(relay_pid_);

    Prober steady(relay_port_);
    const std::size_t clearings_before = log_.read().clearing;
    const auto steady_start = Clock::now();
    std::size_t sent = 0;  // registrations
    for (auto next = steady_start; log_.read().clearing < expected_.clearings &&
                                   Clock::now() < last_registration + kClearingDeadline;) {
      for (std::size_t i = 0; i < kSteadyPerTick; ++i, ++sent) {
        const std::size_t k = sent % (kSteadyAddresses * kPortsPerAddress);
        put_u16(datagram, 0, declared_port(k % kPortsPerAddress));
        primary_.add(client_address(kSteadyFirstAddress + k / kPortsPerAddress), datagram);
      }
      primary_.send();
      steady.send();
      // Behind by more than a few ticks (the soak was not scheduled), it
      // does not catch up in one burst, which the relay's queue would not hold.
      next = std::max(next + kSteadyTick, Clock::now() - 4 * kSteadyTick);
      steady.collect(next - Clock::now());
      std::this_thread::sleep_until(next);
    }
    steady.settle();
    figures.steady_seconds = seconds_since(steady_start);
    figures.clear_seconds = seconds_since(last_registration);
    figures.clearings = log_.read().clearing - clearings_before;
    figures.steady_rate = static_cast<double>(sent + steady.sent()) / figures.steady_seconds;
    figures.steady_probes = steady.sent();
    figures.steady_lost = steady.lost() + steady.unexpected();
    figures.steady_median_us = steady.quantile_us(0.5);
    figures.steady_p99_us = steady.quantile_us(0.99);
    figures.steady_max_us = steady.quantile_us(1.0);
    figures.drops = testing::udp_socket_drops(relay_port_) - drops_before;
    figures.cleared = memory_of(relay_pid_);
    expected_.registrations += std::min(sent, kSteadyAddresses * kPortsPerAddress);
    expect_clearing(kSteadyFirstAddress, kSteadyAddresses);
    wait_for_clearing(Clock::now() + kClearingDeadline);
    expected_.datagrams = primary_.sent() + secondary_.sent();
    large_ = figures;
    return figures;
  }

  // Checks what the run saw and prints the figures; true when all is well.
  bool report(const std::vector<RoundFigures>& rounds) {
    primary_.drain();
    secondary_.drain();
    const LogCounts& seen = log_.read();
    const std::size_t relay_drops = testing::udp_socket_drops(relay_port_);
    const std::size_t client_drops =
        testing::udp_socket_drops(primary_.port()) + testing::udp_socket_drops(secondary_.port());

    fmt::print(
        "datagrams sent: {} from {} addresses ({} clients per round, {} rounds), "
        "plus {} probes\n",
        expected_.datagrams, kAddresses, kClients, kRounds, prober_.sent());
    fmt::print("RSS at start {} kB, allocator caches {}\n", start_.rss_kb,
               allocator_caches_ ? "on" : "off");
    for (std::size_t i = 0; i < rounds.size(); ++i) {
      const RoundFigures& r = rounds[i];
      fmt::print(
          "round {}: load {:.2f} s ({:.0f} datagrams/s), cleared {:.1f} s after the "
          "last registration; RSS peak {} kB, after clearing {} kB\n",
          i + 1, r.load_seconds, static_cast<double>(r.datagrams) / r.load_seconds, r.clear_seconds,
          r.peak_kb(), r.cleared.rss_kb);
    }
    fmt::print("probe round trips: median {:.0f} us, 99th percentile {:.0f} us, max {:.0f} us\n",
               prober_.quantile_us(0.5), prober_.quantile_us(0.99), prober_.quantile_us(1.0));
    fmt::print("drops: relay socket {}, client sockets {}\n", relay_drops, client_drops);
    const LargeFigures& large = large_;
    fmt::print(
        "large round: {} clients on {} addresses registered in {:.2f} s (longest probe round "
        "trip {:.0f} us); RSS {} kB\n",
        kLargeAddresses * kPortsPerAddress, kLargeAddresses, large.load_seconds, large.load_max_us,
        large.loaded.rss_kb);
    fmt::print(
        "large round: steady load {:.0f} datagrams/s for {:.1f} s while {} addresses were "
        "cleared ({:.1f} s after the last registration); {} probes, round trips median {:.0f} "
        "us, 99th percentile {:.0f} us, max {:.0f} us; {} drops at the relay's socket; RSS "
        "after clearing {} kB\n",
        large.steady_rate, large.steady_seconds, large.clearings, large.clear_seconds,
        large.steady_probes, large.steady_median_us, large.steady_p99_us, large.steady_max_us,
        large.drops, large.cleared.rss_kb);
    fmt::print(
        "log lines: {} setting, {} new nat port, {} requested, {} unknown target, {} "
        "invalid length, {} clearing, {} other\n",
        seen.setting, seen.new_nat_port, seen.requested, seen.unknown_target, seen.invalid_length,
        seen.clearing, seen.other);

    bool ok = true;
    const auto check = [&ok](bool condition, std::string_view what) {
      if (!condition) {
        fmt::print("FAILED: {}\n", what);
        ok = false;
      }
    };
    check(prober_.lost() == 0 && prober_.unexpected() == 0,
          fmt::format("every probe answered in order ({} lost, {} unexpected)", prober_.lost(),
                      prober_.unexpected()));
    check(relay_drops == 0, "no datagram dropped at the relay's socket");
    check(seen.setting == expected_.registrations, "one setting line per new client");
    check(seen.new_nat_port == expected_.nat_changes, "one line per NAT change");
    check(seen.requested == expected_.known_requests, "one line per known request");
    check(seen.unknown_target == expected_.unknown_requests, "one line per unknown request");
    check(seen.invalid_length == expected_.invalid, "one line per invalid datagram");
    check(seen.clearing == expected_.clearings, "every address cleared");
    check(log_.cleared() == expected_cleared_,
          "every address cleared exactly once per round it was registered in");
    check(lost_elsewhere_ == 0, "every probe of the large round's registrations answered");
    check(large.clearings == kLargeAddresses,
          "every address of the large round cleared during the steady load");
    check(large.steady_lost == 0, "every probe of the steady load answered in order");
    check(
        large.steady_max_us <= std::chrono::duration<double, std::micro>(kSteadyProbeLimit).count(),
        "every probe of the steady load answered within 10 ms");
    check(large.steady_rate >= kSteadyRate, "a steady load of at least 20,000 datagrams/s");
    check(large.drops == 0, "no datagram dropped at the relay's socket in the large round");
    check(seen.other == 0, fmt::format("no other lines (first: {})", seen.first_other));
    check(client_drops != 0 ||
              primary_.introductions() + secondary_.introductions() == 2 * expected_.known_requests,
          "two introductions per known request");

    check(std::ranges::all_of(rounds, [](const RoundFigures& r) { return r.load_seconds < 15; }),
          "every round loaded within 15 s, before any of its clients could expire");

    if (!kMemoryTells) {
      fmt::print("memory not checked: built with AddressSanitizer\n");
      return ok;
    }
    // A leak grows resident memory round by round; retained memory is reused.
    const RoundFigures& first = rounds.front();
    const RoundFigures& last = rounds.back();
    check(last.cleared.rss_kb <= first.cleared.rss_kb + kRoundSlackKb,
          "resident memory after the last round no higher than after the first");
    check(last.peak_kb() <= first.peak_kb() + kRoundSlackKb,
          "the last round's peak no higher than the first's");
    if (!allocator_caches_) {
      // What stays is the blocks that happen to sit above freed ones.
      check(last.cleared.rss_kb <= start_.rss_kb + (first.peak_kb() - start_.rss_kb) / 4,
            "resident memory back within a quarter of the load's growth from the start");
    }
    return ok;
  }

  // Whether the relay is still running and answers one more probe.
  [[nodiscard]] bool relay_alive() {
    const std::size_t lost = prober_.lost();
    prober_.round_trip();
    return ::waitpid(relay_pid_, nullptr, WNOHANG) == 0 && prober_.lost() == lost;
  }

 private:
  static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Registers every client of the round from the primary socket, one window
  // at a time, with refreshes, introduction requests and invalid datagrams
  // among them, and moves one client per window to the secondary socket's
  // port (a NAT change).
  void load() {
    static const std::array<std::uint8_t, 4096> kZeros{};
    std::array<std::uint8_t, 8> datagram{};
    std::size_t registered = 0;
    for (std::size_t window = 0; registered < kClients; ++window) {
      for (std::size_t i = 0; i < kNewPerWindow && registered < kClients; ++i, ++registered) {
        put_u16(datagram, 0, declared_port(registered % kPortsPerAddress));
        primary_.add(client_address(registered / kPortsPerAddress), std::span(datagram).first(2));
        ++expected_.registrations;
      }
      // Requesters and refreshed clients are taken from the ports that never
      // change their NAT mapping, so that they add no line.
      const std::size_t addresses = registered / kPortsPerAddress;
      const auto steady_client = [&] {
        return std::pair{client_address(random_.below(addresses)),
                         declared_port(1 + random_.below(kPortsPerAddress - 1))};
      };
      for (std::size_t i = 0; i < kRefreshesPerWindow; ++i) {
        const auto [address, port] = steady_client();
        put_u16(datagram, 0, port);
        primary_.add(address, std::span(datagram).first(2));
      }
      for (std::size_t i = 0; i <= kKnownRequestsPerWindow; ++i) {
        const bool known = i < kKnownRequestsPerWindow;
        const auto [address, port] = steady_client();
        const std::uint32_t target =
            known ? client_address(random_.below(addresses))
                  : 0xC0000200u | static_cast<std::uint32_t>(random_.below(256));  // 192.0.2.x
        put_u16(datagram, 0, port);
        const std::uint32_t target_octets = htonl(target);
        std::memcpy(datagram.data() + 2, &target_octets, 4);
        put_u16(datagram, 6, declared_port(random_.below(kPortsPerAddress)));
        primary_.add(address, datagram);
        ++(known ? expected_.known_requests : expected_.unknown_requests);
      }
      const std::size_t length = kInvalidLengths[window % std::size(kInvalidLengths)];
      primary_.add(client_address(random_.below(kAddresses)), std::span(kZeros).first(length));
      ++expected_.invalid;

      if (window < addresses) {
        put_u16(datagram, 0, declared_port(0));
        secondary_.add(client_address(window), std::span(datagram).first(2));
        ++expected_.nat_changes;
      }
      primary_.send();
      secondary_.send();
      prober_.round_trip();
      primary_.drain();
      secondary_.drain();
    }
    expect_clearing(0, kAddresses);
    expected_.datagrams = primary_.sent() + secondary_.sent();
  }

  // Addresses `first` to `first + count - 1` are each to be cleared once more.
  void expect_clearing(std::size_t first, std::size_t count) {
    expected_.clearings += count;
    for (std::size_t a = first; a < first + count; ++a) {
      ++expected_cleared_[address_index(client_address(a))];
    }
  }

  // Probes at a steady pace until the log shows every expected clearing or
  // `deadline` passes.
  void wait_for_clearing(Clock::time_point deadline) {
    for (auto next = Clock::now();
         log_.read().clearing < expected_.clearings && Clock::now() < deadline;) {
      prober_.send();
      next += kProbeInterval;
      prober_.collect(next - Clock::now());
      std::this_thread::sleep_until(next);
    }
    prober_.collect(kProbeTimeout);
    (void)log_.read();
  }

  std::vector<std::uint8_t> expected_cleared_;  // as LogTail::cleared should read
  std::size_t lost_elsewhere_ = 0;
  LargeFigures large_;
  bool allocator_caches_;
  std::uint16_t relay_port_;
  pid_t relay_pid_;
  ClientSocket primary_;
  ClientSocket secondary_;
  Prober prober_;
  LogTail log_;
  Random random_;
  Expected expected_;
  Memory start_;
};

// The rounds above, against one relay; true when they passed.
bool run_rounds(bool allocator_caches, const std::string& log_path) {
  std::vector<std::string> env;
  if (!allocator_caches) env.emplace_back(kNoAllocatorCaches);
  std::optional<SoakRelay> started = start_soak_relay(log_path, std::move(env));
  if (!started) return false;
  testing::Child& relay = started->child;
  const std::uint16_t port = started->port;

  Soak soak(port, relay.pid(), log_path, allocator_caches);
  if (!soak.wait_until_listening()) {
    fmt::print("FAILED: the relay did not start; see {}\n", log_path);
    return false;
  }
  const auto start = Clock::now();
  std::vector<RoundFigures> rounds;
  for (int round = 0; round < kRounds; ++round) rounds.push_back(soak.run_round());
  soak.run_large_round();
  const bool alive = soak.relay_alive();
  fmt::print("soak took {:.1f} s; the relay's log is {}\n",
             std::chrono::duration<double>(Clock::now() - start).count(), log_path);
  bool ok = soak.report(rounds);
  if (!alive) {
    fmt::print("FAILED: the relay is not alive at the end\n");
    ok = false;
  }
  return ok;
}

// A decimal option's value after `prefix`, or nullopt when `arg` is not it.
std::optional<std::size_t> option(std::string_view arg, std::string_view prefix) {
  if (!arg.starts_with(prefix)) return std::nullopt;
  std::size_t value = 0;
  const std::string_view digits = arg.substr(prefix.size());
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    fmt::print(stderr, "{}: not a number\n", arg);
    std::exit(2);
  }
  return value;
}

int run(std::span<char* const> args) {
  bool allocator_caches = false;
  bool field_only = false;
  FieldOptions field;
  std::string log_path = "kestrum-soak.log";
  for (const std::string_view arg : args.subspan(1)) {
    if (arg == "--allocator-caches") {
      allocator_caches = true;
    } else if (arg == "--field-only") {
      field_only = true;
    } else if (const auto rate = option(arg, "--rate=")) {
      field.rate = *rate;
    } else if (const auto size = option(arg, "--receive-buffer=")) {
      field.receive_buffer = *size;
    } else {
      log_path = arg;
    }
  }
  ::unsetenv("KESTRUM_LOG");  // the default filter, info
  // The field rounds' relay writes beside the other's log.
  std::string field_log = log_path;
  if (field_log.ends_with(".log")) field_log.resize(field_log.size() - 4);
  field.results_path = field_log + ".json";  // kestrum-soak.json beside kestrum-soak.log
  field_log += "-field.log";

  bool ok = field_only || run_rounds(allocator_caches, log_path);
  const auto start = Clock::now();
  ok = run_field_rounds(field, field_log) && ok;
  fmt::print("field rounds took {:.1f} s; their relay's log is {}\n",
             std::chrono::duration<double>(Clock::now() - start).count(), field_log);
  fmt::print("{}\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kestrum::soak

int main(int argc, char** argv) {
  return kestrum::soak::run(std::span(argv, static_cast<std::size_t>(argc)));
}
