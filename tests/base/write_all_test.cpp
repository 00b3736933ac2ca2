// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace kestrum {
namespace {

TEST(WriteAll, WritesEverythingToAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string bytes(10000, 'x');
  EXPECT_TRUE(write_all(ends[1], bytes));
  ::close(ends[1]);
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
  ::close(ends[0]);
  EXPECT_EQ(got, bytes);
}

TEST(WriteAll, ClosedDescriptorCountsAsDone) {
  const int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(write_all(fd, "dropped"));
}

TEST(WriteAll, OtherErrorsAbandonTheRest) {
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(write_all(full, "no space"));
  ::close(full);
}

}  // namespace
}  // namespace kestrum
