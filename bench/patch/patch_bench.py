#!/usr/bin/env python3
"""Patch application benchmark.

Makes a 256 MiB source archive and a 256 MiB new archive that differs from it in
scattered places, writes the patch between them in our patch format (sections compressed
with the zstd command line), then times in one run:
  - update-tool apply-patch (under Wine) producing the new archive,
  - zstd -dc of the new archive compressed at the same level (the decoding a patch
    application cannot avoid),
  - Debian's bspatch against update-tool on a smaller pair (bsdiff is too slow and too
    hungry for 256 MiB).
It prints the times, the ratios, and update-tool's peak memory beyond the source (peak
resident size minus that of a trivial update-tool run minus the source size).

Usage: bench/patch/patch_bench.py [--size-mib N] [--small-mib N]
Environment: HM_BUILD_DIR (default build/), HM_BENCH_DIR (default $HM_BUILD_DIR/bench-patch).
"""

import argparse
import atexit
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time

MIB = 1 << 20
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def sign_magnitude(value):
    return struct.pack("<Q", (1 << 63) | -value if value < 0 else value)


def make_pair(size, seed):
    """A source of mixed text-like and random 64 KiB chunks, and a target that changes
    4 KiB in every MiB (add records) and replaces 8 KiB in every 4 MiB (extra records)."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4096)]
    text_pool = b" ".join(rng.choice(words) for _ in range(400000))
    chunk = 65536
    parts = []
    for i in range(size // chunk):
        if i % 2:
            parts.append(os.urandom(chunk))
        else:
            at = rng.randrange(0, len(text_pool) - chunk)
            parts.append(text_pool[at:at + chunk])
    source = b"".join(parts)

    diff = bytearray(size)
    target = bytearray(source)
    for mib in range(size // MIB):
        at = mib * MIB + rng.randrange(0, MIB - 4096)
        delta = os.urandom(4096)
        diff[at:at + 4096] = delta
        target[at:at + 4096] = bytes((a + b) & 0xFF for a, b in zip(source[at:at + 4096], delta))

    block = 4 * MIB
    replaced = 8192
    control = bytearray()
    diff_section = bytearray()
    extra_section = bytearray()
    for start in range(0, size, block):
        add = min(block, size - start) - replaced
        new_bytes = os.urandom(replaced)
        target[start + add:start + add + replaced] = new_bytes
        control += sign_magnitude(add) + sign_magnitude(replaced) + sign_magnitude(replaced)
        diff_section += diff[start:start + add]
        extra_section += new_bytes
    return source, bytes(target), bytes(control), bytes(diff_section), bytes(extra_section)


# Sections are compressed at level 3 with the largest window a patch may use (8 MiB), so
# that the memory figure shows the worst case of three full windows.
ZSTD_ARGS = ["-3", "--zstd=wlog=23"]


def zstd_compress(data, work, name):
    raw = os.path.join(work, name + ".raw")
    with open(raw, "wb") as f:
        f.write(data)
    out = subprocess.run(["zstd", "-q", "-f", *ZSTD_ARGS, "-c", raw], check=True, stdout=subprocess.PIPE).stdout
    os.remove(raw)
    return out


def write_patch(path, control, diff, extra, new_size, work):
    sections = [zstd_compress(control, work, "control"), zstd_compress(diff, work, "diff"),
                zstd_compress(extra, work, "extra")]
    with open(path, "wb") as f:
        f.write(b"TRDIFF10" + sign_magnitude(len(sections[0])) + sign_magnitude(len(sections[1])) +
                sign_magnitude(new_size))
        for s in sections:
            f.write(s)
    return os.path.getsize(path)


def timed(command, env=None):
    """Runs under /usr/bin/time -v; returns (seconds, peak resident KiB, apply seconds as
    reported by update-tool or None)."""
    start = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-v"] + command, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        sys.exit("failed: " + " ".join(command) + "\n" + result.stderr[-2000:])
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    inner = re.search(r"apply-ms: ([0-9.]+)", result.stderr)
    return elapsed, peak, float(inner.group(1)) / 1000 if inner else None


def best_of(runs, command, env=None):
    results = [timed(command, env) for _ in range(runs)]
    inner = [r[2] for r in results if r[2] is not None]
    return min(r[0] for r in results), max(r[1] for r in results), min(inner) if inner else None


def to_windows(path):
    return "Z:" + path.replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--small-mib", type=int, default=32)
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()

    build = os.environ.get("HM_BUILD_DIR", os.path.join(TOP, "build"))
    work = os.environ.get("HM_BENCH_DIR", os.path.join(build, "bench-patch"))
    os.makedirs(work, exist_ok=True)
    tool = os.path.join(build, "bin", "update-tool.exe")
    wine_run = os.path.join(build, "wine-run")
    for needed in (tool, wine_run):
        if not os.path.exists(needed):
            sys.exit(f"missing {needed}: build first (scripts/build)")
    for program in ("zstd", "bsdiff", "bspatch"):
        if not shutil.which(program):
            sys.exit(f"missing {program}")

    def wine_shell(command):
        subprocess.run(["sh", "-c", f'. "{TOP}/scripts/lib/wine-env.sh"; hm_wine_env "{build}/wineprefix"; ' + command],
                       check=False)

    # The persistent server must not hold this script's output open (a pipe into the
    # script's reader would never end), and it goes with the script.
    wine_shell('wineserver -p </dev/null >/dev/null 2>&1; wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true')
    atexit.register(wine_shell, 'wineserver -k 2>/dev/null || true')

    def prepare(size_mib, tag):
        source, target, control, diff, extra = make_pair(size_mib * MIB, seed=size_mib)
        paths = {k: os.path.join(work, f"{tag}.{k}") for k in ("source", "target", "patch", "out", "zst", "dc")}
        with open(paths["source"], "wb") as f:
            f.write(source)
        with open(paths["target"], "wb") as f:
            f.write(target)
        patch_size = write_patch(paths["patch"], control, diff, extra, len(target), work)
        return paths, len(source), patch_size

    def apply_patch(paths):
        # Once into a file to check the result, then timed into NUL: the output's
        # consumer (the tar extractor) is not part of the application, and Wine's file
        # writes are much slower than the host's.
        subprocess.run([wine_run, tool, "apply-patch", to_windows(paths["source"]), to_windows(paths["patch"]),
                        to_windows(paths["out"])], check=True)
        with open(paths["out"], "rb") as a, open(paths["target"], "rb") as b:
            if a.read() != b.read():
                sys.exit("update-tool produced a different archive")
        command = [wine_run, tool, "apply-patch", to_windows(paths["source"]), to_windows(paths["patch"]), "NUL"]
        return best_of(args.runs, command, dict(os.environ, HM_UPDATE_TOOL_TIMING="1"))

    print(f"building inputs in {work} ...", flush=True)
    big, source_size, patch_size = prepare(args.size_mib, "big")
    baseline_seconds, baseline_peak, _ = best_of(args.runs, [wine_run, tool, "check-url", "https://example.com/"])
    apply_seconds, apply_peak, apply_inner = apply_patch(big)
    subprocess.run(["zstd", "-q", "-f", *ZSTD_ARGS, big["target"], "-o", big["zst"]], check=True)
    decode_seconds, _, _ = best_of(args.runs, ["zstd", "-q", "-d", "-c", big["zst"]])

    small, small_size, small_patch_size = prepare(args.small_mib, "small")
    bsdiff_patch = small["patch"] + ".bsdiff"
    start = time.monotonic()
    subprocess.run(["bsdiff", small["source"], small["target"], bsdiff_patch], check=True)
    bsdiff_seconds = time.monotonic() - start
    small_apply_seconds, _, small_inner = apply_patch(small)
    bspatch_seconds, _, _ = best_of(args.runs, ["bspatch", small["source"], small["out"] + ".bspatch", bsdiff_patch])

    beyond_source_mib = (apply_peak - baseline_peak) / 1024 - source_size / MIB
    print(f"patch of {args.size_mib} MiB: {patch_size / MIB:.2f} MiB patch")
    print(f"  wine start-up (update-tool check-url): {baseline_seconds:.2f} s, peak {baseline_peak / 1024:.0f} MiB")
    print(f"  update-tool apply-patch, whole run:     {apply_seconds:.2f} s (Wine start-up and loading "
          f"the source included)")
    print(f"  the patch application itself, to NUL:   {apply_inner:.2f} s")
    print(f"  zstd -dc of the new archive (same level), to /dev/null: {decode_seconds:.2f} s")
    print(f"  ratio application / decode:             {apply_inner / decode_seconds:.2f} "
          f"(whole run: {apply_seconds / decode_seconds:.2f})")
    print(f"  peak memory beyond the source:          {beyond_source_mib:.1f} MiB "
          f"(three windows of at most 8 MiB + 128 KiB: {3 * (8 + 0.125):.1f} MiB)")
    print(f"pair of {args.small_mib} MiB: our patch {small_patch_size / MIB:.2f} MiB, "
          f"bsdiff patch {os.path.getsize(bsdiff_patch) / MIB:.2f} MiB (bsdiff took {bsdiff_seconds:.1f} s)")
    print(f"  update-tool apply-patch: {small_apply_seconds:.2f} s whole run, {small_inner:.3f} s applying")
    print(f"  bspatch:                 {bspatch_seconds:.2f} s whole run")
    print(f"  ratio bspatch / update-tool: {bspatch_seconds / small_apply_seconds:.2f} whole runs, "
          f"{bspatch_seconds / small_inner:.1f} against the application alone")


if __name__ == "__main__":
    main()
