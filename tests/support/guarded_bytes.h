// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A copy of some bytes that ends where an inaccessible page begins, so that
// any read past its end faults, even in code that the sanitizers do not
// instrument (glibc's libresolv, which parses DNS messages for the peer).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>

namespace kestrum::testing {

class GuardedBytes {
 public:
  explicit GuardedBytes(std::span<const std::byte> bytes) : size_(bytes.size()) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t data_pages = (size_ + page - 1) / page;
    mapped_ = (data_pages + 1) * page;
    void* base =
        ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    base_ = static_cast<std::byte*>(base);
    end_ = base_ + data_pages * page;
    if (::mprotect(end_, page, PROT_NONE) != 0) std::abort();
    if (size_ > 0) std::memcpy(end_ - size_, bytes.data(), size_);
  }
  ~GuardedBytes() { ::munmap(base_, mapped_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  // The bytes, the last of them just before the guard page.
  [[nodiscard]] std::span<const std::byte> view() const { return {end_ - size_, size_}; }

 private:
  std::byte* base_ = nullptr;
  std::byte* end_ = nullptr;  // the guard page
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kestrum::testing
