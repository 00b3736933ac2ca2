// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Descriptor 2 sent to a pipe that a second thread empties, as when standard
// error goes to a journal or a log collector: for benchmarks with log lines on.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace kestrum::bench {

// From construction to destruction.
class StderrToPipe {
 public:
  StderrToPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    (void)::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    read_end_ = ends[0];
    reader_ = std::thread([fd = read_end_] {
      char chunk[65536];
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
    });
    saved_ = ::dup(2);
    ::dup2(ends[1], 2);
    ::close(ends[1]);
  }
  ~StderrToPipe() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);  // closes the last write end: the reader sees the end
    ::close(saved_);
    reader_.join();
    ::close(read_end_);
  }
  StderrToPipe(const StderrToPipe&) = delete;
  StderrToPipe& operator=(const StderrToPipe&) = delete;

  [[nodiscard]] bool ok() const { return saved_ >= 0; }

 private:
  int read_end_ = -1;
  int saved_ = -1;
  std::thread reader_;
};

}  // namespace kestrum::bench
