#pragma once
// Owner for memory a Windows call hands back to be released with LocalFree
// (CommandLineToArgvW's array, for example).

#include <windows.h>

#include <memory>

namespace hm {

struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept { LocalFree(memory); }
};

template <class T>
using LocalMemory = std::unique_ptr<T, LocalFreeDeleter>;

}  // namespace hm
