// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "bench/load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <fstream>
#include <span>
#include <vector>

#include "base/ipv6.h"
#include "base/wire.h"
#include "relay/udp_socket.h"
#include "support/loopback.h"

namespace kestrum::bench {
namespace {

using Clock = std::chrono::steady_clock;
// An introduction of either family: 8 bytes, or 20 over IPv6.
struct Introduction {
  std::array<std::byte, kIntroduction6Size> bytes{};
  std::size_t size = 0;

  [[nodiscard]] bool matches(std::span<const std::byte> data) const {
    return std::ranges::equal(data, std::span(bytes).first(size));
  }
};

constexpr std::chrono::seconds kReplyTimeout{1};
constexpr std::chrono::seconds kSetupTimeout{3};
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kReceiveBatch = 32;
// The generator polls without sleeping for this long after the last reply
// before it blocks: sleeping after every batch would make the server pay a
// wake-up per reply, spinning for good would take the CPU from the server
// whenever the machine is busy.
constexpr std::chrono::microseconds kSpinTime{50};

// Client i is bound to 127.0.(1 + i / 250).(1 + i % 250).
std::uint32_t client_address(std::size_t i) {
  return 0x7F000000u | static_cast<std::uint32_t>((1 + i / 250) << 8 | (1 + i % 250));
}

// ::1, where every client is over IPv6.
constexpr Ipv6 kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// What the relay sends to introduce a client that declares the port it is bound
// to: declared port, NAT-mapped port (the same), address.
Introduction describe(std::uint32_t address, std::uint16_t port, bool ipv6) {
  Introduction out;
  if (ipv6) {
    const Introduction6Bytes bytes = encode_introduction6(port, port, kLoopback6);
    std::ranges::copy(bytes, out.bytes.begin());
    out.size = bytes.size();
  } else {
    const IntroductionBytes bytes =
        encode_introduction(port, port, to_ipv4(in_addr{.s_addr = htonl(address)}));
    std::ranges::copy(bytes, out.bytes.begin());
    out.size = bytes.size();
  }
  return out;
}

// Where the server is: 127.0.0.1 or [::1], at `port`.
sockaddr_storage server_address(std::uint16_t port, bool ipv6) {
  sockaddr_storage out{};
  if (ipv6) {
    const sockaddr_in6 address = to_sockaddr6(kLoopback6, port);
    std::memcpy(&out, &address, sizeof address);
  } else {
    const sockaddr_in address = testing::socket_address(INADDR_LOOPBACK, port);
    std::memcpy(&out, &address, sizeof address);
  }
  return out;
}

// Whether `from`, of `size` bytes, is the server's socket address `server`.
bool same_address(const sockaddr_storage& from, socklen_t size, const sockaddr_storage& server,
                  socklen_t server_size) {
  return size == server_size && std::memcmp(&from, &server, server_size) == 0;
}

// Time process `pid` has spent running on a CPU, or a negative value when the
// kernel does not say.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
  double nanoseconds = -1;
  if (!(file >> nanoseconds)) return -1;
  return nanoseconds / 1e9;
}

struct Client {
  UdpSocket socket;
  std::uint32_t address = 0;  // host order
  std::uint16_t port = 0;     // bound to, and declared in its requests
  Introduction description{};
  Workload kind = Workload::probe;      // of the batch in flight
  Clock::time_point sent_at{};          // when that batch was sent
  std::size_t awaiting = 0;             // its replies still to come
  std::size_t unconfirmed = 0;          // its datagrams still counted in the window
  std::uint8_t next_probe = 0;          // the byte the next probe carries
  std::uint8_t next_echo = 0;           // the byte the next echo must carry
  std::uint64_t introductions_due = 0;  // owed to it by other clients' requests
  bool retired = false;                 // a batch timed out; replies are ignored, nothing is sent
};

// What the replies have shown so far.
struct Tally {
  bool measuring = false;  // whether replies now count towards `requests` and `latencies`
  std::uint64_t requests = 0;
  std::vector<std::int64_t> latencies;  // nanoseconds
  std::uint64_t wrong = 0;
  std::uint64_t lost = 0;
};

// Owns the clients and the epoll set; keeps the window full and checks replies.
class Generator {
 public:
  explicit Generator(const LoadConfig& config)
      : config_(config),
        server_(server_address(config.server_port, config.ipv6)),
        server_size_(config.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) {}
  ~Generator() {
    if (epoll_ >= 0) ::close(epoll_);
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // Opens the clients and the epoll set; returns why it could not, or "".
  std::string open() {
    // Registrations close each batch with a probe; the set-up of the other
    // workloads registers in batches of two.
    const std::size_t least_batch = config_.workload == Workload::registration ? 2 : 1;
    const std::size_t least_window = config_.workload == Workload::probe ? 1 : 2;
    if (config_.clients < 3 || config_.batch < least_batch || config_.batch > kMaxBatch ||
        config_.window < std::max(config_.batch, least_window)) {
      return "needs 3 clients or more and 1 <= batch <= min(window, 64); batches of 2 or more "
             "for registrations and a window of 2 or more unless the workload is probe";
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return std::strerror(errno);
    clients_.resize(config_.clients);
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client& c = clients_[i];
      c.address = client_address(i);
      if (const OsError error =
              config_.ipv6 ? c.socket.bind6(0, in6addr_loopback) : c.socket.bind(0, c.address)) {
        return std::strerror(error.code);
      }
      c.port = c.socket.local_port();
      c.description = describe(c.address, c.port, config_.ipv6);
      epoll_event event{.events = EPOLLIN, .data = {.u64 = i}};
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.socket.fd(), &event) != 0) {
        return std::strerror(errno);
      }
      ready_.push_back(i);
    }
    return "";
  }

  // Whether a batch of `size` fits the window and an idle client is there to send it.
  [[nodiscard]] bool can_start(std::size_t size) const {
    return !ready_.empty() && in_flight_ + size <= config_.window;
  }

  // Sends the next batch of `kind` from the client idle longest.
  void start(Workload kind, std::size_t size) {
    const std::size_t index = ready_.front();
    ready_.pop_front();
    Client& c = clients_[index];
    Client& next = clients_[(index + 1) % clients_.size()];

    std::array<std::array<std::byte, kRequest6Size>, kMaxBatch> payloads;
    std::array<iovec, kMaxBatch> iov;
    std::array<mmsghdr, kMaxBatch> messages{};
    for (std::size_t k = 0; k < size; ++k) {
      std::span<std::byte, kRequest6Size> p = payloads[k];
      std::size_t length = 1;
      if (kind == Workload::probe || (kind == Workload::registration && k + 1 == size)) {
        p[0] = static_cast<std::byte>(c.next_probe++);
      } else if (kind == Workload::registration) {
        std::ranges::copy(encode_registration(c.port), p.begin());
        length = kRegistrationSize;
      } else if (config_.ipv6) {
        std::ranges::copy(encode_request6(c.port, kLoopback6, next.port), p.begin());
        length = kRequest6Size;
      } else {
        std::ranges::copy(
            encode_request(c.port, to_ipv4(in_addr{.s_addr = htonl(next.address)}), next.port),
            p.begin());
        length = kRequestSize;
      }
      iov[k] = iovec{.iov_base = p.data(), .iov_len = length};
      messages[k].msg_hdr.msg_name = &server_;
      messages[k].msg_hdr.msg_namelen = server_size_;
      messages[k].msg_hdr.msg_iov = &iov[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    c.kind = kind;
    c.awaiting = kind == Workload::registration ? 1 : size;
    c.unconfirmed = size;
    in_flight_ += size;
    if (kind == Workload::introduction) next.introductions_due += size;
    c.sent_at = Clock::now();
    const int sent = ::sendmmsg(c.socket.fd(), messages.data(), static_cast<unsigned>(size), 0);
    if (sent != static_cast<int>(size)) retire(c);
  }

  // Takes in every reply that has arrived, waiting up to `wait` for the first.
  int receive(std::chrono::milliseconds wait) {
    std::array<epoll_event, 64> events;
    const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(wait.count()));
    for (int e = 0; e < ready; ++e) drain(events[static_cast<std::size_t>(e)].data.u64);
    return ready;
  }

  // Retires every client whose batch has waited longer than the reply timeout.
  void expire(Clock::time_point now) {
    for (Client& c : clients_) {
      if (!c.retired && c.unconfirmed > 0 && now - c.sent_at > kReplyTimeout) retire(c);
    }
  }

  // Counts everything still unanswered as lost.
  void give_up() {
    for (Client& c : clients_) {
      if (!c.retired && c.unconfirmed > 0) retire(c);
      tally.lost += c.introductions_due;
      c.introductions_due = 0;
    }
  }

  // Nothing is in flight: every batch is confirmed and every introduction in.
  [[nodiscard]] bool settled() const {
    return in_flight_ == 0 && std::ranges::all_of(clients_, [](const Client& c) {
             return c.retired || c.introductions_due == 0;
           });
  }

  Tally tally;

 private:
  void retire(Client& c) {
    tally.lost += c.unconfirmed;
    in_flight_ -= c.unconfirmed;
    c.unconfirmed = 0;
    c.awaiting = 0;
    c.retired = true;
  }

  void drain(std::size_t index) {
    std::array<std::array<std::byte, 32>, kReceiveBatch> buffers;
    std::array<sockaddr_storage, kReceiveBatch> sources;
    std::array<iovec, kReceiveBatch> iov;
    std::array<mmsghdr, kReceiveBatch> messages{};
    for (std::size_t k = 0; k < kReceiveBatch; ++k) {
      iov[k] = iovec{.iov_base = buffers[k].data(), .iov_len = buffers[k].size()};
      messages[k].msg_hdr.msg_name = &sources[k];
      messages[k].msg_hdr.msg_namelen = sizeof sources[k];
      messages[k].msg_hdr.msg_iov = &iov[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(clients_[index].socket.fd(), messages.data(), kReceiveBatch,
                             MSG_DONTWAIT, nullptr);
    const Clock::time_point now = Clock::now();
    for (int k = 0; k < n; ++k) {
      const mmsghdr& m = messages[static_cast<std::size_t>(k)];
      const bool from_server = same_address(sources[static_cast<std::size_t>(k)],
                                            m.msg_hdr.msg_namelen, server_, server_size_) &&
                               (m.msg_hdr.msg_flags & MSG_TRUNC) == 0;
      const auto data = std::span(buffers[static_cast<std::size_t>(k)]).first(m.msg_len);
      if (!from_server || !take(index, data, now)) ++tally.wrong;
    }
  }

  // Checks one reply to client `index`; false when it is not one it is owed.
  bool take(std::size_t index, std::span<const std::byte> data, Clock::time_point now) {
    Client& c = clients_[index];
    if (c.retired) return true;  // late, after its batch was counted lost
    const Client& previous = clients_[(index + clients_.size() - 1) % clients_.size()];
    const Client& next = clients_[(index + 1) % clients_.size()];
    if (c.introductions_due > 0 && previous.description.matches(data)) {
      --c.introductions_due;
      return true;
    }
    if (c.awaiting == 0) return false;
    switch (c.kind) {
      case Workload::probe:
      case Workload::registration:
        if (data.size() != 1 || data[0] != static_cast<std::byte>(c.next_echo)) return false;
        ++c.next_echo;
        break;
      case Workload::introduction:
        if (!next.description.matches(data)) return false;
        break;
    }
    const std::size_t confirmed = c.kind == Workload::registration ? c.unconfirmed : 1;
    if (tally.measuring) {
      tally.requests += c.kind == Workload::registration ? confirmed - 1 : 1;
      tally.latencies.push_back(std::chrono::nanoseconds(now - c.sent_at).count());
    }
    in_flight_ -= confirmed;
    c.unconfirmed -= confirmed;
    if (--c.awaiting == 0) ready_.push_back(index);
    return true;
  }

  const LoadConfig& config_;
  sockaddr_storage server_;
  socklen_t server_size_;
  int epoll_ = -1;
  std::vector<Client> clients_;
  std::deque<std::size_t> ready_;  // idle clients, longest idle first
  std::size_t in_flight_ = 0;      // datagrams sent and not yet confirmed
};

std::chrono::nanoseconds percentile(std::vector<std::int64_t>& samples, double fraction) {
  if (samples.empty()) return {};
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::ranges::nth_element(samples, samples.begin() + static_cast<std::ptrdiff_t>(rank));
  return std::chrono::nanoseconds(samples[rank]);
}

}  // namespace

std::string_view name(Workload workload) {
  switch (workload) {
    case Workload::probe:
      return "probe";
    case Workload::registration:
      return "registration";
    case Workload::introduction:
      return "introduction";
  }
  return "?";
}

LoadResult run_load(const LoadConfig& config) {
  Generator generator(config);
  if (std::string error = generator.open(); !error.empty()) return {.error = error};
  const std::uint64_t drops_before = testing::udp_socket_drops(config.server_port);

  // Set-up: every client registers once, so that introductions find their targets.
  if (config.workload != Workload::probe) {
    const Clock::time_point deadline = Clock::now() + kSetupTimeout;
    std::size_t started = 0;
    while ((started < config.clients || !generator.settled()) && Clock::now() < deadline) {
      while (started < config.clients && generator.can_start(2)) {
        generator.start(Workload::registration, 2);
        ++started;
      }
      generator.receive(std::chrono::milliseconds(1));
      generator.expire(Clock::now());
    }
    if (started < config.clients || !generator.settled()) {
      return {.error = "the server did not confirm the clients' registrations"};
    }
  }

  const Clock::time_point begin = Clock::now() + config.warmup;
  const Clock::time_point end = begin + config.duration;
  double cpu_before = 0;
  Clock::time_point idle_since = Clock::now();
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    if (!generator.tally.measuring && now >= begin) {
      generator.tally.measuring = true;
      if (config.server_pid > 0) cpu_before = cpu_seconds(config.server_pid);
    }
    while (generator.can_start(config.batch)) generator.start(config.workload, config.batch);
    if (generator.receive(std::chrono::milliseconds(0)) > 0) {
      idle_since = now;
    } else if (now - idle_since > kSpinTime) {
      generator.receive(std::chrono::milliseconds(1));
    }
    generator.expire(now);
  }
  const double cpu_after = config.server_pid > 0 ? cpu_seconds(config.server_pid) : -1;
  generator.tally.measuring = false;
  for (const Clock::time_point deadline = Clock::now() + kReplyTimeout;
       !generator.settled() && Clock::now() < deadline;) {
    generator.receive(std::chrono::milliseconds(1));
  }
  generator.give_up();

  LoadResult result;
  const double seconds = std::chrono::duration<double>(config.duration).count();
  result.requests = generator.tally.requests;
  result.requests_per_second = static_cast<double>(generator.tally.requests) / seconds;
  result.p50 = percentile(generator.tally.latencies, 0.50);
  result.p99 = percentile(generator.tally.latencies, 0.99);
  result.wrong = generator.tally.wrong;
  result.lost =
      generator.tally.lost + (testing::udp_socket_drops(config.server_port) - drops_before);
  if (config.server_pid > 0 && cpu_before >= 0 && cpu_after >= 0) {
    result.server_cpu = (cpu_after - cpu_before) / seconds;
  }
  return result;
}

}  // namespace kestrum::bench
