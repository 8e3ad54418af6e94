// A small program the tool-runner tests start: it writes what its arguments ask for and
// exits with the code asked for.
//   --out N [K]   writes N bytes to standard output, in pieces of K bytes (default: at once)
//   --err N [K]   the same on standard error
//   --echo ...    (first argument only) writes the arguments after it, as
//                 CommandLineToArgvW splits them, each followed by a NUL byte, to
//                 standard output, and exits 0
//   --exit C      exits with C (default 0)
// Byte i of a stream is 'a' + i % 26, except that byte 0 is '#', so a test can see where
// the kept tail starts.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void writeBytes(DWORD which, std::size_t count, std::size_t piece) {
  HANDLE handle = GetStdHandle(which);
  std::string data(count, '\0');
  for (std::size_t i = 0; i < count; ++i) data[i] = i == 0 ? '#' : static_cast<char>('a' + i % 26);
  if (piece == 0) piece = count;
  for (std::size_t at = 0; at < count; at += piece) {
    DWORD written = 0;
    std::size_t n = count - at < piece ? count - at : piece;
    WriteFile(handle, data.data() + at, static_cast<DWORD>(n), &written, nullptr);
  }
}

std::string narrow(const wchar_t* wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int, wchar_t**) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  unsigned exitCode = 0;
  if (argc >= 2 && std::wstring(argv[1]) == L"--echo") {
    std::string all;
    for (int k = 2; k < argc; ++k) {
      all += narrow(argv[k]);
      all.push_back('\0');
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), all.data(), static_cast<DWORD>(all.size()), &written,
              nullptr);
    ExitProcess(0);
  }
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    auto number = [&](int at) -> std::size_t {
      return at < argc ? static_cast<std::size_t>(std::wcstoull(argv[at], nullptr, 10)) : 0;
    };
    auto optionalPiece = [&]() -> std::size_t {
      if (i + 1 < argc && argv[i + 1][0] != L'-') return number(++i);
      return 0;
    };
    if (arg == L"--out" || arg == L"--err") {
      std::size_t count = number(++i);
      std::size_t piece = optionalPiece();
      writeBytes(arg == L"--out" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, count, piece);
    } else if (arg == L"--exit") {
      exitCode = static_cast<unsigned>(number(++i));
    }
  }
  LocalFree(argv);
  ExitProcess(exitCode);
}
