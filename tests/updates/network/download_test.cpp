#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "extractor/updates/network/update_download.h"
#include "tests/support/test_support.h"
#include "tests/updates/loopback_http_server.h"

namespace hm {
namespace {

using test::CannedResponse;
using test::LoopbackHttpServer;

const std::string kInstallationId = "0123456789abcdef0123456789abcdef";

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

struct Download {
  test::RunResult run;
  std::filesystem::path out;
  std::chrono::milliseconds elapsed;
};

Download download(const std::string& url, std::vector<std::wstring> extra = {}) {
  static int counter = 0;
  static const auto dir = test::makeScratchDir("download");
  Download d;
  d.out = dir / ("body-" + std::to_string(counter++) + ".bin");
  std::vector<std::wstring> args{L"download", test::widen(url), d.out.wstring()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto start = std::chrono::steady_clock::now();
  d.run = test::runProgram(test::binDir() / "update-tool.exe", args);
  d.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return d;
}

std::string outcome(const Download& d) {
  if (d.run.exitCode == 0) return "success";
  return d.run.err;
}

CannedResponse redirectTo(const std::string& location, int status = 302) {
  CannedResponse r;
  r.status = status;
  r.headers = {{"Location", location}};
  return r;
}

TEST(UpdateDownload, SavesTheBodyAndSendsTheRequestHeaders) {
  LoopbackHttpServer server;
  std::string body = randomBytes(3 * 1024 * 1024 + 17, 3);
  server.respond("/files/app.tar.zst", CannedResponse{.body = body});
  Download d = download(server.url("/files/app.tar.zst?cache=tx1"), {L"--installation-id", test::widen(kInstallationId)});
  ASSERT_EQ(outcome(d), "success");
  EXPECT_EQ(test::readFileBytes(d.out), body);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/files/app.tar.zst?cache=tx1");
  EXPECT_EQ(requests[0].headers["x-hollowmere-installation-id"], kInstallationId);
  EXPECT_EQ(test::narrow(test::widen(requests[0].headers["connection"])), "close");
  EXPECT_EQ(requests[0].headers["accept-encoding"], "identity");
}

TEST(UpdateDownload, MapsStatusesToErrors) {
  LoopbackHttpServer server;
  struct Case {
    int status;
    const char* error;
  };
  const Case cases[] = {{404, "UpdateArtifactNotFound"}, {500, "UpdateHttpStatus"},
                        {304, "UpdateHttpStatus"},       {300, "UpdateHttpStatus"},
                        {201, "UpdateHttpStatus"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = "/status" + std::to_string(c.status);
    server.respond(path, CannedResponse{.status = c.status, .body = c.status == 304 ? "" : "x"});
    EXPECT_EQ(outcome(download(server.url(path))), std::string("error: ") + c.error + "\n");
  }
}

TEST(UpdateDownload, FollowsFiveRedirectsAndRefusesTheSixth) {
  LoopbackHttpServer server;
  // /a/1 -> /a/2 (relative, through "../") -> ... -> /a/6, each a different redirect status.
  const int statuses[] = {301, 302, 303, 307, 308, 302};
  for (int i = 1; i <= 6; ++i) {
    std::string next = i % 2 ? "../a/" + std::to_string(i + 1) : server.url("/a/" + std::to_string(i + 1));
    server.respond("/a/" + std::to_string(i), redirectTo(next, statuses[i - 1]));
  }
  server.respond("/a/7", CannedResponse{.body = "arrived"});
  server.respond("/b/1", redirectTo("/a/3"));  // five redirects from here: 3,4,5,6 -> 7

  Download five = download(server.url("/b/1"), {L"--installation-id", test::widen(kInstallationId)});
  ASSERT_EQ(outcome(five), "success");
  EXPECT_EQ(test::readFileBytes(five.out), "arrived");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (auto& request : requests) EXPECT_EQ(request.headers["x-hollowmere-installation-id"], kInstallationId);

  EXPECT_EQ(outcome(download(server.url("/a/1"))), "error: TooManyUpdateRedirects\n");
}

TEST(UpdateDownload, RefusesUnsafeRedirects) {
  LoopbackHttpServer server;
  LoopbackHttpServer other;
  other.respond("/x", CannedResponse{.body = "elsewhere"});
  server.respond("/no-location", CannedResponse{.status = 302});
  server.respond("/other-port", redirectTo(other.url("/x")));
  server.respond("/other-host", redirectTo("http://127.0.0.2:" + std::to_string(server.port()) + "/x"));
  server.respond("/to-insecure", redirectTo("http://example.com/x"));
  server.respond("/bad", redirectTo("/a\\b"));
  // A byte above 0x7F arrives widened by the HTTP client and must still be refused as a
  // byte, not turned into some lookalike ASCII character.
  server.respond("/latin", redirectTo("/caf\xe9"));
  // 0x9C widens to U+0153, whose low byte is 'S': cutting the wide text back to its low
  // bytes would turn it into a plain path that is followed.
  server.respond("/lookalike", redirectTo("/x\x9c"));
  EXPECT_EQ(outcome(download(server.url("/no-location"))), "error: UpdateRedirectLocationMissing\n");
  EXPECT_EQ(outcome(download(server.url("/other-port"))), "error: UnsafeUpdateRedirect\n");
  EXPECT_EQ(outcome(download(server.url("/other-host"))), "error: UnsafeUpdateRedirect\n");
  EXPECT_EQ(outcome(download(server.url("/to-insecure"))), "error: InsecureUpdateUrl\n");
  EXPECT_EQ(outcome(download(server.url("/bad"))), "error: InvalidUpdateRedirect\n");
  EXPECT_EQ(outcome(download(server.url("/latin"))), "error: InvalidUpdateRedirect\n");
  EXPECT_EQ(outcome(download(server.url("/lookalike"))), "error: InvalidUpdateRedirect\n");
  EXPECT_TRUE(other.requests().empty());
}

TEST(UpdateDownload, BoundsTheBodySize) {
  LoopbackHttpServer server;
  struct Case {
    const char* label;
    CannedResponse response;
    std::uint64_t maxBytes;
    const char* result;
  };
  const std::string body = randomBytes(200000, 4);
  const Case cases[] = {
      // The server stalls after its head: only a refusal before reading ends this quickly.
      {"length above the limit", {.body = body, .sendOnly = 0, .stallAfterSending = true}, 199999,
       "error: UpdateDownloadTooLarge\n"},
      {"length at the limit", {.body = body}, 200000, "success"},
      {"no length, at the limit", {.body = body, .sendContentLength = false}, 200000, "success"},
      {"no length, one byte more", {.body = body, .sendContentLength = false}, 199999,
       "error: UpdateDownloadTooLarge\n"},
      {"no length, small limit", {.body = body, .sendContentLength = false}, 1, "error: UpdateDownloadTooLarge\n"},
      {"empty with length", {.body = ""}, 1000, "error: EmptyUpdateDownload\n"},
      {"empty without length", {.body = "", .sendContentLength = false}, 1000, "error: EmptyUpdateDownload\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = "/size" + std::to_string(i++);
    server.respond(path, c.response);
    Download d = download(server.url(path), {L"--max-bytes", std::to_wstring(c.maxBytes), L"--timeout-ms", L"60000"});
    EXPECT_EQ(outcome(d), c.result);
    if (d.run.exitCode == 0) {
      EXPECT_EQ(test::readFileBytes(d.out), body);
    }
    EXPECT_LT(d.elapsed, std::chrono::seconds(30));
  }
}

TEST(UpdateDownload, RefusesATruncatedBody) {
  LoopbackHttpServer server;
  server.respond("/half", CannedResponse{.body = randomBytes(100000, 6), .sendOnly = 50000});
  std::string result = outcome(download(server.url("/half")));
  EXPECT_TRUE(result == "error: TruncatedUpdateDownload\n" || result == "error: ReadFailed\n") << result;
}

TEST(UpdateDownload, EndsAStalledTransferAtTheDeadline) {
  LoopbackHttpServer server;
  server.respond("/mid-body", CannedResponse{.body = randomBytes(100000, 7), .sendOnly = 1000, .stallAfterSending = true});
  server.respond("/no-answer", CannedResponse{.silent = true});
  for (const char* path : {"/mid-body", "/no-answer"}) {
    SCOPED_TRACE(path);
    Download d = download(server.url(path), {L"--timeout-ms", L"1500"});
    EXPECT_EQ(outcome(d), "error: UpdateDownloadTimeout\n");
    EXPECT_GE(d.elapsed, std::chrono::milliseconds(1400));
    // Bounded: the deadline plus process start-up, never the server's own patience.
    EXPECT_LT(d.elapsed, std::chrono::seconds(15));
    EXPECT_FALSE(std::filesystem::exists(d.out));
  }
}

TEST(UpdateDownload, ChecksItsArgumentsBeforeConnecting) {
  LoopbackHttpServer server;
  server.respond("/x", CannedResponse{.body = "x"});
  EXPECT_EQ(outcome(download(server.url("/x"), {L"--installation-id", L"0123456789ABCDEF0123456789ABCDEF"})),
            "error: InvalidInstallationId\n");
  EXPECT_EQ(outcome(download("http://example.com/x")), "error: InsecureUpdateUrl\n");
  EXPECT_EQ(outcome(download("https://user@example.com/x")), "error: InvalidUpdateUrl\n");
  EXPECT_TRUE(server.requests().empty());

  auto checked = test::runProgram(test::binDir() / "update-tool.exe", {L"check-url", L"http://LOCALHOST:8080/a?b=1"});
  EXPECT_EQ(checked.exitCode, 0u);
  EXPECT_EQ(checked.out, "http://127.0.0.1:8080/a?b=1\n");
  auto refused = test::runProgram(test::binDir() / "update-tool.exe", {L"check-url", L"http://127.evil.example/"});
  EXPECT_EQ(refused.exitCode, 1u);
  EXPECT_EQ(refused.err, "error: InsecureUpdateUrl\n");
}

TEST(UpdateDownload, StopsWhenTheCallerCancels) {
  LoopbackHttpServer server;
  server.respond("/slow", CannedResponse{.body = randomBytes(100000, 8), .sendOnly = 100, .stallAfterSending = true});
  CancellationToken caller;
  bool consumerRan = false;
  std::thread canceler([&caller] {
    Sleep(500);
    caller.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The caller is answered once the task has ended; a receive already blocked ends by the
  // deadline at the latest, so the wait is bounded by it.
  DownloadOptions options;
  options.timeoutMs = 4000;
  Status result = downloadWithDeadline(
      server.url("/slow"),
      [&consumerRan](ByteReader& body) {
        consumerRan = true;
        std::vector<std::byte> buffer(4096);
        for (;;) {
          auto got = body.read(buffer);
          if (!got) return Status(fail(got.error()));
          if (*got == 0) return Status();
        }
      },
      options, &caller);
  canceler.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::Canceled);
  EXPECT_TRUE(consumerRan);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace hm
