#!/usr/bin/env bash
# Archive benchmark: a deterministic bundle of about 256 MiB in about 4,000 files, made
# into a .tar.zst, then in one run:
#   extract  archive-tool extract (decode + unpack + recipe)  vs  zstd -dc | tar -x, then sha256sum of every file
#   rebuild  archive-tool rebuild                              vs  tar -c of the tree
#   verify   archive-tool verify                               vs  sha256sum of every file
# printing each time, each ratio and the tool's peak memory. Not run by scripts/test.
# Usage: bench/archive/run.sh [BUILD_DIR]   (default: $HM_BUILD_DIR or build/)
# Environment: HM_BENCH_MIB (bundle size, default 256; the file count follows the size).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${HM_BUILD_DIR:-$top/build}}
run="$build/wine-run"
tool="$build/bin/archive-tool.exe"
[ -x "$tool" ] || { echo "build archive-tool first ($tool missing)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/hm-archive-bench.XXXXXX")
trap 'rm -rf "$work"; WINEPREFIX="$build/wineprefix" wineserver -k 2>/dev/null || true' EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }

. "$top/scripts/lib/wine-env.sh"
hm_wine_env "$build/wineprefix"
wineserver -p 2>/dev/null || true  # may already be running
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

echo "making the bundle in $work ..."
python3 - "$work/src/App" "${HM_BENCH_MIB:-256}" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20261221)
total, target, count = 0, int(sys.argv[2]) << 20, 0
folders = [os.path.join(root, f"pkg{i:02d}", f"sub{j}") for i in range(40) for j in range(5)]
for f in folders:
    os.makedirs(f, exist_ok=True)
text = b"".join(b"line %d of a text resource with some words in it\n" % i for i in range(20000))
while total < target:
    r = rng.random()
    size = (rng.randint(100, 16 << 10) if r < 0.825 else rng.randint(64 << 10, 256 << 10) if r < 0.975
            else rng.randint(512 << 10, 2560 << 10))
    size = min(size, target - total) or 1
    # Half incompressible bytes, half text: roughly like executables plus resources.
    half = size // 2
    data = rng.randbytes(half) + (text * (size // len(text) + 1))[: size - half]
    path = os.path.join(rng.choice(folders), f"file{count:05d}.bin")
    with open(path, "wb") as out:
        out.write(data)
    total += size
    count += 1
print(f"{count} files, {total / (1 << 20):.0f} MiB")
PY
(cd "$work/src" && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@1700000000 --format=gnu -cf "$work/app.tar" App)
zstd -q -3 -T0 "$work/app.tar" -o "$work/app.tar.zst"
printf 'tar %d MiB, tar.zst %d MiB\n' $(( $(stat -c %s "$work/app.tar") >> 20 )) $(( $(stat -c %s "$work/app.tar.zst") >> 20 ))

seconds() { python3 -c 'import sys; print(f"{float(sys.argv[1]):.2f}")' "$1"; }
ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}x")' "$1" "$2"; }
now() { date +%s.%N; }
elapsed() { python3 -c 'import sys; print(float(sys.argv[2]) - float(sys.argv[1]))' "$1" "$2"; }
sync_drop() { sync; }

# Native pipeline.
mkdir -p "$work/native"
sync_drop
t0=$(now)
zstd -dc "$work/app.tar.zst" | tar -x -C "$work/native"
find "$work/native" -type f -print0 | xargs -0 sha256sum > /dev/null
t1=$(now)
native_extract=$(elapsed "$t0" "$t1")

t0=$(now)
tar -cf "$work/native.tar" -C "$work/native" App
t1=$(now)
native_tar=$(elapsed "$t0" "$t1")

t0=$(now)
find "$work/native/App" -type f -print0 | xargs -0 sha256sum > /dev/null
t1=$(now)
native_hash=$(elapsed "$t0" "$t1")

# The tool under Wine (peak working set reported by the tool itself).
mkdir -p "$work/stage"
sync_drop
t0=$(now)
HM_ARCHIVE_TOOL_STATS=1 "$run" "$tool" extract "$(win "$work/app.tar.zst")" "$(win "$work/stage")" \
  > "$work/recipe.json" 2> "$work/extract.err"
t1=$(now)
tool_extract=$(elapsed "$t0" "$t1")
cmp -s <(cd "$work/native" && find App -type f | sort) <(cd "$work/stage" && find App -type f | sort) \
  || echo "WARNING: extracted trees differ"

t0=$(now)
HM_ARCHIVE_TOOL_STATS=1 "$run" "$tool" rebuild "$(win "$work/recipe.json")" "$(win "$work/stage/App")" \
  "$(win "$work/rebuilt.tar")" 2> "$work/rebuild.err"
t1=$(now)
tool_rebuild=$(elapsed "$t0" "$t1")
cmp -s "$work/app.tar" "$work/rebuilt.tar" || echo "WARNING: rebuilt archive differs"

t0=$(now)
HM_ARCHIVE_TOOL_STATS=1 "$run" "$tool" verify "$(win "$work/recipe.json")" "$(win "$work/stage/App")" \
  2> "$work/verify.err"
t1=$(now)
tool_verify=$(elapsed "$t0" "$t1")

peak() { sed -n 's/^peak working set: //p' "$1"; }
printf '%-9s %10s %10s %8s %16s\n' step tool native ratio "tool peak"
printf '%-9s %9ss %9ss %8s %16s\n' extract "$(seconds "$tool_extract")" "$(seconds "$native_extract")" \
  "$(ratio "$tool_extract" "$native_extract")" "$(peak "$work/extract.err")"
printf '%-9s %9ss %9ss %8s %16s\n' rebuild "$(seconds "$tool_rebuild")" "$(seconds "$native_tar")" \
  "$(ratio "$tool_rebuild" "$native_tar")" "$(peak "$work/rebuild.err")"
printf '%-9s %9ss %9ss %8s %16s\n' verify "$(seconds "$tool_verify")" "$(seconds "$native_hash")" \
  "$(ratio "$tool_verify" "$native_hash")" "$(peak "$work/verify.err")"
printf 'recipe: %d KiB\n' $(( $(stat -c %s "$work/recipe.json") >> 10 ))
