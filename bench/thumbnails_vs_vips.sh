#!/bin/sh
# Both thumbnails the daemon asks for of one photo (the 190x190 crop and the
# 480x800 full-screen picture, as PNG files) made by quarnel_gd's provider
# (bench/thumbnail_pair, a cache miss each time), by Debian's vipsthumbnail
# and by ImageMagick's convert, for photos of 12, 24 and 48 megapixels. The
# three run alternately, REPS times each, in one run; the script prints the
# median wall time, CPU time and peak resident memory of each, and the ratio
# of ours to vipsthumbnail's.
#
#   bench/thumbnails_vs_vips.sh [BUILD_DIR] [REPS]     (defaults: build/rel, 7)
#
# With BEFORE=path/to/another/thumbnail_pair in the environment, that build
# (an older version of the provider) runs in the same rounds as "before".
#
# vipsthumbnail shrinks JPEGs in libjpeg as well and then resamples with a
# Lanczos filter; it runs with its default thread count. convert gets the
# jpeg:size hint, so it too decodes at a fraction of the size.
set -eu

build=${1:-build/rel}
reps=${2:-7}
ours="$build/bench/thumbnail_pair"
[ -x "$ours" ] || { echo "thumbnails_vs_vips: $ours not built" >&2; exit 1; }
command -v vipsthumbnail >/dev/null || { echo "thumbnails_vs_vips: vipsthumbnail not found (libvips-tools)" >&2; exit 1; }
magick=$(command -v convert-im6.q16 || true)

work=$(mktemp -d /tmp/qn-thumbnail-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# "wall cpu maxrss_kib" of one command.
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# column N of a file of measurements, median
column_median() { awk -v c="$2" '{ print $c }' "$1" | median; }

printf 'load before: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-8s %9s %9s %9s\n' size program wall_s cpu_s rss_MiB
for spec in 4000x3000:12 6000x4000:24 8000x6000:48; do
  dims=${spec%%:*}
  mp=${spec##*:}
  photo="$work/photo_${mp}mp.jpg"
  "$ours" --make "${dims%%x*}" "${dims##*x}" "$photo"
  : > "$work/ours" ; : > "$work/vips" ; : > "$work/magick" ; : > "$work/before"
  i=0
  while [ "$i" -lt "$reps" ]; do
    measure "$ours" "$photo" "$work/cache" >> "$work/ours"
    if [ -n "${BEFORE:-}" ]; then measure "$BEFORE" "$photo" "$work/cache" >> "$work/before"; fi
    measure sh -c "vipsthumbnail '$photo' -s 190x190 -m centre -o '$work/v190.png' &&
                   vipsthumbnail '$photo' -s 800x800 -o '$work/v800.png'" >> "$work/vips"
    if [ -n "$magick" ]; then
      measure sh -c "'$magick' -define jpeg:size=380x380 '$photo' -thumbnail 190x190^ -gravity center \
                       -extent 190x190 '$work/m190.png' &&
                     '$magick' -define jpeg:size=1600x1600 '$photo' -thumbnail 800x800 '$work/m800.png'" \
        >> "$work/magick"
    fi
    i=$((i + 1))
  done
  for program in ours before vips magick; do
    [ -s "$work/$program" ] || continue
    printf '%-6s %-8s %9s %9s %9.1f\n' "${mp}MP" "$program" "$(column_median "$work/$program" 1)" \
      "$(column_median "$work/$program" 2)" "$(echo "$(column_median "$work/$program" 3)" | awk '{ print $1 / 1024 }')"
  done
  awk -v o="$(column_median "$work/ours" 1)" -v v="$(column_median "$work/vips" 1)" \
      -v oc="$(column_median "$work/ours" 2)" -v vc="$(column_median "$work/vips" 2)" \
      'BEGIN { printf "%-6s ours/vips: wall %.2fx, cpu %.2fx\n", "", o / v, (vc > 0 ? oc / vc : 0) }'
done
printf 'load after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
