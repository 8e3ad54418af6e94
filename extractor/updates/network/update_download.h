#pragma once
// One bounded download from the update service: a GET whose redirects are followed here
// under strict rules, whose body is handed as a stream to a consumer running in the same
// task, raced against a deadline.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/archive/byte_stream.h"
#include "extractor/archive/cancellation_token.h"
#include "extractor/foundation/error.h"

namespace hm {

inline constexpr std::uint64_t kDefaultDownloadMaxBytes = 17179869184ull;  // 16 GiB
inline constexpr std::uint32_t kDefaultDownloadTimeoutMs = 600000;         // 10 minutes
inline constexpr std::size_t kDownloadBufferBytes = 65536;

struct DownloadOptions {
  std::uint64_t maxBytes = kDefaultDownloadMaxBytes;
  std::optional<std::string> installationId;  // must pass isInstallationId
  std::uint32_t timeoutMs = kDefaultDownloadTimeoutMs;
};

// The consumer of a 200 response's body. It runs on the download task; the reader it is
// given checks the size limit and cancellation. It may stop early; the rest of the body
// is then read and counted by the download itself.
using DownloadConsumer = std::function<Status(ByteReader& body)>;

using DownloadClock = std::chrono::steady_clock;

struct DownloadResult {
  Status outcome;
  DownloadClock::time_point finishedAt;
};

// Validates the URL and the installation id, then runs `runUpdateDownload` and a timer
// that sleeps until now + timeoutMs as two concurrent tasks; the first to report decides,
// and the other is canceled and awaited before this returns, so the consumer's context is
// never used afterwards. A download that finishes at or after the deadline is
// `UpdateDownloadTimeout`. `outerCancel`, when given and canceled, ends the wait with
// `Canceled`.
Status downloadWithDeadline(std::string_view url, const DownloadConsumer& consumer,
                            const DownloadOptions& options,
                            CancellationToken* outerCancel = nullptr);

// The download task: the request loop with redirects, status handling and the body. Every
// blocking network step is bounded by the time left until `deadline`; `cancel` stops it at
// the next read or between requests (closing its connection), with `Canceled`.
DownloadResult runUpdateDownload(std::string_view url, const DownloadConsumer& consumer,
                                 const DownloadOptions& options,
                                 DownloadClock::time_point deadline, CancellationToken& cancel);

// The body reader the consumer sees: a 65,536-byte buffer over the HTTP body that counts
// every byte and fails once more than maxBytes have arrived. Its own error slot tells a
// size overrun (`UpdateDownloadTooLarge`) and a body read failure (`ReadFailed`) apart
// from the consumer's own errors.
class LimitedBodyReader final : public ByteReader {
 public:
  LimitedBodyReader(ByteReader& body, std::uint64_t maxBytes) noexcept
      : body_(body), maxBytes_(maxBytes) {}

  // The read entry (streamLimitedDownload): serves buffered bytes, refilling with
  // `limitDownloadSize` when the buffer is empty.
  Result<std::size_t> read(std::span<std::byte> destination) override;

  // One fill: keep unread bytes at the front, then read the body until the buffer is full
  // or the body ends. Returns the number of new bytes (0 at the end of the body).
  Result<std::size_t> limitDownloadSize();

  std::uint64_t count() const noexcept { return count_; }
  std::optional<Error> error() const noexcept { return error_; }
  // Reads what is left of the body through the limit and discards it.
  Status drain();

 private:
  ByteReader& body_;
  std::uint64_t maxBytes_;
  std::uint64_t count_ = 0;
  std::optional<Error> error_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::array<std::uint8_t, kDownloadBufferBytes> buffer_{};
};

inline Result<std::size_t> streamLimitedDownload(LimitedBodyReader& reader,
                                                 std::span<std::byte> destination) {
  return reader.read(destination);
}

}  // namespace hm
