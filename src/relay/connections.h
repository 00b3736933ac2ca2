// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The container behind the client registry: for every public IPv4 address the
// list of clients seen behind it, in the order of their first registration,
// laid out so that an operation costs one cache miss whatever the number of
// clients, and an expiry pass can be carried out in slices.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/ipv6.h"
#include "base/wire.h"
#include "relay/keyed_hash.h"

namespace kestrum {

// Entries older than this are dropped by the expiry pass.
inline constexpr Clock::duration kExpiryTimeout = std::chrono::seconds(15);

// How many clients the registry takes: in all, and behind one public
// address. A client that is new when either is reached is not registered;
// the clients already there keep refreshing.
struct RegistryLimits {
  std::size_t clients;
  std::size_t clients_per_address;

  friend bool operator==(const RegistryLimits&, const RegistryLimits&) = default;
};

// A client on an address of its own takes 16 bytes in a table at most 80 %
// full, one behind an address with more than kInlineClients others up to
// 112 resident bytes (in groups of 9; 71 in groups of 16,384): 4 million
// take at most 450 MB whichever way they arrive, under 512 MB. 16,384
// behind one address leave a carrier-grade NAT with thousands of clients
// room, and make an attacker who cannot forge source addresses need 245
// addresses to fill the registry.
inline constexpr RegistryLimits kDefaultRegistryLimits{.clients = 4'000'000,
                                                       .clients_per_address = 16'384};

// When a client last registered or refreshed itself, and at which of the
// relay's own addresses, in one word: the clock's nanoseconds in the low 60
// bits (36 years of a monotonic clock, which counts from boot), and in the
// top 4 the address's number in the handler's table of them
// (`LocalAddresses`), 0 for none known (and for a number past
// kMaxAddress). It reads and compares as the instant it holds; `==`
// compares the address too. An instant past `kLast` is held as `kLast`, so
// that a clock read past the 60 bits (a time namespace's offset can do it)
// makes entries expire early, never corrupts the table. Number 15 and the
// instants after kLast are kept for the registry's own marks, which no
// registration can then forge.
class Stamp {
 public:
  static constexpr int kTimeBits = 60;
  static constexpr std::uint8_t kMaxAddress = 14;
  static constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << kTimeBits) - 1;
  // The last instant a stamp holds; the two after it are the marks'.
  static constexpr Clock::time_point kLast{Clock::duration(kTimeMask - 2)};

  constexpr Stamp() = default;
  // Implicit, so that a stamp is given as the instant it holds.
  constexpr Stamp(Clock::time_point time, std::uint8_t address = 0)  // NOLINT
      : bits_(held(time) | std::uint64_t{address <= kMaxAddress ? address : 0u} << kTimeBits) {}
  [[nodiscard]] static constexpr Stamp from_bits(std::uint64_t bits) {
    Stamp stamp;
    stamp.bits_ = bits;
    return stamp;
  }

  constexpr operator Clock::time_point() const {  // NOLINT
    return Clock::time_point(Clock::duration(static_cast<Clock::rep>(bits_ & kTimeMask)));
  }
  [[nodiscard]] constexpr Clock::time_point time() const { return *this; }
  [[nodiscard]] constexpr Clock::duration time_since_epoch() const {
    return time().time_since_epoch();
  }
  [[nodiscard]] constexpr std::uint8_t address() const {
    return static_cast<std::uint8_t>(bits_ >> kTimeBits);
  }
  [[nodiscard]] constexpr std::uint64_t bits() const { return bits_; }

  friend constexpr bool operator==(Stamp, Stamp) = default;
  friend constexpr Clock::duration operator-(Clock::time_point a, Stamp b) { return a - b.time(); }
  friend constexpr Clock::duration operator-(Stamp a, Clock::time_point b) { return a.time() - b; }
  friend constexpr Clock::time_point operator-(Stamp a, Clock::duration d) { return a.time() - d; }
  friend constexpr Clock::time_point operator+(Stamp a, Clock::duration d) { return a.time() + d; }

 private:
  static constexpr std::uint64_t held(Clock::time_point time) {
    const Clock::rep count = time.time_since_epoch().count();
    if (count < 0) return 0;
    return std::min(static_cast<std::uint64_t>(count), kTimeMask - 2);
  }
  std::uint64_t bits_ = 0;
};

// One registered client, `Address` being Ipv4 or Ipv6: 16 bytes, or 32
// (28 and alignment) for IPv6.
template <class Address>
struct BasicConnection {
  Stamp time;              // last registration or refresh, and where it came to
  Address ip;              // public address: the source address of its datagrams
  std::uint16_t port;      // the port the client declares for itself
  std::uint16_t nat_port;  // the source port its datagrams arrive from

  friend bool operator==(const BasicConnection&, const BasicConnection&) = default;
};
using Connection = BasicConnection<Ipv4>;
using Connection6 = BasicConnection<Ipv6>;
static_assert(sizeof(Connection) == 16);
static_assert(sizeof(Connection6) == 32);

// Layout. One open-addressing table of 16-byte slots with linear probing,
// 2^k slots at most 80 % full (so 20 to 40 bytes a client, 33.5 at 10^6).
// The expiry pass gives the table's vacant pages back as it goes, and moves
// a table left less than a tenth full to a smaller one at its end, a few
// slots a step like a growth, so that a table emptied after a flood costs a
// pass what a fresh one does. A slot is empty, a client's `Connection`, or
// the mark of an address with more than `kInlineClients` clients, whose clients live in a group of
// their own. Every slot of an address sits at the keyed hash of the address
// (its home) or after it in the same run of full slots, so one address's
// clients are read together, usually from one cache line. Linear probing
// keeps them in list order: an entry goes into the first empty slot after its
// home, behind every entry of the same home, and erasing shifts entries back
// without reordering them. A group keeps its clients in a vector in list
// order with two keyed indices, by declared port and by NAT-mapped port, so
// that an address with 65,536 clients costs what one with a single client
// does, however their NAT-mapped ports are arranged (see `Group`). Nothing holds a pointer into the table between operations; groups are
// named by index.
//
// Growth. A table more than 80 % full is replaced by one twice its size (and
// a mostly empty one by a smaller one, see above), a few slots at a time
// rather than in one go (a rehash of 2^20 slots would keep the loop from its
// socket for tens of milliseconds): while the table migrates, the old one
// stays beside the new and each `upsert` moves `kGrowStep` of its slots on
// (`kMigrateStep` for a shrink), so that it is gone long before the new one
// fills. An address moves whole, its entries in list order; its slots in the
// old table become moved marks, which probes pass over. Nothing is inserted
// into the old table and nothing is erased from it. Once the migration is
// over, the old table goes back to the system 2 MiB a step (of an upsert, or
// of the pass, which ends only when it is gone), since unmapping it whole
// would take milliseconds, and an upsert takes a step only now and then.
//
// Preparation. The first store into each page of a fresh mapping faults it in
// (some microseconds a page, tens on a virtual machine): a table of 2^21
// slots has 8,192 pages, and the registrations after a growth store into
// pages at random, so that faulting them in as they come would keep the loop
// busy for a hundred milliseconds. Instead, once the table is more than
// `kPrepareAt` full, the table it will grow into is mapped and every
// `kPrepareEvery`-th new client faults in one page of it, so that it is ready
// before the table is 80 % full; a pass that ends with the table below the
// mark gives a prepared table back, a few pages a step like an old one.
//
// Invariants: no two entries of an address share a `port`; every address in
// the container has at least one entry; a slot's entry sits in the run that
// starts at its home; entries of one address appear in list order along that
// run. While the table migrates, every address has all its entries in one of
// the two tables, never some in each; every slot of the old table before the
// migration's cursor is empty or moved; an address being written to has been
// moved to the new table first.
//
// The same container serves the IPv6 socket's clients (`Connections6`),
// with slots of 32 bytes: the layout, the costs in cache misses and the
// steps are the same, the bytes per client twice (at most 80 % full, 64 to
// 80 bytes a client, 67 at 10^6).
template <class Address>
class BasicConnections {
 public:
  using Connection = BasicConnection<Address>;

  // Clients an address may hold in the table before they move to a group.
  static constexpr std::size_t kInlineClients = 8;
  // Slots of the old table that each `upsert` moves on while the table
  // shrinks, and while it grows. A growth's old table is 80 % full: 32 slots
  // are two dozen entries, a microsecond or two, and the old table is gone
  // after old capacity / 32 upserts, long before the 0.8 x old capacity new
  // clients that would fill the new one. A shrink's is less than a tenth
  // full and up to 16 times the new one's size, which fills after 0.4 x new
  // capacity new clients: it needs the larger step.
  static constexpr std::size_t kMigrateStep = 64;
  static constexpr std::size_t kGrowStep = 32;
  // The next table is prepared once the table is more than this full (a
  // fraction of 100), a page every this many new clients: a table's next one
  // has capacity / 128 pages, faulted in within capacity / 8 new clients,
  // before the fifth of the table's capacity in new clients that bring it to
  // 80 %.
  static constexpr std::size_t kPrepareAt = 60;
  static constexpr std::size_t kPrepareEvery = 16;
  // Slots in a page of the table.
  static constexpr std::size_t kPageSlots = 4096 / sizeof(Connection);
  // A cache line's slots less one: the mask of a slot's place in its line.
  static constexpr std::size_t kLineEnd = 64 / sizeof(Connection) - 1;

  BasicConnections() : BasicConnections(kDefaultRegistryLimits) {}
  explicit BasicConnections(RegistryLimits limits);
  BasicConnections(BasicConnections&& other) noexcept;
  BasicConnections& operator=(BasicConnections&& other) noexcept;
  BasicConnections(const BasicConnections&) = delete;
  BasicConnections& operator=(const BasicConnections&) = delete;
  ~BasicConnections();

  // Which bound kept a new client out.
  enum class Refused : std::uint8_t { no, registry_full, address_full };

  // What `upsert` did, for the log.
  struct Upserted {
    bool created;                   // a new entry was appended
    std::uint16_t old_nat_port;     // the entry's previous NAT-mapped port, when refreshed
    Refused refused = Refused::no;  // nothing changed: the client is new and a bound is reached
  };

  // Refreshes the entry (ip, port) with `time` and `nat_port`, or appends a
  // new one at the end of the address's list, unless `limits` keep it out.
  // `at` (at most `Stamp::kMaxAddress`) is the number of the relay's address
  // the client came to, kept in the entry's stamp. `others` is the number of
  // clients held elsewhere that count against `limits.clients` too: the
  // other family's registry's.
  Upserted upsert(Address ip, std::uint16_t port, std::uint16_t nat_port, Clock::time_point time,
                  std::uint8_t at = 0, std::size_t others = 0);

  // The entry of `ip` whose declared port is `port`, else the first in list
  // order whose NAT-mapped port is `port`, else null. Valid until the
  // container next changes.
  [[nodiscard]] const Connection* find(Address ip, std::uint16_t port) const;

  // Starts an expiry pass at `now`, in place of any pass in progress. The
  // pass drops every entry whose age at `now` exceeds `kExpiryTimeout` (an
  // entry stamped after `now` has age zero) and every address left without
  // entries. It is carried out by `expire`, in slices that may be
  // interleaved with any other operation, provided that what `upsert` stamps
  // meanwhile is stamped no earlier than `now`, as a clock read later is.
  void start_expiry(Clock::time_point now);

  // Works on the pass in progress for about `budget` slots or group entries,
  // calling `cleared` with each address whose last entry goes, at that
  // moment. True when no pass is left in progress. While the table migrates,
  // the budget goes to the migration first: the pass looks at the new table
  // only, from its first slot, once the old one is gone. A pass that leaves
  // the table mostly empty ends with its migration to a smaller one.
  bool expire(std::size_t budget, absl::FunctionRef<void(Address)> cleared);

  [[nodiscard]] bool expiring() const { return expiring_; }
  // Whether the table is growing or shrinking: an old table is still beside
  // the new one.
  [[nodiscard]] bool migrating() const { return old_slots_ != nullptr; }
  // Whether the table it will grow into is mapped, and how many of its slots
  // are faulted in.
  [[nodiscard]] bool prepared() const { return next_slots_ != nullptr; }
  [[nodiscard]] std::size_t prepared_slots() const { return next_faulted_; }

  [[nodiscard]] const RegistryLimits& limits() const { return limits_; }
  [[nodiscard]] std::size_t client_count() const { return clients_; }
  [[nodiscard]] std::size_t address_count() const { return addresses_; }
  [[nodiscard]] bool empty() const { return addresses_ == 0; }

  // The bytes of the table's slots, an old table's while it migrates included
  // (groups not included).
  [[nodiscard]] std::size_t table_bytes() const {
    return (capacity_ + old_capacity_) * sizeof(Connection);
  }

  // When `add_connection` last warned of refused clients, and how many it
  // refused since.
  struct RefusalWarning {
    std::optional<Clock::time_point> last;
    std::uint64_t unreported = 0;
  };
  RefusalWarning& refusal_warning() { return refusal_warning_; }

  // The entries of `ip` in list order; empty when it has none.
  [[nodiscard]] std::vector<Connection> list(Address ip) const;
  // The same into `entries`, replacing what it held: a caller that keeps one
  // vector for its lookups allocates only when a list outgrows it.
  void list(Address ip, std::vector<Connection>& entries) const;

  // Every address held, once each, in no particular order.
  [[nodiscard]] std::vector<Address> addresses() const;

 private:
  // Keyed, since ports are the senders' choice.
  struct PortHash {
    std::size_t operator()(std::uint16_t port) const noexcept { return keyed_hash(port); }
  };

  // The clients of an address that holds more than kInlineClients, in list
  // order at positions in `entries`, with two keyed indices: by declared port,
  // and by NAT-mapped port to the class of entries that share it. Every
  // operation costs a few reads whatever the arrangement: a class of one or
  // two entries holds their positions, and a larger one the set of blocks
  // (kBlock positions each) where its entries stand, so that the first of
  // them, and the next one after any position, is found by one look at the
  // set and one scan of a block's NAT-mapped ports, packed apart for that.
  // An expiry pass over a group goes a budget's worth of positions at a
  // time: it compacts the entries it keeps towards the front, leaving a gap
  // [write, read) between the entries it has looked at and those it has
  // not, which nothing but the compaction reads or writes.
  struct Group {
    static constexpr std::uint32_t kBlock = 256;
    // Positions are below 2^17: 65,536 entries with distinct ports at most,
    // and a gap no longer than the entries were when the pass began.
    static constexpr std::uint32_t kBlocks = (1u << 17) / kBlock;
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    using BlockSet = std::array<std::uint64_t, kBlocks / 64>;

    struct NatClass {
      std::uint32_t count;  // entries with this NAT-mapped port
      std::uint32_t first;  // the position of the first of them
      // The position of the second when count is 2; the index of their
      // set in `block_sets` when more.
      std::uint32_t other;
    };
    Address ip{};
    std::vector<Connection> entries;       // empty when the group is free
    std::vector<std::uint16_t> nat_ports;  // the entries' NAT-mapped ports, position by position
    absl::flat_hash_map<std::uint16_t, std::uint32_t, PortHash> by_port;
    absl::flat_hash_map<std::uint16_t, NatClass, PortHash> by_nat_port;
    std::vector<BlockSet> block_sets;
    std::vector<std::uint32_t> free_block_sets;
    // The pass's cursors; both 0 when no pass is in the group. `pass` is the
    // number of the pass that began them.
    std::uint32_t write = 0;
    std::uint32_t read = 0;
    std::uint64_t pass = 0;

    // A new entry is appended unless `if_new` says why not.
    Upserted upsert(std::uint16_t port, std::uint16_t nat_port, Stamp time, Refused if_new);
    [[nodiscard]] const Connection* find(std::uint16_t port) const;
    [[nodiscard]] std::size_t size() const { return by_port.size(); }
    // Appends the entries in list order to `listed`.
    void list(std::vector<Connection>& listed) const;
    // Appends `entry`, whose port is new to the group.
    void append(const Connection& entry);
    void set_nat_port(std::uint32_t position, std::uint16_t nat_port);
    // Goes on with the pass numbered `pass` at `now` for up to `budget`
    // positions; true when it has looked at them all. `dropped` counts the
    // entries it dropped.
    bool expire(std::uint64_t pass, Clock::time_point now, std::size_t& budget,
                std::size_t& dropped);

   private:
    // The first live position at or after `from` whose NAT-mapped port is
    // `nat_port`, in the block of `from`; kNone when there is none.
    [[nodiscard]] std::uint32_t scan_block(std::uint16_t nat_port, std::uint32_t from) const;
    // The first position at or after `from` in the class; kNone when none.
    [[nodiscard]] std::uint32_t next_in(const NatClass& nat_class, std::uint16_t nat_port,
                                        std::uint32_t from) const;
    // The entry at `position` joins the class of `nat_port`, or leaves it
    // (once `nat_ports` or the gap no longer has it there), or moves on within
    // it from `from` to `position` (the compaction, which keeps list order).
    void join(std::uint16_t nat_port, std::uint32_t position);
    void leave(std::uint16_t nat_port, std::uint32_t position);
    void moved(std::uint16_t nat_port, std::uint32_t from, std::uint32_t position);
    void clear_if_vacant(NatClass& nat_class, std::uint16_t nat_port, std::uint32_t position);
  };

  [[nodiscard]] std::size_t home(Address ip) const;
  [[nodiscard]] std::size_t old_home(Address ip) const;
  // `find` and `list` in one table of slots, from the home `start` of `ip`.
  [[nodiscard]] const Connection* find_in(const Connection* slots, std::size_t mask,
                                          std::size_t start, Address ip, std::uint16_t port) const;
  void list_in(const Connection* slots, std::size_t mask, std::size_t start, Address ip,
               std::vector<Connection>& entries) const;
  [[nodiscard]] std::size_t next(std::size_t slot) const { return (slot + 1) & mask_; }
  // The first empty slot at or after `home(ip)`.
  [[nodiscard]] std::size_t free_slot(Address ip) const;
  // The slot of the group mark of `ip`, or of its first entry; capacity when none.
  [[nodiscard]] std::size_t first_slot(Address ip) const;
  void erase_slot(std::size_t slot);
  void grow();
  void release_retired();
  // Faults in the next page of the table it will grow into, mapping it first,
  // when it is due.
  void prepare();
  // Hands a prepared table that is no longer needed to be given back.
  void drop_prepared();
  // Starts a migration to a smaller table when the table is mostly empty.
  bool shrink();
  void resize(std::size_t capacity);
  // Moves the slots of `ip` from the old table to the new, if it has any there.
  void migrate(Address ip);
  // Moves the migration's cursor on by up to `budget` slots; ends the
  // migration when it reaches the old table's end. The slots it went over.
  std::size_t migrate_slots(std::size_t budget);
  void append_inline(Connection entry);
  void move_to_group(Connection entry);
  std::uint32_t new_group();
  void free_group(std::uint32_t index);
  bool expire_slots(std::size_t& budget, absl::FunctionRef<void(Address)> cleared);
  bool expire_groups(std::size_t& budget, absl::FunctionRef<void(Address)> cleared);
  void leave_page(std::size_t first);
  void give_back(std::size_t end);
  // Every store into `slots_[slot]` calls this first: its page may be resident.
  void written(std::size_t slot) {
    given_back_[slot / kPageSlots / 64] &= ~(std::uint64_t{1} << (slot / kPageSlots % 64));
  }
  [[nodiscard]] bool given_back(std::size_t page) const {
    return (given_back_[page / 64] >> (page % 64) & 1) != 0;
  }
  // Marks every page of a fresh mapping of `capacity_` slots given back.
  void reset_given_back();
  void finish_expiry();

  RegistryLimits limits_;
  RefusalWarning refusal_warning_;

  // The table: a page-aligned mapping of its own, so that a table given up is
  // given back to the system at once.
  Connection* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  int shift_ = 0;         // 64 - log2(capacity_): a hash's top bits are its home
  std::size_t used_ = 0;  // full slots, group marks included
  std::size_t clients_ = 0;
  std::size_t addresses_ = 0;

  // The old table while the table migrates, else null: its slots before
  // `migrate_cursor_` are empty or moved.
  Connection* old_slots_ = nullptr;
  std::size_t old_capacity_ = 0;
  int old_shift_ = 0;
  std::size_t migrate_cursor_ = 0;
  // An old table that a migration has left, given back a part at a time by
  // the steps after it; null when none.
  Connection* retired_ = nullptr;
  std::size_t retired_capacity_ = 0;
  // The table it will grow into, while it is prepared, else null; its slots
  // before `next_faulted_` are faulted in.
  Connection* next_slots_ = nullptr;
  std::size_t next_capacity_ = 0;
  std::size_t next_faulted_ = 0;
  // Upserts so far, which set the pace of giving back, and new clients since
  // the preparation began, which set its pace.
  std::size_t upserts_ = 0;
  std::size_t prepare_ticks_ = 0;

  std::vector<Group> groups_;
  std::vector<std::uint32_t> free_groups_;

  // The pass in progress: first over the table's slots, then over the groups.
  // Invariant while it is in the slots and the table is not migrating: every
  // entry present when it started that it has not yet looked at stands at
  // `slot_cursor_` or later. While the table migrates the pass waits, and
  // starts the slots again from 0 once the old table is gone.
  bool expiring_ = false;
  Clock::time_point pass_now_{};
  std::size_t slot_cursor_ = 0;
  std::size_t group_cursor_ = 0;
  bool in_groups_ = false;
  std::uint64_t pass_number_ = 0;
  std::size_t release_from_ = 0;  // the first slot of vacant pages not yet given back, or capacity_
  // A bit a page of the table: set while the page is all empty slots and has
  // not been stored into since it was mapped or given back, so that it holds
  // no memory and a pass need not give it back again (each time would cost a
  // TLB flush on every CPU, and a page fault at the next store).
  std::vector<std::uint64_t> given_back_;
};

using Connections = BasicConnections<Ipv4>;
using Connections6 = BasicConnections<Ipv6>;
extern template class BasicConnections<Ipv4>;
extern template class BasicConnections<Ipv6>;

}  // namespace kestrum
