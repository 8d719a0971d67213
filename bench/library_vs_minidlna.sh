#!/usr/bin/env bash
# The library's scan and metadata beside minidlnad on the same tree, in one
# run: minidlnad's full scan (a new database: walk, tags and EXIF of every
# media file) and its non-destructive rescan of the unchanged tree
# (`minidlnad -r`), then bench/scan_bench (cold scan to IDLE with the pause
# off, warm restart, the floor; and the cold scan with the default pause when
# QN_BENCH_DEFAULT_PAUSE=1) and bench/metadata_bench (the metadata of the
# whole tree with quarnel_mediainfo under its default CPU limit and with the
# limit off).
#
#   bench/library_vs_minidlna.sh BUILD_DIR [TREE]
#
# TREE defaults to a new tree of bench/make_media_tree.py on /dev/shm.
# minidlnad runs as this user with its own configuration, database and log in
# a temporary folder, on the loopback interface only; never as the system
# service.
set -euo pipefail

build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /dev/shm/qn-vs-minidlna-XXXXXX)
minidlna_pid=""
cleanup() {
  if [ -n "$minidlna_pid" ]; then kill "$minidlna_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

tree=${2:-}
if [ -z "$tree" ]; then
  tree="$work/tree"
  python3 "$here/make_media_tree.py" "$tree"
fi
tree=$(realpath "$tree")

load() { cut -d' ' -f1-3 /proc/loadavg; }

# Seconds from start until minidlnad logs the end of its scan.
minidlna_scan() {
  local flags=$1
  mkdir -p "$work/minidlna/db" "$work/minidlna/log"
  cat > "$work/minidlna/minidlna.conf" <<CONF
media_dir=$tree
db_dir=$work/minidlna/db
log_dir=$work/minidlna/log
network_interface=lo
port=18200
inotify=no
friendly_name=qn-bench
log_level=general,artwork,database,inotify,scanner,metadata,http,ssdp,tivo=warn,scanner=info
CONF
  : > "$work/minidlna/log/minidlna.log"
  rm -f "$work/minidlna/pid"
  local start end
  start=$(date +%s.%N)
  # shellcheck disable=SC2086
  /usr/bin/time -f "%U %S" -o "$work/minidlna/cpu" \
    minidlnad -S -f "$work/minidlna/minidlna.conf" -P "$work/minidlna/pid" $flags &
  local timer=$!
  while [ ! -s "$work/minidlna/pid" ]; do sleep 0.01; done
  minidlna_pid=$(cat "$work/minidlna/pid")
  while ! grep -q "Scanning $tree finished" "$work/minidlna/log/minidlna.log" 2>/dev/null; do
    if ! kill -0 "$minidlna_pid" 2>/dev/null; then
      echo "minidlnad ended early:" >&2
      cat "$work/minidlna/log/minidlna.log" >&2
      return 1
    fi
    sleep 0.05
  done
  end=$(date +%s.%N)
  kill "$minidlna_pid"
  wait "$timer" 2>/dev/null || true
  minidlna_pid=""
  # Wall seconds, then the CPU seconds of minidlnad and its scanner child.
  echo "$(echo "$end - $start" | bc) s, cpu $(awk '{print $1 + $2}' "$work/minidlna/cpu") s"
}

echo "tree: $tree ($(find "$tree" -type f | wc -l) files)"
full=$(minidlna_scan "-R")
echo "minidlnad full scan (-R): ${full}  load $(load)"
rescan=$(minidlna_scan "-r")
echo "minidlnad no-change rescan (-r): ${rescan}  load $(load)"

QN_BENCH_TREE="$tree" QN_BENCH_DEFAULT_PAUSE=${QN_BENCH_DEFAULT_PAUSE:-1} "$build/bench/scan_bench" --benchmark_counters_tabular=true
echo "load $(load)"
QN_BENCH_TREE="$tree" QN_BENCH_CPU_LIMIT=50 "$build/bench/metadata_bench" --benchmark_counters_tabular=true
echo "load $(load)"
QN_BENCH_TREE="$tree" QN_BENCH_CPU_LIMIT=0 "$build/bench/metadata_bench" --benchmark_counters_tabular=true
echo "load $(load)"
