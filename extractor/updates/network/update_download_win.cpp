#include "extractor/updates/network/update_download.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "extractor/foundation/native_files.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/updates/network/download_to_file.h"
#include "extractor/updates/network/update_url.h"
#include "extractor/updates/network/winhttp_handle_win.h"

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace hm {
namespace {

// A blocked network call may end this long after the deadline; by then the timer has
// already decided the outcome and closed the connection.
constexpr DWORD kNetworkGraceMs = 200;

Error errorFromWinHttp(DWORD code) noexcept {
  switch (code) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return Error::OutOfMemory;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
    case ERROR_INVALID_HANDLE:
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
      return Error::Canceled;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Error::ConnectionRefused;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Error::UnknownHostName;
    case ERROR_WINHTTP_TIMEOUT:
      return Error::ConnectionTimedOut;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return Error::ConnectionResetByPeer;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return Error::TlsCertificateInvalid;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return Error::TlsFailure;
    default:
      return Error::HttpProtocolError;
  }
}

DWORD millisecondsUntil(DownloadClock::time_point deadline) noexcept {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - DownloadClock::now()).count();
  if (left < 0) left = 0;
  if (left > 0x7FFFFFFF - static_cast<long long>(kNetworkGraceMs)) left = 0x7FFFFFFF - kNetworkGraceMs;
  // Never 0: WinHTTP reads 0 as "no time limit".
  return static_cast<DWORD>(left) + kNetworkGraceMs;
}

// The session, connection and request of one download. Closing from another thread is
// how a cancellation reaches a blocked call; the download thread takes a handle under the
// lock and finds a null one once closed.
class HttpHandles {
 public:
  ~HttpHandles() { closeAll(); }

  void setSession(HINTERNET h) { std::lock_guard lock(mutex_); session_.reset(h); }
  void setConnection(HINTERNET h) { std::lock_guard lock(mutex_); connection_.reset(h); }
  void setRequest(HINTERNET h) { std::lock_guard lock(mutex_); request_.reset(h); }
  HINTERNET session() { std::lock_guard lock(mutex_); return session_.get(); }
  HINTERNET request() { std::lock_guard lock(mutex_); return request_.get(); }

  void closeRequest() {
    std::lock_guard lock(mutex_);
    request_.reset();
    connection_.reset();
  }
  void closeAll() {
    std::lock_guard lock(mutex_);
    request_.reset();
    connection_.reset();
    session_.reset();
  }

 private:
  std::mutex mutex_;
  WinHttpHandle session_;
  WinHttpHandle connection_;
  WinHttpHandle request_;
};

void setTimeLimits(HINTERNET request, DownloadClock::time_point deadline) {
  int ms = static_cast<int>(millisecondsUntil(deadline));
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
  DWORD value = static_cast<DWORD>(ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof(value));
}

// The body of the current response, read with the time left for every read.
class HttpBodyReader final : public ByteReader {
 public:
  HttpBodyReader(HttpHandles& handles, DownloadClock::time_point deadline, CancellationToken& cancel)
      : handles_(handles), deadline_(deadline), cancel_(cancel) {}

  Result<std::size_t> read(std::span<std::byte> destination) override {
    HM_TRY(cancel_.check());
    HINTERNET request = handles_.request();
    if (!request) return fail(Error::Canceled);
    DWORD ms = millisecondsUntil(deadline_);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof(ms));
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(destination.size(), 1u << 20));
    DWORD got = 0;
    if (!WinHttpReadData(request, destination.data(), want, &got)) {
      if (cancel_.canceled()) return fail(Error::Canceled);
      return fail(errorFromWinHttp(GetLastError()));
    }
    return static_cast<std::size_t>(got);
  }

 private:
  HttpHandles& handles_;
  DownloadClock::time_point deadline_;
  CancellationToken& cancel_;
};

Result<std::optional<std::wstring>> queryHeader(HINTERNET request, DWORD info) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  DWORD code = GetLastError();
  if (code == ERROR_WINHTTP_HEADER_NOT_FOUND) return std::optional<std::wstring>{};
  if (code != ERROR_INSUFFICIENT_BUFFER) return fail(errorFromWinHttp(code));
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return fail(errorFromWinHttp(GetLastError()));
  }
  value.resize(size / sizeof(wchar_t));
  return std::optional<std::wstring>(std::move(value));
}

// WinHTTP widened the header's bytes with the ANSI code page; narrowing with the same code
// page, refusing any best-fit substitute, gives back the bytes the server sent, so the
// byte rules judge what was actually received. ASCII is kept as it is.
Result<std::string> headerBytes(const std::wstring& value) {
  bool ascii = std::all_of(value.begin(), value.end(), [](wchar_t c) { return c < 0x80; });
  if (ascii) return std::string(value.begin(), value.end());
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, value.data(), static_cast<int>(value.size()),
                              nullptr, 0, nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return fail(Error::InvalidUpdateRedirect);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, value.data(), static_cast<int>(value.size()),
                      out.data(), n, nullptr, &usedDefault);
  if (usedDefault) return fail(Error::InvalidUpdateRedirect);
  return out;
}

Result<std::optional<std::uint64_t>> contentLength(HINTERNET request) {
  HM_TRY_ASSIGN(auto header, queryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH));
  if (!header) return std::optional<std::uint64_t>{};
  const std::wstring& text = *header;
  if (text.empty()) return fail(Error::HttpProtocolError);
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return fail(Error::HttpProtocolError);
    if (value > (UINT64_MAX - 9) / 10) return fail(Error::HttpProtocolError);
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return std::optional<std::uint64_t>(value);
}

Status addHeader(HINTERNET request, const std::wstring& line) {
  if (!WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(line.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return fail(errorFromWinHttp(GetLastError()));
  }
  return {};
}

Status receiveBody(HttpHandles& handles, HINTERNET request, const DownloadConsumer& consumer,
                   const DownloadOptions& options, DownloadClock::time_point deadline,
                   CancellationToken& cancel) {
  HM_TRY_ASSIGN(auto length, contentLength(request));
  if (length && *length > options.maxBytes) return fail(Error::UpdateDownloadTooLarge);

  HttpBodyReader body(handles, deadline, cancel);
  auto limited = std::make_unique<LimitedBodyReader>(body, options.maxBytes);
  Status consumed = consumer(*limited);
  if (!consumed) return fail(limited->error().value_or(consumed.error()));
  Status drained = limited->drain();
  if (!drained) return fail(limited->error().value_or(drained.error()));
  if (limited->count() == 0) return fail(Error::EmptyUpdateDownload);
  if (length && limited->count() != *length) return fail(Error::TruncatedUpdateDownload);
  return {};
}

// A WinHTTP call failed: `Canceled` when the cancellation closed its handle under it,
// else WinHTTP's own error.
Error failedCall(const CancellationToken& cancel) noexcept {
  return cancel.canceled() ? Error::Canceled : errorFromWinHttp(GetLastError());
}

// The session of the whole download, limited to TLS 1.2 and 1.3.
Status openSession(HttpHandles& handles) {
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return fail(errorFromWinHttp(GetLastError()));
  handles.setSession(session);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    // Systems without TLS 1.3 in WinHTTP refuse the combined flags.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      return fail(Error::TlsFailure);
    }
  }
  return {};
}

// A connection and a GET request for `url`, both kept in `handles`.
Result<HINTERNET> openRequest(HttpHandles& handles, const ParsedUpdateUrl& url, CancellationToken& cancel) {
  auto host = toWide(url.connectHost());
  auto target = toWide(url.requestTarget());
  if (!host || !target) return fail(Error::InvalidUpdateUrl);

  HINTERNET liveSession = handles.session();
  if (!liveSession) return fail(Error::Canceled);
  HINTERNET connection = WinHttpConnect(liveSession, host->c_str(), url.effectivePort(), 0);
  if (!connection) return fail(failedCall(cancel));
  handles.setConnection(connection);
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", target->c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, url.isHttps() ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return fail(failedCall(cancel));
  handles.setRequest(request);

  // Redirects must stay ours: a client that followed them itself would skip every
  // redirect rule and carry the installation id to any host, so a refusal ends here.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features))) {
    return fail(failedCall(cancel));
  }
  return request;
}

// Sends the request with its headers and the time left, and reads the response head.
Status sendRequest(HINTERNET request, const RedirectState& state, const DownloadOptions& options,
                   DownloadClock::time_point deadline, CancellationToken& cancel) {
  setTimeLimits(request, deadline);
  HM_TRY(addHeader(request, L"Connection: close"));
  HM_TRY(addHeader(request, L"Accept-Encoding: identity"));
  if (state.installationIdAllowed) {
    auto id = toWide(*options.installationId);
    if (!id) return fail(Error::InvalidInstallationId);
    HM_TRY(addHeader(request, L"X-Hollowmere-Installation-Id: " + *id));
  }
  HM_TRY(cancel.check());
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    return fail(failedCall(cancel));
  }
  return {};
}

Result<DWORD> responseStatus(HINTERNET request, const CancellationToken& cancel) {
  DWORD status = 0;
  DWORD statusSize = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
    return fail(failedCall(cancel));
  }
  return status;
}

bool isRedirectStatus(DWORD status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Moves `state` to the target of a redirect response, as the address rules allow.
Status followRedirect(HINTERNET request, RedirectState& state) {
  std::optional<std::string> location;
  HM_TRY_ASSIGN(auto header, queryHeader(request, WINHTTP_QUERY_LOCATION));
  if (header) {
    HM_TRY_ASSIGN(auto bytes, headerBytes(*header));
    location = std::move(bytes);
  }
  return followUpdateRedirect(state, location);
}

// The request loop of one download: every address is requested in turn, each redirect
// followed under the address rules, until a final status ends it.
Status exchange(HttpHandles& handles, const ParsedUpdateUrl& first, const DownloadConsumer& consumer,
                const DownloadOptions& options, DownloadClock::time_point deadline,
                CancellationToken& cancel) {
  HM_TRY(openSession(handles));
  cancel.setCancelHook([&handles] { handles.closeAll(); });
  HM_TRY(cancel.check());

  RedirectState state;
  state.current = first;
  state.installationIdAllowed = options.installationId.has_value();
  for (;;) {
    // Every address is checked again before it is requested, the first one included.
    HM_TRY(validateUpdateUrl(state.current.text()));
    HM_TRY_ASSIGN(HINTERNET request, openRequest(handles, state.current, cancel));
    HM_TRY(sendRequest(request, state, options, deadline, cancel));
    HM_TRY_ASSIGN(DWORD status, responseStatus(request, cancel));

    if (isRedirectStatus(status)) {
      HM_TRY(followRedirect(request, state));
      handles.closeRequest();
      HM_TRY(cancel.check());
      continue;
    }
    if (status == 200) return receiveBody(handles, request, consumer, options, deadline, cancel);
    if (status == 404) return fail(Error::UpdateArtifactNotFound);
    return fail(Error::UpdateHttpStatus);
  }
}

}  // namespace

Result<std::size_t> LimitedBodyReader::limitDownloadSize() {
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  std::size_t fresh = 0;
  while (end_ < buffer_.size()) {
    auto got = body_.read(std::as_writable_bytes(std::span(buffer_.data() + end_, buffer_.size() - end_)));
    if (!got) {
      error_ = Error::ReadFailed;
      return fail(Error::ReadFailed);
    }
    if (*got == 0) break;
    if (*got > maxBytes_ || count_ + fresh > maxBytes_ - *got) {
      error_ = Error::UpdateDownloadTooLarge;
      return fail(Error::ReadFailed);
    }
    fresh += *got;
    end_ += *got;
  }
  count_ += fresh;
  return fresh;
}

Result<std::size_t> LimitedBodyReader::read(std::span<std::byte> destination) {
  if (error_) return fail(Error::ReadFailed);
  if (destination.empty()) return std::size_t{0};
  if (start_ == end_) {
    HM_TRY_ASSIGN(auto filled, limitDownloadSize());
    if (filled == 0) return std::size_t{0};
  }
  std::size_t n = std::min(destination.size(), end_ - start_);
  std::memcpy(destination.data(), buffer_.data() + start_, n);
  start_ += n;
  return n;
}

Status LimitedBodyReader::drain() {
  start_ = end_ = 0;
  for (;;) {
    if (error_) return fail(Error::ReadFailed);
    HM_TRY_ASSIGN(auto filled, limitDownloadSize());
    if (filled == 0) return {};
    start_ = end_ = 0;
  }
}

DownloadResult runUpdateDownload(std::string_view url, const DownloadConsumer& consumer,
                                 const DownloadOptions& options, DownloadClock::time_point deadline,
                                 CancellationToken& cancel) {
  Status outcome;
  try {
    auto handles = std::make_unique<HttpHandles>();
    if (auto checked = cancel.check(); !checked) {
      outcome = checked;
    } else if (auto first = validateUpdateUrl(url); !first) {
      outcome = fail(first.error());
    } else {
      outcome = exchange(*handles, *first, consumer, options, deadline, cancel);
    }
    cancel.clearCancelHook();
    handles->closeAll();
  } catch (const std::bad_alloc&) {
    cancel.clearCancelHook();
    outcome = fail(Error::OutOfMemory);
  } catch (...) {
    cancel.clearCancelHook();
    outcome = fail(Error::Unexpected);
  }
  return DownloadResult{outcome, DownloadClock::now()};
}

namespace {

// The download against its deadline. The download and the timer each get a thread of
// their own, so the race never waits for a free worker, whatever the number of
// processors. The first to report decides; the loser is stopped and awaited before `run`
// returns (and before the race is destroyed, whatever ended it), so nothing of the
// consumer's runs afterwards.
class DownloadRace {
 public:
  DownloadRace(std::string_view url, const DownloadConsumer& consumer, const DownloadOptions& options,
               DownloadClock::time_point deadline)
      : url_(url), consumer_(consumer), options_(options), deadline_(deadline) {}
  DownloadRace(const DownloadRace&) = delete;
  DownloadRace& operator=(const DownloadRace&) = delete;
  ~DownloadRace() { stopAndAwait(); }

  Status run(CancellationToken* outerCancel) {
    HM_TRY(start());
    std::optional<Status> outcome = awaitOutcome(outerCancel);
    stopAndAwait();
    if (!outcome) return fail(Error::Canceled);
    return *outcome;
  }

 private:
  enum class First { None, Download, Timer };

  Status start() {
    try {
      downloader_ = std::thread([this] { runDownload(); });
      timer_ = std::thread([this] { runTimer(); });
    } catch (const std::system_error&) {
      stopAndAwait();
      return fail(Error::ConcurrencyUnavailable);
    }
    return {};
  }

  void runDownload() {
    DownloadResult result = runUpdateDownload(url_, consumer_, options_, deadline_, downloadCancel_);
    std::lock_guard lock(mutex_);
    download_ = result;
    if (first_ == First::None) first_ = First::Download;
    changed_.notify_all();
  }

  void runTimer() {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline_, [this] { return stopTimer_; });
    if (first_ == First::None) first_ = First::Timer;
    changed_.notify_all();
  }

  // The outcome of the first report, or none when the caller canceled the wait first.
  std::optional<Status> awaitOutcome(CancellationToken* outerCancel) {
    std::unique_lock lock(mutex_);
    while (first_ == First::None) {
      if (outerCancel && outerCancel->canceled()) return std::nullopt;
      changed_.wait_for(lock, std::chrono::milliseconds(outerCancel ? 50 : 1000));
    }
    if (first_ == First::Timer) return fail(Error::UpdateDownloadTimeout);
    // A download that ended a moment too late lost the race even if it reported first.
    if (download_->finishedAt >= deadline_) return fail(Error::UpdateDownloadTimeout);
    return download_->outcome;
  }

  void stopAndAwait() noexcept {
    downloadCancel_.cancel();
    {
      std::lock_guard lock(mutex_);
      stopTimer_ = true;
      changed_.notify_all();
    }
    if (downloader_.joinable()) downloader_.join();
    if (timer_.joinable()) timer_.join();
  }

  const std::string url_;
  const DownloadConsumer& consumer_;
  const DownloadOptions& options_;
  const DownloadClock::time_point deadline_;
  CancellationToken downloadCancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  First first_ = First::None;
  std::optional<DownloadResult> download_;
  bool stopTimer_ = false;
  std::thread downloader_;
  std::thread timer_;
};

}  // namespace

Status downloadWithDeadline(std::string_view url, const DownloadConsumer& consumer,
                            const DownloadOptions& options, CancellationToken* outerCancel) {
  HM_TRY(validateUpdateUrl(url));
  if (options.installationId && !isInstallationId(*options.installationId)) {
    return fail(Error::InvalidInstallationId);
  }
  const DownloadClock::time_point deadline =
      DownloadClock::now() + std::chrono::milliseconds(options.timeoutMs);
  try {
    auto race = std::make_unique<DownloadRace>(url, consumer, options, deadline);
    return race->run(outerCancel);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
