# Sourced by scripts/setup: the Zstandard sources from Debian's source package.
#
# An archive may list a source version it does not serve (a security suite that lists a
# newer version than it carries, a mirror part-way through an update), so every listed
# version is tried, newest first, until one downloads. apt-get source checks what it
# downloads against the signed source index, so a version that downloads is the one listed.

# The oldest upstream release the build works with: the reader and the patch decoder set
# parameters of the library's advanced interface (the window limit, checksum handling, the
# frame header), whose names and meanings are those of the 1.5 releases. CMake checks the
# same floor against the tree's own zstd.h.
hm_zstd_source_floor=1.5

# hm_zstd_tree_version DIR: the release a Zstandard source tree says it is (1.5.4).
hm_zstd_tree_version() {
  awk '$1 == "#define" && $2 ~ /^ZSTD_VERSION_(MAJOR|MINOR|RELEASE)$/ { v[$2] = $3 }
       END { if (length(v) == 3) print v["ZSTD_VERSION_MAJOR"] "." v["ZSTD_VERSION_MINOR"] "." v["ZSTD_VERSION_RELEASE"] }' \
    "$1/lib/zstd.h" 2>/dev/null
}

# hm_zstd_source_versions: the source versions apt lists for libzstd, newest first, each
# once.
hm_zstd_source_versions() {
  local listed sorted=() v i
  listed=$(apt-cache showsrc libzstd 2>/dev/null |
    awk '/^Package:/ { pkg = $2 } /^Version:/ && pkg == "libzstd" { print $2 }' | sort -u)
  for v in $listed; do
    # Insertion in Debian's own version order, which sort(1) does not know.
    i=${#sorted[@]}
    sorted+=("$v")
    while [ "$i" -gt 0 ] && dpkg --compare-versions "${sorted[i-1]}" lt "$v"; do
      sorted[i]=${sorted[i-1]}
      i=$((i - 1))
    done
    sorted[i]=$v
  done
  [ "${#sorted[@]}" -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

# hm_fetch_zstd_source DEST: unpacks the newest libzstd source version that downloads into
# DEST (replacing it only once the new tree is complete) and says which version it took;
# fails with one line naming every version it tried.
hm_fetch_zstd_source() {
  local dest=$1 versions v work tarball tree why tried=()
  versions=$(hm_zstd_source_versions)
  for v in $versions; do
    if dpkg --compare-versions "$v" lt "$hm_zstd_source_floor~"; then
      tried+=("$v (older than $hm_zstd_source_floor)")
      continue
    fi
    work=$(mktemp -d)
    if (cd "$work" && apt-get source --download-only "libzstd=$v" >"$work/apt.log" 2>&1); then
      tarball=$(ls "$work"/libzstd_*.orig.tar.* 2>/dev/null | head -n 1)
      if [ -n "$tarball" ]; then
        rm -rf "$dest.tmp"
        mkdir -p "$dest.tmp"
        tree=""
        tar -xf "$tarball" -C "$dest.tmp" --strip-components=1 && [ -d "$dest.tmp/lib/decompress" ] &&
          tree=$(hm_zstd_tree_version "$dest.tmp")
        if [ -n "$tree" ] && dpkg --compare-versions "$tree" ge "$hm_zstd_source_floor"; then
          rm -rf "$dest"
          mv "$dest.tmp" "$dest"
          rm -rf "$work"
          echo "scripts/setup: Zstandard sources: libzstd $v (zstd $tree)"
          return 0
        fi
        rm -rf "$dest.tmp"
        if [ -n "$tree" ]; then why="its zstd.h says $tree, older than $hm_zstd_source_floor"
        else why="its tarball holds no lib/zstd.h with a version"; fi
      else
        why="no .orig tarball came"
      fi
    else
      # apt's own reason, for example a 404 of the archive.
      why=$(grep -E '^(E|W): ' "$work/apt.log" | head -n 1 | sed 's/^E: //')
      [ -n "$why" ] || why="apt-get source failed"
    fi
    tried+=("$v ($why)")
    rm -rf "$work"
  done
  if [ "${#tried[@]}" -eq 0 ]; then
    echo "scripts/setup: apt lists no source version of libzstd (are source entries enabled and apt-get update run?)" >&2
  else
    local IFS=';'
    echo "scripts/setup: no source version of libzstd could be had; tried:${tried[*]/#/ }" >&2
  fi
  return 1
}
