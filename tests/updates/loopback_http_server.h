#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for download tests. It answers each connection
// from a table of canned responses keyed by request path, records what it was asked,
// answers each connection on a thread of its own, and stops by itself: when destroyed, or at the latest
// after its lifetime, so a test that goes wrong cannot leave it running.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hm::test {

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendContentLength = true;           // "Content-Length: <body size>"
  std::optional<std::uint64_t> declaredLength;  // a content-length other than the body's
  std::optional<std::size_t> sendOnly;     // send only this many body bytes
  bool stallAfterSending = false;          // then keep the connection open, silent
  bool silent = false;                     // answer nothing at all, keep the connection
};

struct RecordedRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::chrono::seconds lifetime = std::chrono::seconds(90));
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  void respond(const std::string& path, CannedResponse response);
  std::vector<RecordedRequest> requests();

 private:
  void serve();
  void handle(std::uintptr_t client);

  std::uintptr_t listener_;
  std::uint16_t port_ = 0;
  std::chrono::steady_clock::time_point endOfLife_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, CannedResponse> responses_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;  // used by the serving thread only
  std::thread thread_;
};

}  // namespace hm::test
