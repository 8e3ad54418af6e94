// Bare loops of the Windows calls the installer and the update modes spend their time in,
// on one or several threads, so that a benchmark can tell the platform's own cost (Wine's
// per-file and hashing costs, say) from ours. Prints seconds; nothing is asserted.
//   bare-calls-bench write DIR COUNT MIB THREADS [flush]  create, write (flush), close
//   bare-calls-bench read DIR COUNT THREADS               open, query the size, read, close
//   bare-calls-bench stat DIR COUNT THREADS               open for attributes, query, close
//   bare-calls-bench hash MIB THREADS                     SHA-256 through BCrypt
//   bare-calls-bench delete DIR COUNT THREADS             delete the files and folders
// The files are DIR\dNN\fNNNNN.bin in 64 folders, sized like the benchmarks' bundle.
#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Draws exponentially distributed sizes with mean totalBytes / count, so small files are common
// and large ones rare; 1000 files over 100 MiB average about 104857 bytes. The total only comes
// near totalBytes, and a size can be 0. The fixed seed repeats the same sizes for the same
// arguments, which keeps runs comparable.
std::vector<std::size_t> fileSizes(std::size_t count, std::size_t totalBytes) {
  std::mt19937_64 random(20261221);
  std::exponential_distribution<double> sizes(static_cast<double>(count) / static_cast<double>(totalBytes));
  std::vector<std::size_t> out(count);
  for (auto& size : out) size = static_cast<std::size_t>(sizes(random));
  return out;
}

// Spreads neighbouring indices over different folders: index 130 gives \d02\f00130.bin, as 130 %
// 64 is 2. The path depends on nothing but dir and i, so the other modes find what write made when
// given the same DIR and COUNT.
std::wstring filePath(const std::wstring& dir, std::size_t i) {
  wchar_t name[32];
  swprintf(name, 32, L"\\d%02zu\\f%05zu.bin", i % 64, i);
  return dir + name;
}

// Calls work(i) once for each i below count and returns the elapsed seconds. Starting and joining
// the threads is part of the measured time.
template <class Work>
double timed(unsigned threads, std::size_t count, Work work) {
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic increment gives each index to one thread. A thread that drew a large file
      // simply takes fewer indices, so uneven sizes do not leave the others idle early.
      for (std::size_t i = next++; i < count; i = next++) work(i);
    });
  }
  // The threads use next and work by reference, so they must end before this function returns.
  for (auto& thread : pool) thread.join();
  QueryPerformanceCounter(&end);
  return static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Opens its own provider and hash object on every call, so threads share no BCrypt handle and the
// setup cost is included in the timing.
void hashBytes(const std::vector<unsigned char>& bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  // Feeds pieces of 64 KiB with a shorter last one: 150000 bytes go in as 65536, 65536 and 18928.
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + at),
                   static_cast<ULONG>(std::min<std::size_t>(65536, bytes.size() - at)), 0);
  }
  unsigned char digest[32];
  BCryptFinishHash(hash, digest, sizeof digest, 0);
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv, argv + argc);
  if (args.size() >= 6 && args[1] == L"write") {
    const std::wstring dir = args[2];
    const std::size_t count = std::stoul(args[3]);
    const auto sizes = fileSizes(count, std::stoul(args[4]) << 20);
    const unsigned threads = std::stoul(args[5]);
    const bool flush = args.size() > 6 && args[6] == L"flush";
    CreateDirectoryW(dir.c_str(), nullptr);
    // The path of index d lies in folder d, and the four characters kept after dir are "\dNN". The
    // folders are made before the clock starts.
    for (int d = 0; d < 64; ++d) CreateDirectoryW((filePath(dir, d).substr(0, dir.size() + 4)).c_str(), nullptr);
    std::vector<unsigned char> content(1 << 20, 0x5a);
    double seconds = timed(threads, count, [&](std::size_t i) {
      // CREATE_NEW refuses an existing file, which is then skipped, so a meaningful run needs a
      // DIR without files from an earlier one.
      HANDLE file = CreateFileW(filePath(dir, i).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) return;
      // Every piece comes from the start of the same buffer. A size of 0 skips the loop and leaves
      // an empty file.
      for (std::size_t left = sizes[i]; left != 0;) {
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(left, 65536)), written = 0;
        WriteFile(file, content.data(), piece, &written, nullptr);
        left -= piece;
      }
      if (flush) FlushFileBuffers(file);
      CloseHandle(file);
    });
    std::printf("%.3f\n", seconds);
    return 0;
  }
  if (args.size() == 5 && args[1] == L"stat") {
    const std::wstring dir = args[2];
    double seconds = timed(std::stoul(args[4]), std::stoul(args[3]), [&](std::size_t i) {
      // Asks for attribute access and shares everything, so the open needs no right to the file's
      // data.
      HANDLE file = CreateFileW(filePath(dir, i).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
      if (file == INVALID_HANDLE_VALUE) return;
      FILE_STANDARD_INFO info;
      GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info);
      CloseHandle(file);
    });
    std::printf("%.3f\n", seconds);
    return 0;
  }
  if (args.size() == 5 && (args[1] == L"read" || args[1] == L"delete")) {
    const std::wstring dir = args[2];
    const std::size_t count = std::stoul(args[3]);
    const unsigned threads = std::stoul(args[4]);
    if (args[1] == L"delete") {
      double seconds = timed(threads, count, [&](std::size_t i) { DeleteFileW(filePath(dir, i).c_str()); });
      // RemoveDirectoryW takes only empty folders, hence files first, then subfolders, then dir.
      // The folder removal is outside the measured time.
      for (int d = 0; d < 64; ++d) RemoveDirectoryW((filePath(dir, d).substr(0, dir.size() + 4)).c_str());
      RemoveDirectoryW(dir.c_str());
      std::printf("%.3f\n", seconds);
      return 0;
    }
    double seconds = timed(threads, count, [&](std::size_t i) {
      HANDLE file = CreateFileW(filePath(dir, i).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
      if (file == INVALID_HANDLE_VALUE) return;
      LARGE_INTEGER size;
      GetFileSizeEx(file, &size);
      std::vector<unsigned char> piece(65536);
      DWORD got = 0;
      // A successful read of 0 bytes marks the end of the file; a failed read ends the loop too.
      while (ReadFile(file, piece.data(), 65536, &got, nullptr) && got != 0) {
      }
      CloseHandle(file);
    });
    std::printf("%.3f\n", seconds);
    return 0;
  }
  if (args.size() == 4 && args[1] == L"hash") {
    const std::size_t bytes = std::stoul(args[2]) << 20;
    const unsigned threads = std::stoul(args[3]);
    // The amount is divided among the threads: 64 MiB on 4 threads is 16 MiB per call. The calls
    // read this one buffer together.
    std::vector<unsigned char> data(bytes / threads, 0xa5);
    double seconds = timed(threads, threads, [&](std::size_t) { hashBytes(data); });
    std::printf("%.3f\n", seconds);
    return 0;
  }
  // Reached for an unknown mode or a wrong argument count.
  std::fputs("usage: see the comment at the top of bare_calls_bench.cpp\n", stderr);
  return 2;
}
