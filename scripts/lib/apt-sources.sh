# Sourced by scripts/setup: source-package entries for apt, derived from the machine's own.
#
# hm_has_deb_src DIR: true when the apt configuration in DIR (/etc/apt) already has an
# enabled source entry, in either of apt's two formats.
hm_has_deb_src() {
  local dir=$1
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]' "$dir/sources.list" "$dir"/sources.list.d/*.list && return 0
  awk 'BEGIN { IGNORECASE = 1 }
       /^[[:space:]]*$/ { if (src && enabled) found = 1; src = 0; enabled = 1; next }
       tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb-src") src = 1 }
       tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
       END { if (src && enabled) found = 1; exit found ? 0 : 1 }' \
    enabled=1 "$dir"/sources.list.d/*.sources 2>/dev/null
}

# hm_derive_deb_src DIR CODENAME: prints, in apt's deb822 format, one source entry for
# each binary entry of DIR's configuration that serves the release CODENAME (its suites
# are CODENAME or CODENAME-something): the same URIs, suites, components and key, so a
# mirror or a proxy the machine uses is used for sources too. Entries of other
# repositories are left out, since most of them publish no sources.
hm_derive_deb_src() {
  local dir=$1 codename=$2
  {
    # One-line entries: deb [options] URI SUITE COMPONENT...
    for f in "$dir/sources.list" "$dir"/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk '$1 == "deb" {
             signed = ""; i = 2
             if ($2 ~ /^\[/) {
               while (i <= NF) {
                 opt = $i; gsub(/[][]/, "", opt)
                 if (opt ~ /^signed-by=/) { sub(/^signed-by=/, "", opt); signed = opt }
                 if ($i ~ /\]$/) { i++; break }
                 i++
               }
             }
             uri = $i; suite = $(i + 1); comps = ""
             for (j = i + 2; j <= NF && $j !~ /^#/; j++) comps = comps " " $j
             printf "Types: deb\nURIs: %s\nSuites: %s\nComponents:%s\n", uri, suite, comps
             if (signed != "") printf "Signed-By: %s\n", signed
             printf "\n"
           }' "$f"
    done
    # deb822 entries, as they stand.
    for f in "$dir"/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      cat "$f"
      printf '\n'
    done
  } | awk -v codename="$codename" '
      function flush() {
        if (deb && enabled && serves && uris != "") {
          printf "Types: deb-src\nURIs:%s\nSuites:%s\n", uris, suites
          if (comps != "") printf "Components:%s\n", comps
          if (signed != "") printf "Signed-By:%s\n", signed
          printf "\n"
        }
        deb = 0; enabled = 1; serves = 0; uris = ""; suites = ""; comps = ""; signed = ""; key = ""
      }
      BEGIN { flush() }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]/ { if (key == "signed-by:") signed = signed "\n" $0; next }
      {
        key = tolower($1); rest = substr($0, length($1) + 1)
        if (key == "types:") { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
        else if (key == "enabled:") { if (tolower($2) == "no") enabled = 0 }
        else if (key == "uris:") uris = rest
        else if (key == "suites:") {
          suites = rest
          for (i = 2; i <= NF; i++) if ($i == codename || index($i, codename "-") == 1) serves = 1
        }
        else if (key == "components:") comps = rest
        else if (key == "signed-by:") signed = rest
      }
      END { flush() }'
}
