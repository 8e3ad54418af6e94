#!/usr/bin/env bash
# Round trip of archives made by GNU tar (ustar, gnu and pax formats, and one of "./App")
# through the real archive-tool under Wine: the extracted tree equals a native
# extraction, the recipe's archive digest equals sha256sum's, recording alone gives the
# same recipe, the rebuild (also from a renamed tree) equals the input byte for byte, and
# verification passes.
# Hostile archives fail with their error name and leave nothing outside the stage.
set -euo pipefail
build=$1
run="$build/wine-run"
tool="$build/bin/archive-tool.exe"
scratch=$(mktemp -d "$build/archive-roundtrip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

win() { printf 'Z:%s' "${1//\//\\}"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
tool() { "$run" "$tool" "$@" </dev/null; }

# A tree with long names, a long hard-link name, hard links, empty files, nested folders
# and files over 64 KiB.
make_tree() {
  local top=$1 long=$2
  mkdir -p "$top/bin" "$top/Resources/deep/er/still" "$top/empty-folder"
  printf 'launcher' > "$top/bin/launcher.exe"
  : > "$top/Resources/empty.txt"
  head -c 70000 /dev/zero | tr '\0' 'a' > "$top/Resources/deep/big.bin"
  python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) % 251 for i in range(300000)))' \
    > "$top/Resources/deep/er/still/pattern.bin"
  printf 'x%.0s' $(seq 1 65536) > "$top/Resources/exact64k.bin"
  ln "$top/bin/launcher.exe" "$top/bin/launcher-copy.exe"
  if [ "$long" = 1 ]; then
    local name
    name=$(printf 'n%.0s' $(seq 1 120))
    mkdir -p "$top/Resources/$name"
    printf 'long' > "$top/Resources/$name/$(printf 'f%.0s' $(seq 1 130)).txt"
    ln "$top/Resources/$name/$(printf 'f%.0s' $(seq 1 130)).txt" "$top/bin/hard-to-long.txt"
  else
    mkdir -p "$top/Resources/$(printf 'u%.0s' $(seq 1 90))"
    printf 'prefix' > "$top/Resources/$(printf 'u%.0s' $(seq 1 90))/$(printf 'v%.0s' $(seq 1 60)).txt"
  fi
}

tar_flags=(--sort=name --owner=0 --group=0 --numeric-owner --mtime=@1700000000)

# "gnu-dot": the tree archived as "./App", so that every name, a hard link's target name
# too, begins with "./".
for format in ustar gnu pax gnu-dot; do
  src="$scratch/src-$format"
  mkdir -p "$src"
  long=1
  [ "$format" = ustar ] && long=0
  make_tree "$src/App" "$long"
  archive="$scratch/app-$format.tar"
  member=App
  [ "$format" = gnu-dot ] && member=./App
  (cd "$src" && tar "${tar_flags[@]}" --format=${format%-dot} -cf "$archive" "$member")
  # GNU tar pads to a 10 KiB record: trailing zeros must be kept exactly.
  native="$scratch/native-$format"
  mkdir -p "$native" && tar -xf "$archive" -C "$native"

  stage="$scratch/stage-$format"
  mkdir -p "$stage"
  if ! tool extract "$(win "$archive")" "$(win "$stage")" > "$scratch/$format.recipe.json"; then
    fail "$format: extract: $(cat "$scratch/$format.recipe.json")"
    continue
  fi
  diff -r "$native/App" "$stage/App" >/dev/null || fail "$format: extracted tree differs from tar -x"
  [ "$(ls "$stage")" = App ] || fail "$format: stage holds more than the top-level folder"
  [ "$(stat -c %i "$stage/App/bin/launcher.exe")" = "$(stat -c %i "$stage/App/bin/launcher-copy.exe")" ] \
    || fail "$format: hard link is not the same file"

  want=$(sha256sum "$archive" | cut -d' ' -f1)
  got=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["archive_sha256"])' "$scratch/$format.recipe.json")
  [ "$want" = "$got" ] || fail "$format: archive_sha256 $got != sha256sum $want"

  tool record "$(win "$archive")" > "$scratch/$format.recorded.json" || fail "$format: record"
  cmp -s "$scratch/$format.recipe.json" "$scratch/$format.recorded.json" || fail "$format: record differs from extract"

  tool rebuild "$(win "$scratch/$format.recipe.json")" "$(win "$stage/App")" "$(win "$scratch/rebuilt-$format.tar")" \
    || fail "$format: rebuild"
  cmp -s "$archive" "$scratch/rebuilt-$format.tar" || fail "$format: rebuild differs from the input"

  mv "$stage/App" "$stage/app"
  tool rebuild "$(win "$scratch/$format.recipe.json")" "$(win "$stage/app")" "$(win "$scratch/renamed-$format.tar")" \
    || fail "$format: rebuild of renamed tree"
  cmp -s "$archive" "$scratch/renamed-$format.tar" || fail "$format: rebuild of renamed tree differs"
  out=$(tool verify "$(win "$scratch/$format.recipe.json")" "$(win "$stage/app")") || fail "$format: verify: $out"

  zstd -q -19 "$archive" -o "$archive.zst"
  zstage="$scratch/zstage-$format"
  mkdir -p "$zstage"
  tool extract "$(win "$archive.zst")" "$(win "$zstage")" > "$scratch/$format.zst.json" || fail "$format: extract .tar.zst"
  cmp -s "$scratch/$format.recipe.json" "$scratch/$format.zst.json" || fail "$format: .tar.zst recipe differs"

  # Tampering after extraction is caught.
  printf 'b' | dd of="$zstage/App/Resources/deep/big.bin" bs=1 seek=5 conv=notrunc status=none
  out=$(tool verify "$(win "$scratch/$format.recipe.json")" "$(win "$zstage/App")") && fail "$format: tampered tree verified"
  [ "$out" = "error: FileHashMismatch" ] || fail "$format: tampered tree gave '$out'"
done

# Hostile archives: each fails with its error name and nothing lands outside the stage.
hostile() {
  local name=$1 want=$2
  shift 2
  local dir="$scratch/hostile-$name"
  mkdir -p "$dir/src" "$dir/stage"
  (cd "$dir/src" && "$@")
  local out
  out=$(tool extract "$(win "$dir/src/a.tar")" "$(win "$dir/stage")") && fail "hostile $name: accepted"
  [ "$out" = "error: $want" ] || fail "hostile $name: '$out', want error: $want"
  local outside
  outside=$(find "$dir" -mindepth 1 -not -path "$dir/src*" -not -path "$dir/stage*" | head -n 1)
  [ -z "$outside" ] || fail "hostile $name: wrote $outside outside the stage"
}
second_root() { mkdir -p App Other && echo a > App/a && echo b > Other/b && tar -cf a.tar App Other; }
dot_dot() { mkdir -p App && echo a > App/a && echo x > escaped && tar -cf a.tar App App/../escaped -P; }
absolute() { mkdir -p App && echo a > App/a && tar -cf a.tar App "$PWD/App/a" -P; }
# The rest are written by Python's tarfile, which makes any member we ask for.
py_tar() {
  python3 - "$@" <<'PY'
import io, sys, tarfile
kind = sys.argv[1]
def add(t, name, type=tarfile.REGTYPE, data=b"", **kw):
    info = tarfile.TarInfo(name)
    info.type = type
    info.size = len(data)
    for k, v in kw.items():
        setattr(info, k, v)
    t.addfile(info, io.BytesIO(data) if data else None)
with tarfile.open("a.tar", "w", format=tarfile.GNU_FORMAT) as t:
    add(t, "App", tarfile.DIRTYPE)
    add(t, "App/a", data=b"content")
    if kind == "symlink-out":
        add(t, "App/l", tarfile.SYMTYPE, linkname="../../outside")
    elif kind == "hardlink-other-root":
        add(t, "App/h", tarfile.LNKTYPE, linkname="Other/a")
    elif kind == "sparse":
        add(t, "App/s", tarfile.GNUTYPE_SPARSE)
    elif kind == "device":
        add(t, "App/dev", tarfile.CHRTYPE, devmajor=1, devminor=3)
    elif kind == "fifo":
        add(t, "App/fifo", tarfile.FIFOTYPE)
if kind == "folder-size":
    # A folder header that claims content.
    data = bytearray(open("a.tar", "rb").read())
    header = data[0:512]
    header[124:136] = b"%011o\0" % 512
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    data[0:512] = header
    open("a.tar", "wb").write(bytes(data))
if kind == "bad-checksum":
    data = bytearray(open("a.tar", "rb").read())
    data[512 + 100] ^= 1  # the mode of App/a
    open("a.tar", "wb").write(bytes(data))
if kind == "truncated":
    data = open("a.tar", "rb").read()
    open("a.tar", "wb").write(data[: 512 + 512 + 3])
if kind == "garbage":
    data = open("a.tar", "rb").read()
    open("a.tar", "wb").write(data + b"PK\x03\x04 trailing")
PY
}
# Paths that Windows takes for one: two spellings of a folder that only file paths name, a
# folder entry and a file below its other spelling, folder entries apart only outside A-Z.
implied_folders() {
  mkdir -p App/Resources/Lib App/Resources/lib && echo x > App/Resources/Lib/x && echo y > App/Resources/lib/y
  tar --no-recursion -cf a.tar App/Resources/Lib/x App/Resources/lib/y
}
folder_and_other_spelling() {
  mkdir -p App/sub App/SUB && echo f > App/SUB/f && tar --no-recursion -cf a.tar App App/sub App/SUB/f
}
non_ascii_folders() { mkdir -p App/$'\xc3\x84' App/$'\xc3\xa4' && tar --sort=name -cf a.tar App; }
hostile implied-folders DuplicateArchivePath implied_folders
hostile folder-and-other-spelling DuplicateArchivePath folder_and_other_spelling
hostile non-ascii-folders DuplicateArchivePath non_ascii_folders
hostile second-root MultipleArchiveRoots second_root
hostile dot-dot InvalidArchivePath dot_dot
hostile absolute InvalidArchivePath absolute
hostile symlink-out InvalidLinkTarget py_tar symlink-out
hostile hardlink-other-root InvalidLinkTarget py_tar hardlink-other-root
hostile bad-checksum InvalidTarChecksum py_tar bad-checksum
hostile sparse UnsupportedTarType py_tar sparse
hostile device UnsupportedTarType py_tar device
hostile fifo UnsupportedTarType py_tar fifo
hostile folder-size InvalidTarSize py_tar folder-size
hostile truncated TruncatedTar py_tar truncated
hostile garbage InvalidTarTrailer py_tar garbage

# Compressed archives: a window over 8 MiB and a damaged content checksum are refused.
zdir="$scratch/zstd-hostile"
mkdir -p "$zdir/stage1" "$zdir/stage2"
# Read from a pipe, zstd cannot shrink the window to the input's size.
cat "$scratch/app-gnu.tar" | zstd -q --zstd=wlog=24 -c > "$zdir/wide.tar.zst"
out=$(tool extract "$(win "$zdir/wide.tar.zst")" "$(win "$zdir/stage1")") && fail "16 MiB window accepted"
[ "$out" = "error: ZstdWindowTooLarge" ] || fail "16 MiB window gave '$out'"
zstd -q -c "$scratch/app-gnu.tar" > "$zdir/damaged.tar.zst"
python3 -c 'import sys; p=sys.argv[1]; d=bytearray(open(p,"rb").read()); d[-1]^=0xff; open(p,"wb").write(d)' "$zdir/damaged.tar.zst"
out=$(tool extract "$(win "$zdir/damaged.tar.zst")" "$(win "$zdir/stage2")") && fail "damaged checksum accepted"
[ "$out" = "error: ZstdChecksumMismatch" ] || fail "damaged checksum gave '$out'"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "round trip: all passed"
