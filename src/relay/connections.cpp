// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/connections.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace kestrum {
namespace {

constexpr std::size_t kMinCapacity = 256;  // one page of slots

// Slot states, told apart by the time stamp. An empty slot is all zero
// bytes, as fresh and given-back pages read: its stamp is the clock's epoch,
// which the monotonic clock passes at boot, before any stamp is taken. A
// group's mark has a stamp no registration makes (address number 15, every
// bit set) and keeps the group's index in its two port fields; a moved
// mark, left in the old table by a migration where an entry or a group's
// mark was, the stamp before it. Both read as instants later than any entry's.
constexpr Clock::time_point kEmpty{};
constexpr Stamp kGroupMark = Stamp::from_bits(~std::uint64_t{0});
constexpr Stamp kMoved = Stamp::from_bits(kGroupMark.bits() - 1);

template <class Slot>
bool is_empty(const Slot& slot) {
  return slot.time == kEmpty;
}
template <class Slot>
bool is_mark(const Slot& slot) {
  return slot.time == kGroupMark;
}
template <class Slot>
bool is_moved(const Slot& slot) {
  return slot.time == kMoved;
}

template <class Address>
BasicConnection<Address> group_mark(const Address& ip, std::uint32_t index) {
  return BasicConnection<Address>{.time = kGroupMark,
                                  .ip = ip,
                                  .port = static_cast<std::uint16_t>(index),
                                  .nat_port = static_cast<std::uint16_t>(index >> 16)};
}

template <class Slot>
std::uint32_t group_index(const Slot& mark) {
  return static_cast<std::uint32_t>(mark.nat_port) << 16 | mark.port;
}

template <class Slot>
bool stale(const Slot& entry, Clock::time_point now) {
  // Also an entry stamped after `now`: its age is zero.
  return now - entry.time > kExpiryTimeout;
}

// Time stamps in an order where kEmpty comes last (after the marks) and
// the others, all after the epoch, keep theirs: `rank(t) < rank(oldest)`
// tells a stale entry from a fresh one, an empty slot and a mark in one
// comparison, which the expiry scan makes for every slot.
std::uint64_t rank(Clock::time_point time) {
  return static_cast<std::uint64_t>(time.time_since_epoch().count()) - 1;
}

std::uint32_t word(Ipv4 ip) {
  std::uint32_t w;
  std::memcpy(&w, ip.octets.data(), sizeof w);
  return w;
}

// The keyed hash of an address, whose top bits are its home.
std::uint64_t address_hash(Ipv4 ip) { return keyed_hash(word(ip)); }

std::uint64_t address_hash(const Ipv6& ip) { return keyed_hash(ip); }

template <class Slot>
Slot* map_slots(std::size_t capacity) {
  void* pages = ::mmap(nullptr, capacity * sizeof(Slot), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) std::abort();  // out of memory, like a failed allocation
  return static_cast<Slot*>(pages);       // zero bytes: empty slots
}

template <class Slot>
void unmap_slots(Slot* slots, std::size_t capacity) {
  if (slots != nullptr) ::munmap(slots, capacity * sizeof(Slot));
}

// Unmapping costs time in proportion to the pages mapped (a table of 2^21
// slots takes milliseconds), and on a virtual machine about 100 us a call
// whatever its size: a table given up goes back this many slots at a time,
// 2 MiB (a quarter of a millisecond there), a step of the pass or of one
// upsert in kReleaseEvery, so that a batch of upserts pays for one call.
template <class Slot>
constexpr std::size_t kUnmapSlots = (std::size_t{2} << 20) / sizeof(Slot);
constexpr std::size_t kReleaseEvery = 64;

}  // namespace

template <class Address>
BasicConnections<Address>::BasicConnections(RegistryLimits limits)
    : limits_(limits),
      slots_(map_slots<Connection>(kMinCapacity)),
      capacity_(kMinCapacity),
      mask_(kMinCapacity - 1),
      shift_(64 - std::countr_zero(kMinCapacity)) {
  reset_given_back();
}

template <class Address>
BasicConnections<Address>::BasicConnections(BasicConnections&& other) noexcept {
  *this = std::move(other);
}

template <class Address>
BasicConnections<Address>& BasicConnections<Address>::operator=(BasicConnections&& other) noexcept {
  if (this == &other) return *this;
  limits_ = other.limits_;
  refusal_warning_ = std::exchange(other.refusal_warning_, {});
  unmap_slots<Connection>(slots_, capacity_);
  slots_ = std::exchange(other.slots_, nullptr);
  capacity_ = std::exchange(other.capacity_, 0);
  mask_ = other.mask_;
  shift_ = other.shift_;
  used_ = std::exchange(other.used_, 0);
  clients_ = std::exchange(other.clients_, 0);
  addresses_ = std::exchange(other.addresses_, 0);
  groups_ = std::move(other.groups_);
  free_groups_ = std::move(other.free_groups_);
  expiring_ = std::exchange(other.expiring_, false);
  pass_now_ = other.pass_now_;
  slot_cursor_ = other.slot_cursor_;
  group_cursor_ = other.group_cursor_;
  in_groups_ = other.in_groups_;
  pass_number_ = other.pass_number_;
  release_from_ = other.release_from_;
  given_back_ = std::move(other.given_back_);
  unmap_slots<Connection>(old_slots_, old_capacity_);
  unmap_slots<Connection>(retired_, retired_capacity_);
  retired_ = std::exchange(other.retired_, nullptr);
  retired_capacity_ = std::exchange(other.retired_capacity_, 0);
  old_slots_ = std::exchange(other.old_slots_, nullptr);
  old_capacity_ = std::exchange(other.old_capacity_, 0);
  old_shift_ = other.old_shift_;
  migrate_cursor_ = other.migrate_cursor_;
  unmap_slots<Connection>(next_slots_, next_capacity_);
  next_slots_ = std::exchange(other.next_slots_, nullptr);
  next_capacity_ = std::exchange(other.next_capacity_, 0);
  next_faulted_ = std::exchange(other.next_faulted_, 0);
  upserts_ = std::exchange(other.upserts_, 0);
  prepare_ticks_ = std::exchange(other.prepare_ticks_, 0);
  // A moved-from container is empty and usable.
  other.slots_ = map_slots<Connection>(kMinCapacity);
  other.capacity_ = kMinCapacity;
  other.mask_ = kMinCapacity - 1;
  other.shift_ = 64 - std::countr_zero(kMinCapacity);
  other.release_from_ = kMinCapacity;
  other.reset_given_back();
  other.groups_.clear();
  other.free_groups_.clear();
  return *this;
}

template <class Address>
BasicConnections<Address>::~BasicConnections() {
  unmap_slots<Connection>(slots_, capacity_);
  unmap_slots<Connection>(old_slots_, old_capacity_);
  unmap_slots<Connection>(retired_, retired_capacity_);
  unmap_slots<Connection>(next_slots_, next_capacity_);
}

// Unmaps the retired table's last kUnmapSlots<Connection> slots, or what is left of it.
template <class Address>
void BasicConnections<Address>::release_retired() {
  if (retired_ == nullptr) return;
  const std::size_t slots = std::min(retired_capacity_, kUnmapSlots<Connection>);
  retired_capacity_ -= slots;
  ::munmap(retired_ + retired_capacity_, slots * sizeof(Connection));
  if (retired_capacity_ == 0) retired_ = nullptr;
}

template <class Address>
std::size_t BasicConnections<Address>::home(Address ip) const {
  return static_cast<std::size_t>(address_hash(ip) >> shift_);
}

template <class Address>
std::size_t BasicConnections<Address>::old_home(Address ip) const {
  return static_cast<std::size_t>(address_hash(ip) >> old_shift_);
}

template <class Address>
std::size_t BasicConnections<Address>::free_slot(Address ip) const {
  std::size_t slot = home(ip);
  while (!is_empty(slots_[slot])) slot = next(slot);
  return slot;
}

template <class Address>
std::size_t BasicConnections<Address>::first_slot(Address ip) const {
  for (std::size_t slot = home(ip); !is_empty(slots_[slot]); slot = next(slot)) {
    if (slots_[slot].ip == ip) return slot;
  }
  return capacity_;
}

template <class Address>
typename BasicConnections<Address>::Upserted BasicConnections<Address>::upsert(
    Address ip, std::uint16_t port, std::uint16_t nat_port, Clock::time_point now, std::uint8_t at,
    std::size_t others) {
  const Stamp time(now, at);
  if (++upserts_ % kReleaseEvery == 0) release_retired();
  if (old_slots_ != nullptr) {
    migrate(ip);
    migrate_slots(capacity_ > old_capacity_ ? kGrowStep : kMigrateStep);
  }
  std::size_t inline_clients = 0;
  std::size_t slot = home(ip);
  if ((slot & kLineEnd) != 0) __builtin_prefetch(&slots_[next(slot | kLineEnd)]);  // as in `find`
  for (; !is_empty(slots_[slot]); slot = next(slot)) {
    Connection& entry = slots_[slot];
    if (entry.ip != ip) continue;
    if (is_mark(entry)) {
      Group& group = groups_[group_index(entry)];
      const Refused if_new = clients_ + others >= limits_.clients          ? Refused::registry_full
                             : group.size() >= limits_.clients_per_address ? Refused::address_full
                                                                           : Refused::no;
      const Upserted done = group.upsert(port, nat_port, time, if_new);
      clients_ += done.created ? 1 : 0;
      return done;
    }
    if (entry.port == port) {
      written(slot);
      const std::uint16_t old_nat_port = entry.nat_port;
      entry.nat_port = nat_port;
      entry.time = time;
      return {.created = false, .old_nat_port = old_nat_port};
    }
    ++inline_clients;
  }

  if (clients_ + others >= limits_.clients) {
    return {.created = false, .old_nat_port = 0, .refused = Refused::registry_full};
  }
  if (inline_clients >= limits_.clients_per_address) {
    return {.created = false, .old_nat_port = 0, .refused = Refused::address_full};
  }
  const Connection entry{.time = time, .ip = ip, .port = port, .nat_port = nat_port};
  addresses_ += inline_clients == 0 ? 1 : 0;
  ++clients_;
  prepare();
  if (inline_clients < kInlineClients) {
    written(slot);
    slots_[slot] = entry;
    ++used_;
  } else {
    move_to_group(entry);
  }
  // At most 80 % full: runs stay short. A migration is over long before the
  // table it grew into is this full (it takes capacity_ / 2 / kGrowStep
  // upserts at most); should one still be going on, it ends first.
  if (used_ * 5 > capacity_ * 4) {
    if (old_slots_ != nullptr) migrate_slots(old_capacity_);
    grow();
  }
  return {.created = true, .old_nat_port = 0};
}

template <class Address>
void BasicConnections<Address>::move_to_group(Connection entry) {
  const std::uint32_t index = new_group();
  Group& group = groups_[index];
  group.ip = entry.ip;
  // Room for the entries it starts with, allocated once each.
  std::vector<Connection> inline_entries;
  inline_entries.reserve(kInlineClients);
  list(entry.ip, inline_entries);
  group.entries.reserve(inline_entries.size() + 1);
  group.nat_ports.reserve(inline_entries.size() + 1);
  group.by_port.reserve(inline_entries.size() + 1);
  for (const Connection& inline_entry : inline_entries) group.append(inline_entry);
  group.append(entry);
  for (std::size_t slot; (slot = first_slot(entry.ip)) != capacity_;) {
    erase_slot(slot);
    --used_;
  }
  const std::size_t slot = free_slot(entry.ip);
  written(slot);
  slots_[slot] = group_mark(entry.ip, index);
  ++used_;
}

template <class Address>
std::uint32_t BasicConnections<Address>::new_group() {
  if (!free_groups_.empty()) {
    const std::uint32_t index = free_groups_.back();
    free_groups_.pop_back();
    return index;
  }
  groups_.emplace_back();
  return static_cast<std::uint32_t>(groups_.size() - 1);
}

template <class Address>
void BasicConnections<Address>::free_group(std::uint32_t index) {
  groups_[index] = Group{};  // gives its memory back
  free_groups_.push_back(index);
}

// Backward-shift deletion: each entry after the hole that may stand there
// (the hole lies between its home and its slot) moves into it, and the hole
// moves on to where the entry was, until an empty slot. Entries only move
// back along the run, and entries of one home keep their order.
template <class Address>
void BasicConnections<Address>::erase_slot(std::size_t hole) {
  for (std::size_t slot = next(hole); !is_empty(slots_[slot]); slot = next(slot)) {
    const std::size_t distance = (slot - home(slots_[slot].ip)) & mask_;
    if (distance < ((slot - hole) & mask_)) continue;
    written(hole);
    slots_[hole] = slots_[slot];
    // An entry the pass has not looked at moves behind its cursor: back up.
    if (expiring_ && !in_groups_ && slot >= slot_cursor_ && hole < slot_cursor_ && hole < slot) {
      slot_cursor_ = hole;
    }
    hole = slot;
  }
  written(hole);
  slots_[hole] = Connection{};
}

template <class Address>
void BasicConnections<Address>::grow() {
  resize(capacity_ * 2);
}

// One page every kPrepareEvery new clients while the table is above the mark
// and not migrating: the table grows by one slot at most a new client, so
// the preparation starts at the mark and is over before 80 %. The mapping
// itself costs no more than a system call.
template <class Address>
void BasicConnections<Address>::prepare() {
  if (old_slots_ != nullptr || used_ * 100 <= capacity_ * kPrepareAt) return;
  // One prepared for a table of another size, since shrunk, is of no use.
  if (next_slots_ != nullptr && next_capacity_ != capacity_ * 2) drop_prepared();
  if (next_slots_ == nullptr) {
    next_capacity_ = capacity_ * 2;
    next_slots_ = map_slots<Connection>(next_capacity_);
    next_faulted_ = 0;
    prepare_ticks_ = 0;
  }
  if (next_capacity_ != capacity_ * 2 || next_faulted_ == next_capacity_ ||
      ++prepare_ticks_ % kPrepareEvery != 0) {
    return;
  }
  // A store of what the page reads already: it faults the page in.
  *reinterpret_cast<volatile std::uint64_t*>(next_slots_ + next_faulted_) = 0;
  next_faulted_ += kPageSlots;
}

template <class Address>
void BasicConnections<Address>::drop_prepared() {
  if (next_slots_ == nullptr || retired_ != nullptr) return;
  retired_ = std::exchange(next_slots_, nullptr);
  retired_capacity_ = std::exchange(next_capacity_, 0);
  next_faulted_ = 0;
}

// A table less than a tenth full after a pass moves to one at most 40 % full,
// but at least a sixteenth of its size: the upserts that come while it
// migrates, each moving kMigrateStep slots on, end the migration (after a
// quarter of the new table's slots in upserts) before they can fill the new
// table to 80 %. A relay left empty after a flood is back to the smallest
// table after a few such steps, all within the pass's slices.
template <class Address>
bool BasicConnections<Address>::shrink() {
  if (capacity_ <= kMinCapacity || used_ * 10 >= capacity_) return false;
  const std::size_t capacity =
      std::max({kMinCapacity, capacity_ / 16, std::bit_ceil(used_ * 5 / 2 + 1)});
  if (capacity >= capacity_) return false;
  resize(capacity);
  return true;
}

template <class Address>
void BasicConnections<Address>::resize(std::size_t capacity) {
  old_slots_ = slots_;
  old_capacity_ = capacity_;
  old_shift_ = shift_;
  migrate_cursor_ = 0;
  capacity_ = capacity;
  const bool ready = next_slots_ != nullptr && next_capacity_ == capacity;
  slots_ = ready ? std::exchange(next_slots_, nullptr) : map_slots<Connection>(capacity_);
  mask_ = capacity_ - 1;
  shift_ = 64 - std::countr_zero(capacity_);
  release_from_ = capacity_;
  reset_given_back();
  if (ready) {
    // Its faulted pages hold memory: a pass gives them back if they stay empty.
    for (std::size_t slot = 0; slot < next_faulted_; slot += kPageSlots) written(slot);
    next_capacity_ = 0;
    next_faulted_ = 0;
  }
}

template <class Address>
void BasicConnections<Address>::reset_given_back() {
  const std::size_t pages = capacity_ / kPageSlots;
  given_back_.assign((pages + 63) / 64, ~std::uint64_t{0});
  if (pages % 64 != 0) given_back_.back() = (std::uint64_t{1} << (pages % 64)) - 1;
}

// The old run from the home of `ip` holds its entries in list order, and
// each goes into the first empty slot after its new home, behind the one
// before: they land in list order.
template <class Address>
void BasicConnections<Address>::migrate(Address ip) {
  const std::size_t old_mask = old_capacity_ - 1;
  for (std::size_t slot = old_home(ip); !is_empty(old_slots_[slot]); slot = (slot + 1) & old_mask) {
    Connection& entry = old_slots_[slot];
    if (entry.ip != ip || is_moved(entry)) continue;
    const std::size_t to = free_slot(ip);
    written(to);
    slots_[to] = entry;
    entry.time = kMoved;
  }
}

// The slot at the cursor is moved with the rest of its address, so none
// before the cursor holds anything but an empty slot or a moved mark. Once
// the old table is gone, a pass in progress looks at every slot of the new
// one: the entries it had not looked at may now stand anywhere.
template <class Address>
std::size_t BasicConnections<Address>::migrate_slots(std::size_t budget) {
  const std::size_t end = std::min(old_capacity_, migrate_cursor_ + budget);
  const std::size_t went = end - migrate_cursor_;
  for (; migrate_cursor_ < end; ++migrate_cursor_) {
    const Connection& entry = old_slots_[migrate_cursor_];
    if (!is_empty(entry) && !is_moved(entry)) migrate(entry.ip);
  }
  if (migrate_cursor_ == old_capacity_) {
    // Nothing reads it any more: it goes back a few pages a step.
    while (retired_ != nullptr) release_retired();
    retired_ = old_slots_;
    retired_capacity_ = old_capacity_;
    old_slots_ = nullptr;
    old_capacity_ = 0;
    slot_cursor_ = 0;
  }
  return went;
}

template <class Address>
const typename BasicConnections<Address>::Connection* BasicConnections<Address>::find(
    Address ip, std::uint16_t port) const {
  const Connection* found = find_in(slots_, mask_, home(ip), ip, port);
  if (found != nullptr || old_slots_ == nullptr) return found;
  return find_in(old_slots_, old_capacity_ - 1, old_home(ip), ip, port);
}

template <class Address>
const typename BasicConnections<Address>::Connection* BasicConnections<Address>::find_in(
    const Connection* slots, std::size_t mask, std::size_t start, Address ip,
    std::uint16_t port) const {
  const Connection* by_nat_port = nullptr;
  // A run that starts within a cache line often goes on into the next one:
  // fetch both at once.
  if ((start & kLineEnd) != 0) __builtin_prefetch(&slots[((start | kLineEnd) + 1) & mask]);
  for (std::size_t slot = start; !is_empty(slots[slot]); slot = (slot + 1) & mask) {
    const Connection& entry = slots[slot];
    if (entry.ip != ip || is_moved(entry)) continue;
    if (is_mark(entry)) return groups_[group_index(entry)].find(port);
    if (entry.port == port) return &entry;
    if (entry.nat_port == port && by_nat_port == nullptr) by_nat_port = &entry;
  }
  return by_nat_port;
}

template <class Address>
std::vector<typename BasicConnections<Address>::Connection> BasicConnections<Address>::list(
    Address ip) const {
  std::vector<Connection> entries;
  list(ip, entries);
  return entries;
}

template <class Address>
void BasicConnections<Address>::list(Address ip, std::vector<Connection>& entries) const {
  entries.clear();
  list_in(slots_, mask_, home(ip), ip, entries);
  if (!entries.empty() || old_slots_ == nullptr) return;
  list_in(old_slots_, old_capacity_ - 1, old_home(ip), ip, entries);
}

template <class Address>
void BasicConnections<Address>::list_in(const Connection* slots, std::size_t mask,
                                        std::size_t start, Address ip,
                                        std::vector<Connection>& entries) const {
  for (std::size_t slot = start; !is_empty(slots[slot]); slot = (slot + 1) & mask) {
    const Connection& entry = slots[slot];
    if (entry.ip != ip || is_moved(entry)) continue;
    if (is_mark(entry)) {
      groups_[group_index(entry)].list(entries);
      return;
    }
    entries.push_back(entry);
  }
}

template <class Address>
std::vector<Address> BasicConnections<Address>::addresses() const {
  std::vector<Address> ips;
  ips.reserve(used_ + (old_slots_ != nullptr ? old_capacity_ - migrate_cursor_ : 0));
  for (std::size_t slot = 0; slot < capacity_; ++slot) {
    if (!is_empty(slots_[slot])) ips.push_back(slots_[slot].ip);
  }
  for (std::size_t slot = 0; slot < old_capacity_; ++slot) {
    const Connection& entry = old_slots_[slot];
    if (!is_empty(entry) && !is_moved(entry)) ips.push_back(entry.ip);
  }
  // Sorted by their bytes, so that each address's copies sit together.
  const auto before = [](const Address& a, const Address& b) {
    return std::memcmp(&a, &b, sizeof a) < 0;
  };
  std::sort(ips.begin(), ips.end(), before);
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  return ips;
}

template <class Address>
void BasicConnections<Address>::start_expiry(Clock::time_point now) {
  expiring_ = true;
  ++pass_number_;
  release_from_ = capacity_;
  pass_now_ = now;
  slot_cursor_ = 0;
  group_cursor_ = 0;
  in_groups_ = false;
}

template <class Address>
bool BasicConnections<Address>::expire(std::size_t budget,
                                       absl::FunctionRef<void(Address)> cleared) {
  if (!expiring_) return true;
  if (old_slots_ != nullptr) {
    release_retired();
    budget -= migrate_slots(budget);
    if (old_slots_ != nullptr) return false;
  }
  if (!in_groups_) {
    if (!expire_slots(budget, cleared)) return false;
    in_groups_ = true;
  }
  if (!expire_groups(budget, cleared)) return false;
  // A table left below the mark will not grow soon.
  if (used_ * 100 <= capacity_ * kPrepareAt) drop_prepared();
  // The migration to a smaller table goes on in the next slices.
  if (shrink()) return false;
  if (retired_ != nullptr) {
    release_retired();
    return false;
  }
  finish_expiry();
  return true;
}

// The table, slot by slot. Between two slices other operations may insert
// (into empty slots: what they insert is fresh or already looked at) and
// erase (`erase_slot` then keeps the cursor's invariant), or make the table
// grow (the scan waits for the migration to end, then starts again). Looking at an entry twice does
// no harm: a fresh entry stays fresh, as time stamps only grow.
template <class Address>
bool BasicConnections<Address>::expire_slots(std::size_t& budget,
                                             absl::FunctionRef<void(Address)> cleared) {
  // Stale: stamped before `oldest`; neither an empty slot nor a group's mark
  // is. No stamp is before the epoch's next tick, nor after Stamp::kLast.
  const std::uint64_t oldest = rank(std::clamp(
      pass_now_ - kExpiryTimeout, kEmpty + Clock::duration(1), Stamp::kLast + Clock::duration(1)));
  while (slot_cursor_ < capacity_) {
    if (budget == 0) {
      give_back(slot_cursor_ / kPageSlots * kPageSlots);
      return false;
    }
    // The scan for the next stale entry, in locals, up to the page's end.
    const std::size_t page_end = (slot_cursor_ / kPageSlots + 1) * kPageSlots;
    const std::size_t end = std::min({capacity_, slot_cursor_ + budget, page_end});
    std::size_t slot = slot_cursor_;
    while (slot < end && rank(slots_[slot].time) >= oldest) ++slot;
    budget -= slot - slot_cursor_;
    slot_cursor_ = slot;
    if (slot == page_end) {
      leave_page(slot - kPageSlots);
    } else if (slot < end) {
      --budget;
      const Address ip = slots_[slot].ip;
      erase_slot(slot);  // the slot now holds an entry not yet looked at, if any
      --used_;
      --clients_;
      if (first_slot(ip) == capacity_) {
        --addresses_;
        cleared(ip);
      }
    }
  }
  give_back(capacity_);
  return true;
}

// A page the pass has left that holds no entry goes back to the system; it
// reads as zeros, empty slots, until something is stored in it again. No
// entry of a later page can shift back into it (a run that reaches into a
// page from the one before takes that page's last slot), and the pages go
// back before anything else can store into them: before `expire` returns.
// Pages next to each other go back together, up to kReleaseSlots at a time.
// A page still given back from before holds no memory: it starts no call of
// its own, but one already under way goes on over it.
template <class Address>
void BasicConnections<Address>::leave_page(std::size_t first) {
  constexpr std::size_t kReleaseSlots = 512 * kPageSlots;
  const bool vacant = std::all_of(slots_ + first, slots_ + first + kPageSlots,
                                  [](const Connection& slot) { return is_empty(slot); });
  if (!vacant) {
    give_back(first);
    return;
  }
  if (release_from_ == capacity_) {
    if (given_back(first / kPageSlots)) return;
    release_from_ = first;
  }
  if (first + kPageSlots - release_from_ == kReleaseSlots) give_back(first + kPageSlots);
}

// Gives back the vacant pages from release_from_ to `end`.
template <class Address>
void BasicConnections<Address>::give_back(std::size_t end) {
  if (release_from_ < end) {
    ::madvise(slots_ + release_from_, (end - release_from_) * sizeof(Connection), MADV_DONTNEED);
    for (std::size_t page = release_from_ / kPageSlots; page < end / kPageSlots; ++page) {
      given_back_[page / 64] |= std::uint64_t{1} << (page % 64);
    }
  }
  release_from_ = capacity_;
}

// The groups, one whole group at a time. A group formed while the pass is in
// the slots is looked at here like the others; one formed later holds only
// entries the pass has looked at and fresh ones.
template <class Address>
bool BasicConnections<Address>::expire_groups(std::size_t& budget,
                                              absl::FunctionRef<void(Address)> cleared) {
  for (; group_cursor_ < groups_.size(); ++group_cursor_) {
    if (budget == 0) return false;
    Group& group = groups_[group_cursor_];
    if (group.entries.empty()) continue;
    std::size_t dropped = 0;
    const bool done = group.expire(pass_number_, pass_now_, budget, dropped);
    clients_ -= dropped;
    if (!done) return false;
    if (!group.entries.empty()) continue;
    const Address ip = group.ip;
    erase_slot(first_slot(ip));
    --used_;
    --addresses_;
    free_group(static_cast<std::uint32_t>(group_cursor_));
    cleared(ip);
  }
  return true;
}

template <class Address>
void BasicConnections<Address>::finish_expiry() {
  expiring_ = false;
  if (free_groups_.size() == groups_.size()) {
    groups_ = {};
    free_groups_ = {};
  }
}

template <class Address>
typename BasicConnections<Address>::Upserted BasicConnections<Address>::Group::upsert(
    std::uint16_t port, std::uint16_t nat_port, Stamp time, Refused if_new) {
  if (const auto found = by_port.find(port); found != by_port.end()) {
    Connection& entry = entries[found->second];
    const std::uint16_t old_nat_port = entry.nat_port;
    if (old_nat_port != nat_port) set_nat_port(found->second, nat_port);
    entry.time = time;
    return {.created = false, .old_nat_port = old_nat_port};
  }
  if (if_new != Refused::no) return {.created = false, .old_nat_port = 0, .refused = if_new};
  append(Connection{.time = time, .ip = ip, .port = port, .nat_port = nat_port});
  return {.created = true, .old_nat_port = 0};
}

template <class Address>
void BasicConnections<Address>::Group::append(const Connection& entry) {
  const auto position = static_cast<std::uint32_t>(entries.size());
  entries.push_back(entry);
  nat_ports.push_back(entry.nat_port);
  by_port.emplace(entry.port, position);
  join(entry.nat_port, position);
}

template <class Address>
void BasicConnections<Address>::Group::set_nat_port(std::uint32_t position,
                                                    std::uint16_t nat_port) {
  const std::uint16_t old = nat_ports[position];
  entries[position].nat_port = nat_port;
  nat_ports[position] = nat_port;
  leave(old, position);
  join(nat_port, position);
}

template <class Address>
const typename BasicConnections<Address>::Connection* BasicConnections<Address>::Group::find(
    std::uint16_t port) const {
  if (const auto found = by_port.find(port); found != by_port.end()) {
    return &entries[found->second];
  }
  if (const auto found = by_nat_port.find(port); found != by_nat_port.end()) {
    return &entries[found->second.first];
  }
  return nullptr;
}

template <class Address>
void BasicConnections<Address>::Group::list(std::vector<Connection>& listed) const {
  listed.insert(listed.end(), entries.begin(), entries.begin() + write);
  listed.insert(listed.end(), entries.begin() + read, entries.end());
}

template <class Address>
std::uint32_t BasicConnections<Address>::Group::scan_block(std::uint16_t nat_port,
                                                           std::uint32_t from) const {
  const auto end =
      std::min(static_cast<std::uint32_t>(entries.size()), (from / kBlock + 1) * kBlock);
  // Eight ports at a time, in one comparison of two 128-bit vectors.
  using Lanes = std::uint16_t __attribute__((vector_size(16)));
  Lanes wanted;
  for (int lane = 0; lane < 8; ++lane) wanted[lane] = nat_port;
  const std::uint16_t* ports = nat_ports.data();
  const auto scan = [&](std::uint32_t position, std::uint32_t stop) {
    for (; position + 8 <= stop; position += 8) {
      Lanes lanes;
      std::memcpy(&lanes, ports + position, sizeof lanes);
      const auto equal = lanes == wanted;
      std::uint64_t halves[2];
      std::memcpy(halves, &equal, sizeof halves);
      if ((halves[0] | halves[1]) == 0) continue;
      return position + (halves[0] != 0
                             ? static_cast<std::uint32_t>(std::countr_zero(halves[0])) / 16
                             : 4 + static_cast<std::uint32_t>(std::countr_zero(halves[1])) / 16);
    }
    for (; position < stop; ++position) {
      if (ports[position] == nat_port) return position;
    }
    return kNone;
  };
  if (read <= write) return scan(from, end);  // no gap
  if (const std::uint32_t found = scan(from, std::min(end, write)); found != kNone) return found;
  return scan(std::max(from, read), end);
}

// A class of one is its `first`, of two `first` and `other`; a larger one
// keeps the set of blocks where its entries stand, `other` naming it.
template <class Address>
std::uint32_t BasicConnections<Address>::Group::next_in(const NatClass& nat_class,
                                                        std::uint16_t nat_port,
                                                        std::uint32_t from) const {
  if (nat_class.count <= 2) {
    if (nat_class.first >= from) return nat_class.first;
    return nat_class.count == 2 && nat_class.other >= from ? nat_class.other : kNone;
  }
  const BlockSet& set = block_sets[nat_class.other];
  std::uint32_t block = from / kBlock;
  if (block >= kBlocks) return kNone;
  if ((set[block / 64] >> (block % 64) & 1) != 0) {
    if (const std::uint32_t found = scan_block(nat_port, from); found != kNone) return found;
  }
  // The next block in the set holds one: every block in it does.
  for (++block; block < kBlocks; block = (block / 64 + 1) * 64) {
    const std::uint64_t word = set[block / 64] >> (block % 64);
    if (word != 0) {
      block += static_cast<std::uint32_t>(std::countr_zero(word));
      return scan_block(nat_port, block * kBlock);
    }
  }
  return kNone;
}

namespace {

void add_block(std::array<std::uint64_t, 8>& set, std::uint32_t block) {
  set[block / 64] |= std::uint64_t{1} << (block % 64);
}

}  // namespace

template <class Address>
void BasicConnections<Address>::Group::join(std::uint16_t nat_port, std::uint32_t position) {
  auto [found, fresh] =
      by_nat_port.try_emplace(nat_port, NatClass{.count = 1, .first = position, .other = 0});
  if (fresh) return;
  NatClass& nat_class = found->second;
  if (nat_class.count == 1) {
    nat_class.other = std::max(nat_class.first, position);
  } else if (nat_class.count == 2) {
    std::uint32_t index;
    if (free_block_sets.empty()) {
      index = static_cast<std::uint32_t>(block_sets.size());
      block_sets.emplace_back();
    } else {
      index = free_block_sets.back();
      free_block_sets.pop_back();
    }
    BlockSet& set = block_sets[index];
    set.fill(0);
    add_block(set, nat_class.first / kBlock);
    add_block(set, nat_class.other / kBlock);
    add_block(set, position / kBlock);
    nat_class.other = index;
  } else {
    add_block(block_sets[nat_class.other], position / kBlock);
  }
  ++nat_class.count;
  nat_class.first = std::min(nat_class.first, position);
}

template <class Address>
void BasicConnections<Address>::Group::clear_if_vacant(NatClass& nat_class, std::uint16_t nat_port,
                                                       std::uint32_t position) {
  const std::uint32_t block = position / kBlock;
  if (scan_block(nat_port, block * kBlock) != kNone) return;
  block_sets[nat_class.other][block / 64] &= ~(std::uint64_t{1} << (block % 64));
}

template <class Address>
void BasicConnections<Address>::Group::leave(std::uint16_t nat_port, std::uint32_t position) {
  const auto found = by_nat_port.find(nat_port);
  NatClass& nat_class = found->second;
  switch (nat_class.count) {
    case 1:
      by_nat_port.erase(found);
      return;
    case 2:
      nat_class.first = nat_class.first == position ? nat_class.other : nat_class.first;
      nat_class.count = 1;
      return;
    case 3: {
      clear_if_vacant(nat_class, nat_port, position);
      const std::uint32_t first = next_in(nat_class, nat_port, 0);
      const std::uint32_t second = next_in(nat_class, nat_port, first + 1);
      free_block_sets.push_back(nat_class.other);
      nat_class = NatClass{.count = 2, .first = first, .other = second};
      return;
    }
    default:
      clear_if_vacant(nat_class, nat_port, position);
      if (nat_class.first == position) nat_class.first = next_in(nat_class, nat_port, position);
      --nat_class.count;
  }
}

template <class Address>
void BasicConnections<Address>::Group::moved(std::uint16_t nat_port, std::uint32_t from,
                                             std::uint32_t position) {
  NatClass& nat_class = by_nat_port.find(nat_port)->second;
  if (nat_class.first == from) nat_class.first = position;
  if (nat_class.count == 2 && nat_class.other == from) nat_class.other = position;
  if (nat_class.count <= 2) return;
  add_block(block_sets[nat_class.other], position / kBlock);
  if (from / kBlock != position / kBlock) clear_if_vacant(nat_class, nat_port, from);
}

// Each position looked at is dropped (it joins the gap) or moved to the gap's
// front; the positions after the gap keep theirs, so an entry appended
// meanwhile is looked at too. At the end the gap is cut off the vectors.
template <class Address>
bool BasicConnections<Address>::Group::expire(std::uint64_t number, Clock::time_point now,
                                              std::size_t& budget, std::size_t& dropped) {
  if (pass != number && write == 0 && read == 0) pass = number;
  while (budget > 0) {
    if (read == entries.size()) {
      entries.resize(write);
      nat_ports.resize(write);
      if (entries.size() < entries.capacity() / 4) {
        entries.shrink_to_fit();
        nat_ports.shrink_to_fit();
      }
      write = read = 0;
      if (pass == number || entries.empty()) return true;
      pass = number;  // a later pass began meanwhile: it looks at them all again
      continue;
    }
    --budget;
    const std::uint32_t from = read++;
    const Connection entry = entries[from];
    if (stale(entry, now)) {
      by_port.erase(entry.port);
      leave(entry.nat_port, from);
      ++dropped;
      continue;
    }
    if (from == write) {
      ++write;
      continue;
    }
    const std::uint32_t position = write++;
    entries[position] = entry;
    nat_ports[position] = entry.nat_port;
    by_port[entry.port] = position;
    moved(entry.nat_port, from, position);
  }
  return false;
}

template class BasicConnections<Ipv4>;
template class BasicConnections<Ipv6>;

}  // namespace kestrum
