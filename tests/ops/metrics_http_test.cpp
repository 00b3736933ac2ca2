// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/metrics_http.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrum {
namespace {

constexpr std::string_view kDate = "Thu, 17 Dec 2026 18:04:07 GMT";
constexpr std::string_view kBody = "kestrum_clients 0\n";

std::optional<std::string> reply(std::string_view received, bool ended = false) {
  return reply_to_request(received, ended, kDate, [] { return std::string(kBody); });
}

// Replies as CivetWeb, which served the metrics before, gave them to the same
// requests, whole, with the Date fixed.
TEST(MetricsHttp, RepliesByteForByteAsBefore) {
  constexpr std::string_view kOk =
      "HTTP/1.1 200 OK\r\n"
      "Cache-Control: no-cache, no-store, must-revalidate, private, max-age=0\r\n"
      "Expires: 0\r\n"
      "Pragma: no-cache\r\n"
      "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: 18\r\n"
      "Date: Thu, 17 Dec 2026 18:04:07 GMT\r\n"
      "Connection: close\r\n"
      "\r\n";
  const auto error = [](std::string_view status, std::string_view body) {
    return std::string(status) +
           "\r\nCache-Control: no-cache, no-store, must-revalidate, private, max-age=0\r\n"
           "Expires: 0\r\nPragma: no-cache\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Date: Thu, 17 Dec 2026 18:04:07 GMT\r\nConnection: close\r\n\r\n" +
           std::string(body);
  };
  const std::string not_found = error("HTTP/1.1 404 Not Found", "Error 404: Not Found\nNot Found");
  const std::string not_allowed =
      error("HTTP/1.1 405 Method Not Allowed",
            "Error 405: Method Not Allowed\nOnly GET and HEAD are served here.\n");
  const std::string malformed =
      error("HTTP/1.0 400 Bad Request", "Error 400: Bad Request\nMalformed message");
  const std::string bad = error("HTTP/1.0 400 Bad Request", "Error 400: Bad Request\nBad request");
  const std::string bad11 =
      error("HTTP/1.1 400 Bad Request", "Error 400: Bad Request\nBad request");
  const std::string ok = std::string(kOk) + std::string(kBody);
  std::string ok10 = ok;
  ok10.replace(0, 8, "HTTP/1.0");

  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ok},
      {"GET /metrics HTTP/1.0\r\n\r\n", ok10},
      {"HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::string(kOk)},
      // Prometheus's own request.
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9464\r\nUser-Agent: Prometheus/2.42.0\r\n"
       "Accept: text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\nAccept-Encoding: gzip\r\n"
       "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n",
       ok},
      // The path as it names a resource; keep-alive, headers and bodies of a
      // GET change nothing.
      {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", ok},
      {"GET /metrics? HTTP/1.1\r\n\r\n", ok},
      {"GET /%6detrics HTTP/1.1\r\n\r\n", ok},
      {"GET /%2fmetrics HTTP/1.1\r\n\r\n", ok},
      {"GET //metrics HTTP/1.1\r\n\r\n", ok},
      {"GET /./metrics HTTP/1.1\r\n\r\n", ok},
      {"GET /a/../metrics HTTP/1.1\r\n\r\n", ok},
      {"GET /metrics HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", ok},
      {"GET /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", ok},
      {"GET /metrics HTTP/1.1\r\nX: a\xe9z\r\n\r\n", ok},
      // Line ends, spaces and blank lines that are let pass.
      {"GET /metrics HTTP/1.1\nHost: x\n\n", ok},
      {"GET  /metrics HTTP/1.1\r\n\r\n", ok},
      {"\r\nGET /metrics HTTP/1.1\r\n\r\n", ok},
      {" GET /metrics HTTP/1.1\r\n\r\n", ok},
      // Other paths, any method.
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", not_found},
      {"HEAD / HTTP/1.1\r\n\r\n", not_found},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", not_found},
      {"GET /metrics/x HTTP/1.1\r\n\r\n", not_found},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", not_found},
      {"GET /metricsx HTTP/1.1\r\n\r\n", not_found},
      {"GET /metrics+ HTTP/1.1\r\n\r\n", not_found},
      {"GET /metrics#x HTTP/1.1\r\n\r\n", not_found},
      {"GET /metr%zzics HTTP/1.1\r\n\r\n", not_found},
      {"GET /../etc/passwd HTTP/1.1\r\n\r\n", not_found},
      // Other methods that HTTP knows.
      {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", not_allowed},
      {"PUT /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", not_allowed},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", not_allowed},
      {"OPTIONS /metrics HTTP/1.1\r\n\r\n", not_allowed},
      {"PATCH /metrics HTTP/1.1\r\n\r\n", not_allowed},
      {"CONNECT /metrics HTTP/1.1\r\n\r\n", not_allowed},
      {"PROPFIND /metrics HTTP/1.1\r\n\r\n", not_allowed},
      {"POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", not_allowed},
      // Bad requests.
      {"FOO /metrics HTTP/1.1\r\n\r\n", bad11},
      {"TRACE /metrics HTTP/1.1\r\n\r\n", bad11},
      {"get /metrics HTTP/1.1\r\n\r\n", bad11},
      {"GET /metrics HTTP/1.1\r\nXYZ\r\n\r\n", bad11},
      {"garbage\r\n\r\n", bad},
      {"\r\n\r\n", bad},
      {"GET /metrics\r\n\r\n", bad},
      {"GET metrics HTTP/1.1\r\n\r\n",
       error("HTTP/1.1 400 Bad Request", "Error 400: Bad Request\nInvalid URI")},
      {"GET /metrics HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       error("HTTP/1.1 411 Length Required", "Error 411: Length Required\nBad request")},
      {"GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       error("HTTP/1.1 411 Length Required", "Error 411: Length Required\nBad request")},
      {"GET /metrics HTTP/2.0\r\n\r\n",
       error("HTTP/2.0 505 HTTP Version not supported",
             "Error 505: HTTP Version not supported\nBad HTTP version: [2.0]")},
      {"GET /metrics HTTP/0.9\r\n\r\n",
       error("HTTP/0.9 505 HTTP Version not supported",
             "Error 505: HTTP Version not supported\nBad HTTP version: [0.9]")},
      // Control bytes anywhere in the head.
      {std::string("\0\x01\xff\r\n\r\n", 7), malformed},
      {"GET\t/metrics HTTP/1.1\r\n\r\n", malformed},
      {"GET /metrics HTTP/1.1\r\nX: a\x01z\r\n\r\n", malformed},
      {"GET /metrics HTTP/1.1\r\nX: a\tz\r\n\r\n", malformed},
      {"GET /metrics HTTP/1.1\r\nX: a\x7fz\r\n\r\n", malformed},
      // Targets for a proxy: closed without a word.
      {"OPTIONS * HTTP/1.1\r\n\r\n", ""},
      {"GET http://127.0.0.1/metrics HTTP/1.1\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply(c.request), c.reply) << c.request;
  }
}

// Where CivetWeb wrote a broken status line ("HTTP/HTTPX 400 Bad Request"),
// the reply is a plain 400.
TEST(MetricsHttp, AVersionThatIsNoneIsABadRequest) {
  for (const std::string_view request :
       {"GET /metrics HTTPX\r\n\r\n", "GET /metrics http/1.1\r\n\r\n",
        "GET /metrics HTTP/1.1 \r\n\r\n", "GET /metrics HTTP/1.x\r\n\r\n",
        "GET /metrics HTTP/1.1 extra\r\n\r\n", "GET /metrics HTTP/\r\n\r\n"}) {
    const std::optional<std::string> answer = reply(request);
    ASSERT_TRUE(answer) << request;
    EXPECT_TRUE(answer->starts_with("HTTP/1.0 400 Bad Request\r\n")) << request << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\nError 400: Bad Request\nBad request")) << *answer;
  }
}

// A head is awaited until it is whole, 4 KiB at most; a client that stops
// halfway (closes its side, or its time runs out) gets a 400, one that never
// sent a byte nothing.
TEST(MetricsHttp, AHeadIsTakenWholeOrNotAtAll) {
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::size_t n = 0; n < request.size(); ++n) {
    const std::string_view prefix = std::string_view(request).substr(0, n);
    EXPECT_EQ(reply(prefix), std::nullopt) << n;
    const std::optional<std::string> ended = reply(prefix, /*ended=*/true);
    ASSERT_TRUE(ended) << n;
    if (n == 0) {
      EXPECT_EQ(*ended, "");
    } else {
      EXPECT_TRUE(ended->starts_with("HTTP/1.0 400 Bad Request\r\n")) << n;
      EXPECT_TRUE(ended->ends_with("\nMalformed message")) << n;
    }
  }
  EXPECT_TRUE(reply(request)->starts_with("HTTP/1.1 200 OK\r\n"));

  const std::string start = "GET /metrics HTTP/1.1\r\nX: ";
  const auto head_of = [&](std::size_t size) {
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  EXPECT_TRUE(reply(head_of(kMaxRequestHead))->starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(reply(head_of(kMaxRequestHead + 1))->ends_with("\nMalformed message"));
  // Full without its end, it is judged at once, not at the deadline.
  const std::string full = start + std::string(kMaxRequestHead - start.size(), 'a');
  ASSERT_TRUE(reply(full));
  EXPECT_TRUE(reply(full)->ends_with("\nMalformed message"));
  EXPECT_EQ(reply(full.substr(0, full.size() - 1)), std::nullopt);
  // A bad byte is too.
  EXPECT_TRUE(reply(std::string("GET /\0", 6))->ends_with("\nMalformed message"));
}

// The figures are gathered for a 200 only.
TEST(MetricsHttp, TheExpositionIsWrittenOnlyForAScrape) {
  int calls = 0;
  const auto count = [&] {
    ++calls;
    return std::string(kBody);
  };
  for (const std::string_view request :
       {"GET / HTTP/1.1\r\n\r\n", "POST /metrics HTTP/1.1\r\n\r\n", "garbage\r\n\r\n"}) {
    (void)reply_to_request(request, false, kDate, count);
  }
  EXPECT_EQ(calls, 0);
  (void)reply_to_request("HEAD /metrics HTTP/1.1\r\n\r\n", false, kDate, count);
  (void)reply_to_request("GET /metrics HTTP/1.1\r\n\r\n", false, kDate, count);
  EXPECT_EQ(calls, 2);
}

// Random bytes, and random damage to a real request: whatever comes, the
// answer is nothing yet, a reply that ends the connection, or a silent close;
// and once the client is done there is always an answer.
TEST(MetricsHttp, AnyBytesGetAWellFormedReplyOrNone) {
  std::mt19937 random(28);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string alphabet = "GET /metricsHTTP1.0%2f?:\r\n\t\x01\x7f\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      input = request;
      for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
        input[random() % input.size()] = alphabet[random() % alphabet.size()];
      }
    } else {
      input.resize(random() % 64);
      for (char& c : input) c = alphabet[random() % alphabet.size()];
    }
    for (const bool ended : {false, true}) {
      const std::optional<std::string> answer = reply(input, ended);
      if (!answer) {
        EXPECT_FALSE(ended) << input;
        continue;
      }
      if (answer->empty()) continue;
      EXPECT_TRUE(answer->starts_with("HTTP/")) << input;
      EXPECT_NE(answer->find("\r\nConnection: close\r\n\r\n"), std::string::npos) << input;
    }
  }
}

TEST(MetricsHttp, DateInTheFormOfHttp) {
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(1797530647), "Thu, 17 Dec 2026 18:04:07 GMT");
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(MetricsHttp, OverACapTheReplySaysWhich) {
  const std::string address = over_cap_reply(true, kDate);
  EXPECT_TRUE(address.starts_with("HTTP/1.0 503 Service Unavailable\r\n")) << address;
  EXPECT_TRUE(address.ends_with(
      "\r\nConnection: close\r\n\r\nError 503: Service Unavailable\n"
      "Too many connections from this address\n"))
      << address;
  EXPECT_TRUE(over_cap_reply(false, kDate).ends_with("\nToo many connections\n"));
}

TEST(ConnectionCaps, EachAddressUnderItsCapAllUnderTheirs) {
  using Admission = ConnectionCaps::Admission;
  ConnectionCaps caps(5, 2);
  EXPECT_EQ(caps.take(1), Admission::taken);
  EXPECT_EQ(caps.take(1), Admission::taken);
  EXPECT_EQ(caps.take(1), Admission::address_full);
  EXPECT_EQ(caps.take(2), Admission::taken);
  caps.release(1);
  EXPECT_EQ(caps.take(1), Admission::taken);
  EXPECT_EQ(caps.take(3), Admission::taken);
  EXPECT_EQ(caps.take(4), Admission::taken);
  EXPECT_EQ(caps.open(), 5u);
  EXPECT_EQ(caps.take(5), Admission::server_full);
  // A full server refuses even an address that has room.
  EXPECT_EQ(caps.take(2), Admission::server_full);
  caps.release(4);
  EXPECT_EQ(caps.take(5), Admission::taken);
  // Releasing what was never taken changes nothing.
  caps.release(99);
  EXPECT_EQ(caps.open(), 5u);
  for (const std::uint32_t address : {1u, 1u, 2u, 3u, 5u}) caps.release(address);
  EXPECT_EQ(caps.open(), 0u);
  caps.release(1);
  EXPECT_EQ(caps.open(), 0u);
  EXPECT_EQ(caps.take(1), Admission::taken);
}

}  // namespace
}  // namespace kestrum
