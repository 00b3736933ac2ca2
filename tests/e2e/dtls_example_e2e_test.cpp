// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The DTLS example through the real relay on loopback: a DTLS 1.2 handshake
// and one message each way over the punched path, carried by the sessions'
// datagram pass-through.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/process.h"

namespace kestrum::testing {
namespace {

using namespace std::chrono_literals;

TEST(DtlsExampleEndToEnd, HandshakesAndExchangesAMessageEachWayOverThePunchedPath) {
#ifndef KESTRUM_EXAMPLE_DTLS
  GTEST_SKIP() << "built without OpenSSL (libssl-dev): no DTLS example";
#else
  auto relay = start_relay();
  ASSERT_TRUE(relay.process.wait_for_stderr("Listening on port")) << relay.process.err();
  auto example = Child::start(KESTRUM_EXAMPLE_DTLS,
                              {"example-dtls", "127.0.0.1:" + std::to_string(relay.port)});
  const std::optional<int> status = example.wait(30s);
  ASSERT_TRUE(status) << example.out() << example.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << example.out() << example.err();
  const std::string out = example.out();
  for (const char* line : {"client: DTLSv1.2 handshake done", "server: DTLSv1.2 handshake done",
                           "server received: hello from the client\n",
                           "client received: hello from the server\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out << example.err();
  }
#endif
}

}  // namespace
}  // namespace kestrum::testing
