/*
 * Serves canned HTTP answers over real sockets. The constructor opens the listener and starts one
 * thread running serve(), which passes each accepted connection to a worker running handle().
 * Workers and test code share the response table and the request log under mutex_, while stop_ and
 * endOfLife_ bound the waiting loops. The destructor joins the serving thread, which joins its
 * workers first, so no thread outlives the object.
 */
#include "tests/updates/loopback_http_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

namespace hm::test {
namespace {

struct WinsockSession {
  WinsockSession() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  }
};

// A function-local static is initialised once even when threads race, so Winsock starts on first
// use and stays up for later servers. If the constructor throws, the next call tries again.
void ensureWinsock() { static WinsockSession session; }

// Waits, silent, until the client hangs up, the server stops or its lifetime ends.
void holdOpen(SOCKET s, const std::atomic<bool>& stop, std::chrono::steady_clock::time_point endOfLife) {
  while (!stop && std::chrono::steady_clock::now() < endOfLife) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    // Waiting in slices of 20 ms lets the loop notice stop_ soon after it is set; one long
    // blocking wait would hold up the destructor.
    timeval wait{0, 20000};
    if (select(0, &readable, nullptr, nullptr, &wait) > 0) {
      char byte;
      // Zero means the client closed and a negative value an error. Bytes that do arrive are
      // dropped and the wait goes on.
      if (recv(s, &byte, 1, 0) <= 0) return;
    }
  }
}

// send may accept only part of the data, so the loop advances by what was taken. The 65536 cap
// keeps the length within an int: 150000 bytes go out as 65536, 65536 and 18928 if each call takes
// all it is offered.
bool sendAll(SOCKET s, const char* data, std::size_t size) {
  while (size > 0) {
    int n = send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 16)), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "Status";
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::chrono::seconds lifetime)
    : endOfLife_(std::chrono::steady_clock::now() + lifetime) {
  ensureWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // any free port
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(s, 16) != 0) {
    // A constructor that throws gets no destructor call, so the socket has to be closed here.
    closesocket(s);
    throw std::runtime_error("bind/listen failed");
  }
  int size = sizeof(address);
  // Port 0 let the system choose, so the real number has to be read back, and converted from
  // network byte order, before url() can use it.
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  listener_ = static_cast<std::uintptr_t>(s);
  // Started last because serve() reads listener_. The socket is already listening, so a client can
  // connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  // Joining comes before closing, since the serving thread still uses the listener until it
  // returns.
  if (thread_.joinable()) thread_.join();
  closesocket(static_cast<SOCKET>(listener_));
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The key is the path without a query, because handle() cuts the target at '?'. A second call for
// the same path replaces the answer for later requests.
void LoopbackHttpServer::respond(const std::string& path, CannedResponse response) {
  std::lock_guard lock(mutex_);
  responses_[path] = std::move(response);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::serve() {
  SOCKET listener = static_cast<SOCKET>(listener_);
  while (!stop_ && std::chrono::steady_clock::now() < endOfLife_) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval wait{0, 100000};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    // One thread per connection, so a stalled answer never holds up the next request.
    workers_.emplace_back([this, client] {
      handle(static_cast<std::uintptr_t>(client));
      // Closing here rather than in handle() covers each of its early returns.
      closesocket(client);
    });
  }
  // Destroying a joinable std::thread ends the process, so all workers are joined before serve()
  // returns.
  for (std::thread& worker : workers_) worker.join();
}

void LoopbackHttpServer::handle(std::uintptr_t clientValue) {
  SOCKET client = static_cast<SOCKET>(clientValue);
  // Milliseconds for each receive. A client that connects and sends nothing is dropped after five
  // seconds instead of blocking the join at shutdown.
  DWORD timeout = 5000;
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = recv(client, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  std::size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  std::size_t firstSpace = requestLine.find(' ');
  std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
  // "/a?x=1" and the path looked up below is "/a".
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are lowered because HTTP header names ignore case. If a header is repeated, the last
      // value wins.
      request.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  std::string path = request.target.substr(0, request.target.find('?'));
  CannedResponse response;
  bool known = false;
  {
    // The request is logged before any answer goes out, so a client that has its reply will find
    // it in requests(). The response is copied so that sending happens without the lock.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto found = responses_.find(path);
    if (found != responses_.end()) {
      response = found->second;
      known = true;
    }
  }
  if (!known) {
    response.status = 404;
    response.body = "not found";
  }
  if (response.silent) {
    holdOpen(client, stop_, endOfLife_);
    return;
  }
  std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonOf(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
  if (response.declaredLength) {
    reply += "Content-Length: " + std::to_string(*response.declaredLength) + "\r\n";
  } else if (response.sendContentLength) {
    reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  reply += "Connection: close\r\n\r\n";
  // Only the bytes sent are cut, not the announced length: a body of 10 with sendOnly 4 still
  // declares 10, which the client sees as a truncated download. A sendOnly above the body size
  // sends the whole body.
  std::size_t bodyBytes = std::min(response.body.size(), response.sendOnly.value_or(response.body.size()));
  if (!sendAll(client, reply.data(), reply.size())) return;
  if (!sendAll(client, response.body.data(), bodyBytes)) return;
  if (response.stallAfterSending) {
    holdOpen(client, stop_, endOfLife_);
    return;
  }
  // Closes only the sending side, which tells the client that the answer is complete while its
  // remaining bytes can still be received.
  shutdown(client, SD_SEND);
  // Let the client read everything before the socket closes.
  while (recv(client, buffer, sizeof(buffer), 0) > 0) {
  }
}

}  // namespace hm::test
