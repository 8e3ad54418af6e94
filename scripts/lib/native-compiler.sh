# Sourced by the scripts of the native build: which clang builds it.
# hm_native_compiler: sets HM_NATIVE_CC and HM_NATIVE_CXX to the newest installed clang
# (16 or later) that compiles libstdc++'s <expected> and links a program with both
# sanitizers and libFuzzer through LLVM's linker. Debian's clang 14 to 18 stop at <expected> with the
# libstdc++ 12 of this system, so the probe decides rather than the version alone.
hm_native_compiler() {
  local probe version
  probe=$(mktemp -d)
  printf '#include <expected>\n#include <cstdint>\n#include <cstddef>\nstd::expected<int, int> value() { return 1; }\nextern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return value().value() - 1; }\n' >"$probe/probe.cpp"
  for version in 21 20 19 18 17 16; do
    command -v "clang++-$version" >/dev/null 2>&1 || continue
    if "clang++-$version" -std=c++23 -fsanitize=address,undefined,fuzzer -fuse-ld=lld "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
      HM_NATIVE_CC=clang-$version
      HM_NATIVE_CXX=clang++-$version
      rm -rf "$probe"
      return 0
    fi
  done
  rm -rf "$probe"
  return 1
}
