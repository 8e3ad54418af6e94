#!/usr/bin/env bash
# The Zstandard source fetch of scripts/setup, against stand-ins for apt-cache and apt-get
# on PATH: no network, no apt state. Each case lists versions and says which of them the
# archive serves.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/lib/zstd-source.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin"

# apt-cache showsrc libzstd: one record for each version in $LISTED (plus a record of
# another source package, which must be ignored).
cat >"$scratch/bin/apt-cache" <<'STANDIN'
#!/usr/bin/env bash
[ "$1 $2" = "showsrc libzstd" ] || exit 100
for v in $LISTED; do printf 'Package: libzstd\nBinary: libzstd1, zstd\nVersion: %s\n\n' "$v"; done
printf 'Package: other\nVersion: 99.0-1\n\n'
STANDIN
# apt-get source --download-only libzstd=V: a tarball for each version in $SERVED, apt's
# 404 for the others; it records every version asked for.
cat >"$scratch/bin/apt-get" <<'STANDIN'
#!/usr/bin/env bash
[ "$1 $2" = "source --download-only" ] || exit 100
v=${3#libzstd=}
echo "$v" >>"$ASKED"
for s in $SERVED; do
  if [ "$s" = "$v" ]; then
    upstream=${v%-*}
    mkdir -p "zstd-$upstream/lib/decompress"
    # The tree's own release: 1.5.4 unless the version's upstream part says otherwise.
    release=${upstream%%[+~]*}; release=${ZSTD_H_SAYS:-$release}
    { echo "/* $v */"; IFS=. read -r major minor patch <<<"$release"
      printf '#define ZSTD_VERSION_MAJOR    %s\n#define ZSTD_VERSION_MINOR    %s\n#define ZSTD_VERSION_RELEASE  %s\n' \
        "$major" "$minor" "$patch"; } >"zstd-$upstream/lib/zstd.h"
    tar -czf "libzstd_${upstream}.orig.tar.gz" "zstd-$upstream"
    rm -rf "zstd-$upstream"
    exit 0
  fi
done
echo "E: Failed to fetch http://archive.invalid/pool/libzstd_$v.dsc  404  Not Found" >&2
echo "E: Failed to fetch some archives." >&2
exit 100
STANDIN
chmod +x "$scratch/bin/apt-cache" "$scratch/bin/apt-get"
export PATH="$scratch/bin:$PATH" ASKED="$scratch/asked"

passed=0 failed=0
# check NAME LISTED SERVED EXPECTED_STATUS EXPECTED_ASKED EXPECTED_TEXT EXPECTED_TREE
# EXPECTED_TREE is the version whose tree must stand in the destination, or "-" for none.
check() {
  local name=$1 status out tree asked
  export LISTED=$2 SERVED=$3
  rm -f "$ASKED"
  rm -rf "$scratch/dest"
  out=$(hm_fetch_zstd_source "$scratch/dest" 2>&1)
  status=$?
  asked=$(tr "\n" " " 2>/dev/null <"$ASKED" | sed 's/ $//')
  tree=-
  [ -f "$scratch/dest/lib/zstd.h" ] && tree=$(sed -n 's|^/\* \(.*\) \*/$|\1|p' "$scratch/dest/lib/zstd.h")
  if [ "$status" -eq "$4" ] && [ "$asked" = "$5" ] && [[ "$out" == *"$6"* ]] && [ "$tree" = "$7" ] &&
     [ ! -e "$scratch/dest.tmp" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name: status $status, asked [$asked], tree $tree, said: $out"
  fi
}

check "the newest listed version is served" \
  "1.5.4+dfsg2-5 1.5.4+dfsg2-5+deb12u1" "1.5.4+dfsg2-5+deb12u1 1.5.4+dfsg2-5" \
  0 "1.5.4+dfsg2-5+deb12u1" "libzstd 1.5.4+dfsg2-5+deb12u1 (zstd 1.5.4)" "1.5.4+dfsg2-5+deb12u1"
check "the newest listed version is refused, the next one is taken" \
  "1.5.4+dfsg2-5+deb12u1 1.5.4+dfsg2-5" "1.5.4+dfsg2-5" \
  0 "1.5.4+dfsg2-5+deb12u1 1.5.4+dfsg2-5" "libzstd 1.5.4+dfsg2-5" "1.5.4+dfsg2-5"
check "Debian's order, not the text's: 1.5.10 is newer than 1.5.9" \
  "1.5.9-1 1.5.10-1 1.5.10~rc1-1" "1.5.9-1 1.5.10-1" \
  0 "1.5.10-1" "libzstd 1.5.10-1 (zstd 1.5.10)" "1.5.10-1"
check "no version is served: every one tried is named with apt's reason" \
  "1.5.4+dfsg2-5 1.5.4+dfsg2-5+deb12u1" "" \
  1 "1.5.4+dfsg2-5+deb12u1 1.5.4+dfsg2-5" \
  "tried: 1.5.4+dfsg2-5+deb12u1 (Failed to fetch http://archive.invalid/pool/libzstd_1.5.4+dfsg2-5+deb12u1.dsc  404  Not Found); 1.5.4+dfsg2-5 (" -
check "a version older than the build's floor is not taken" \
  "1.4.8+dfsg-3" "1.4.8+dfsg-3" \
  1 "" "1.4.8+dfsg-3 (older than 1.5)" -
ZSTD_H_SAYS=1.4.9 check "a tree whose zstd.h is older than the floor is not taken" \
  "1.5.4+dfsg2-5" "1.5.4+dfsg2-5" \
  1 "1.5.4+dfsg2-5" "1.5.4+dfsg2-5 (its zstd.h says 1.4.9, older than 1.5)" -
check "nothing listed says how to get source entries" \
  "" "" 1 "" "apt lists no source version of libzstd" -

# A destination that exists is kept until a new tree is complete.
mkdir -p "$scratch/keep/lib/decompress"; echo "/* kept */" >"$scratch/keep/lib/zstd.h"
export LISTED="1.5.4+dfsg2-5" SERVED=""
if hm_fetch_zstd_source "$scratch/keep" 2>/dev/null || ! grep -q kept "$scratch/keep/lib/zstd.h"; then
  failed=$((failed + 1)); echo "FAILED: a failed fetch replaced the existing tree"
else
  passed=$((passed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
