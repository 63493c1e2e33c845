// A broken or hostile gateway must end every call within its time limit with one failure
// document, correctly escaped, in bounded memory, and never leak the bearer token.
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>

#include "base/json_reader.h"
#include "harness.h"
#include "support/loopback.h"
#include "support/scripted_server.h"

namespace nimbrel::e2e {
namespace {

using support::holdOpen;
using support::rawReply;
using support::ScriptedServer;
using support::sendAll;

// A distinctive string, so finding it in output or in a recorded request can only mean that the
// token got there.
constexpr const char* kToken = "canary-bearer-7f3a91";
constexpr const char* kJSON = "Content-Type: application/json\r\n";

// Compresses at least `size` zero bytes by feeding the same 1 MiB block again and again, so the
// full input never sits in memory. The total is rounded up to whole blocks, and the window bits 15
// + 16 ask zlib for a gzip wrapper.
std::string gzipOfZeros(std::size_t size) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out;
  std::vector<char> buf(1 << 16);
  for (std::size_t done = 0; done < size; done += zeros.size()) {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    // Only the last block finishes the stream. For 300 MiB that is the round with `done` at 299
    // MiB, since 299 + 1 reaches 300.
    int flush = done + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means deflate may hold more, so it is called again until
    // it leaves some room.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

struct Row {
  const char* name;
  ScriptedServer::Handler handle;
  // Checks the failure message (the "error" member of the document).
  std::function<void(const std::string& message, const std::string& url)> check;
  // A row that waits out the time limit sets a short one, so that the table ends in seconds.
  std::vector<std::string> extraArgs = {};
};

// Given to the rows whose server goes silent, where nothing but the client's time limit can end
// the call.
const std::vector<std::string> kShortTimeLimit = {"--timeout", "2s"};

void expectTransport(const std::string& message, const std::string& url) {
  EXPECT_TRUE(message.starts_with("Post \"" + url + "\": ")) << message;
}

// Accepts "time" in any letter case, so the exact wording is left open. The cast to unsigned char
// is needed because tolower is undefined for negative values.
void expectTimeLimit(const std::string& message, const std::string& url) {
  expectTransport(message, url);
  std::string lower = message;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(lower.find("time") != std::string::npos) << message;
}

// Checks only that the URL and the word "limit" occur, because a plain and a compressed oversized
// body share this check.
void expectBodyLimit(const std::string& message, const std::string& url) {
  EXPECT_NE(message.find(url), std::string::npos) << message;
  EXPECT_NE(message.find("limit"), std::string::npos) << message;
}

// The expected text is a function of the URL because the port is known only once the row's server
// has started.
std::function<void(const std::string&, const std::string&)> expectExactly(
    std::function<std::string(const std::string& url)> text) {
  return
      [text](const std::string& message, const std::string& url) { EXPECT_EQ(message, text(url)); };
}

// Builds a table of faults, starts one server and one CLI run per row, all at the same time, and
// then checks the results in table order. To add a fault, add a row; the checks common to all rows
// are in the last loop.
TEST(HostileGateway, EveryFaultEndsInOneFailureDocument) {
  // Each round adds 18 bytes of colour codes, line ends, bell and backspace plus 100 letters, so
  // 84746 rounds give 10,000,028 bytes. The message must return them intact, though standard error
  // may hold no raw escape byte.
  const std::string ansi = [] {
    std::string s = "\x1b[31mERROR\x1b[0m\r\n\a\b";
    std::string out;
    while (out.size() < 10 * 1000 * 1000) out += s + std::string(100, 'x');
    return out;
  }();
  // A parser that recursed once per bracket could run out of stack here; the row expects an
  // ordinary failure that quotes the text.
  const std::string deep = std::string(100000, '[');
  const std::string bomb = gzipOfZeros(std::size_t{300} << 20);

  std::vector<Row> rows;
  rows.push_back({"accept then never answer",
                  [](int fd, const std::string&, const std::atomic<bool>& s) { holdOpen(fd, s); },
                  expectTimeLimit, kShortTimeLimit});
  rows.push_back({"headers then a stalled body",
                  [](int fd, const std::string&, const std::atomic<bool>& s) {
                    // Promises 100 bytes and sends 5, then keeps the connection open, so the
                    // client can tell neither success nor a closed stream.
                    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"res");
                    holdOpen(fd, s);
                  },
                  expectTimeLimit, kShortTimeLimit});
  rows.push_back({"body shorter than its length, then close",
                  [](int fd, const std::string&, const std::atomic<bool>&) {
                    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":");
                  },
                  expectTransport});
  rows.push_back({"never-ending chunked body",
                  [](int fd, const std::string&, const std::atomic<bool>& s) {
                    sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                    // One chunk is 1 MiB, so its size line reads "100000" in hex. No zero-length
                    // chunk follows, so the body never ends properly; the count of 2000 and the
                    // stop flag only keep the server from running on.
                    std::string chunk = std::string(1 << 20, ' ');
                    char size[32];
                    snprintf(size, sizeof size, "%zx\r\n", chunk.size());
                    std::string framed = size + chunk + "\r\n";
                    for (int i = 0; i < 2000 && !s; ++i) sendAll(fd, framed);
                  },
                  expectBodyLimit});
  rows.push_back({"gzip bomb",
                  [&bomb](int fd, const std::string&, const std::atomic<bool>&) {
                    // The compressed body is tiny next to the 300 MiB it expands to, so the limit
                    // has to count decompressed bytes to catch it.
                    sendAll(fd, rawReply(200, bomb,
                                         "Content-Type: application/json\r\n"
                                         "Content-Encoding: gzip\r\n"));
                  },
                  expectBodyLimit});
  rows.push_back({"captive portal page",
                  [](int fd, const std::string&, const std::atomic<bool>&) {
                    // The parsed message must hold the angle brackets and the ampersand exactly as
                    // sent.
                    sendAll(fd, rawReply(200, "<html><body>Sign in & pay</body></html>",
                                         "Content-Type: text/html\r\n"));
                  },
                  expectExactly([](const std::string& url) {
                    return "non-JSON response from " + url +
                           ": 200 <html><body>Sign in & pay</body></html>";
                  })});
  rows.push_back({"10 MB error text with control characters",
                  [&ansi](int fd, const std::string&, const std::atomic<bool>&) {
                    sendAll(fd, rawReply(500, ansi, "Content-Type: text/plain\r\n"));
                  },
                  expectExactly([&ansi](const std::string& url) {
                    return "non-JSON response from " + url + ": 500 " + ansi;
                  })});
  rows.push_back({"deep nesting",
                  [&deep](int fd, const std::string&, const std::atomic<bool>&) {
                    sendAll(fd, rawReply(200, deep, kJSON));
                  },
                  expectExactly([&deep](const std::string& url) {
                    return "non-JSON response from " + url + ": 200 " + deep;
                  })});
  rows.push_back({"event stream",
                  [](int fd, const std::string&, const std::atomic<bool>&) {
                    sendAll(fd, rawReply(200, "event: message\ndata: {\"result\":{}}\n\n",
                                         "Content-Type: text/event-stream\r\n"));
                  },
                  expectExactly([](const std::string& url) {
                    return "non-JSON response from " + url +
                           ": 200 event: message\ndata: {\"result\":{}}\n\n";
                  })});
  rows.push_back({"redirect loop",
                  [](int fd, const std::string& req, const std::atomic<bool>&) {
                    (void)req;
                    // Every request gets the same redirect whatever its path, so only the client's
                    // own redirect limit ends the loop.
                    sendAll(fd, rawReply(307, "", "Location: /rpc\r\n"));
                  },
                  [](const std::string& message, const std::string& url) {
                    expectTransport(message, url);
                    EXPECT_NE(message.find("redirect"), std::string::npos) << message;
                  }});
  rows.push_back({"401",
                  [](int fd, const std::string&, const std::atomic<bool>&) {
                    // The body is valid JSON, so the expected message names the HTTP status
                    // instead of calling the response non-JSON.
                    sendAll(fd, rawReply(401, "{\"error\":\"unauthorized\"}", kJSON));
                  },
                  expectExactly([](const std::string& url) {
                    return "HTTP 401 from " + url + ": {\"error\":\"unauthorized\"}";
                  })});

  TempDir home;
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  // Declared after `home` and `servers` so that it is destroyed first. A future from std::async
  // waits for its run when destroyed, so even if an ASSERT leaves the test early, no run loses its
  // server or home directory.
  std::vector<std::future<RunResult>> runs;
  for (auto& row : rows) {
    servers.push_back(std::make_unique<ScriptedServer>(row.handle));
    std::string url = servers.back()->url();
    std::vector<std::string> args = {"tool",          "echo", "--input",        "{}",
                                     "--jsonrpc-url", url,    "--bearer-token", kToken};
    args.insert(args.end(), row.extraArgs.begin(), row.extraArgs.end());
    // `args` belongs to this loop round and is copied; `home` outlives the futures and can be
    // taken by reference. Separate threads let the slow rows overlap.
    runs.push_back(std::async(std::launch::async, [args, &home] {
      return runCLI(
          {.args = args, .env = cleanEnv(home.path()), .deadline = std::chrono::seconds(90)});
    }));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    RunResult r = runs[i].get();
    // The 90 second deadline is only a backstop: the CLI has to end by itself, not be killed by
    // the harness.
    EXPECT_FALSE(r.timedOut);
    // This also rules out a crash, which would show as 128 plus the signal number.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);  // control bytes only as escapes
    // The figure is in kilobytes, so the bound is 1 GiB.
    EXPECT_LT(r.maxRSSKB, 1024 * 1024) << "peak memory";
    auto doc = base::parseJSON(r.err);
    ASSERT_TRUE(doc.has_value()) << r.err.substr(0, 300);
    // Pins the end of the output, so nothing may follow the document.
    ASSERT_TRUE(r.err.ends_with("\n  \"success\": false\n}\n"));
    const std::string* message = doc->findString("error");
    ASSERT_NE(message, nullptr);
    rows[i].check(*message, servers[i]->url());
  }
}

// Another port is another origin, so the client must follow the redirect but leave the bearer
// token behind.
TEST(HostileGateway, RedirectToAnotherPortDropsTheToken) {
  ScriptedServer target([](int fd, const std::string&, const std::atomic<bool>&) {
    sendAll(fd,
            rawReply(200, R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"ok":true}}})",
                     kJSON));
  });
  // The target has to start first, since its port is part of the redirect that the origin server
  // sends.
  std::string location = target.url("/moved");
  ScriptedServer origin([location](int fd, const std::string&, const std::atomic<bool>&) {
    sendAll(fd, rawReply(307, "", "Location: " + location + "\r\n"));
  });
  TempDir home;
  auto r = runCLI({.args = {"tool", "echo", "--input", "{\"n\":1.50}", "--jsonrpc-url",
                            origin.url(), "--bearer-token", kToken},
                   .env = cleanEnv(home.path())});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(origin.requests().size(), 1u);
  ASSERT_EQ(target.requests().size(), 1u);
  // Proves the token was sent at first; without this, its absence at the target would prove
  // nothing.
  EXPECT_NE(origin.requests()[0].find(std::string("Bearer ") + kToken), std::string::npos);
  EXPECT_EQ(target.requests()[0].find("Authorization"), std::string::npos);
  EXPECT_EQ(target.requests()[0].find(kToken), std::string::npos);
  // A 307 keeps the method, so the request must arrive as a POST again.
  EXPECT_TRUE(target.requests()[0].starts_with("POST /moved "));
}

}  // namespace
}  // namespace nimbrel::e2e
