#!/bin/sh
# Download of one file over loopback TLS: the daemon's get-file handler
# (bench/protocol_get_file_bench, with the test client) beside nginx serving
# the same file over HTTPS to curl, in one run. Prints MB/s of each, their
# ratio, and each server's CPU seconds per GiB (the client can be the
# bottleneck, so CPU per GiB is the fairer figure).
#
#   bench/download_vs_nginx.sh [BUILD_DIR] [SIZE_MB]     (defaults: build, 1024)
#
# Both servers use an ECDSA P-256 certificate made here and negotiate TLS 1.2
# or newer (TLS 1.3 with AES-GCM on this OpenSSL). nginx runs as one process
# (no master) so its CPU time is that one process's. Without nginx the script
# says so and measures `openssl s_server -WWW` in its place.
set -eu

build=${1:-build}
size_mb=${2:-1024}
bench="$build/bench/protocol_get_file_bench"
[ -x "$bench" ] || { echo "download_vs_nginx: $bench not built" >&2; exit 1; }
command -v curl >/dev/null || { echo "download_vs_nginx: curl not found" >&2; exit 1; }

. "$(dirname "$0")/tls_peer.sh"
. "$(dirname "$0")/nginx_peer.sh"
peer_bench_prepare download "$size_mb" download.bin

if command -v nginx >/dev/null 2>&1; then
  peer=nginx
  start_nginx_peer
else
  peer="openssl s_server -WWW (nginx is not installed)"
  (cd "$work" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$port" -cert cert.pem -key key.pem \
    -min_protocol TLSv1.2) &
  server_pid=$!
fi

wait_for_peer "https://127.0.0.1:$port/cert.pem" "$peer"

echo "Downloading with curl from $peer..."
peer_runs=3
cpu_before=$(cpu_seconds "$server_pid")
speeds=
for _ in $(seq "$peer_runs"); do
  speeds="$speeds $(curl -sk --tlsv1.2 -o /dev/null -w '%{speed_download}' "https://127.0.0.1:$port/download.bin")"
done
cpu_after=$(cpu_seconds "$server_pid")

echo "Downloading with the test client from the daemon's handler..."
QN_BENCH_FILE="$work/download.bin" "$bench" --benchmark_format=json --benchmark_min_time=3 > "$work/ours.json"

python3 - "$work/ours.json" "$size_mb" "$peer_runs" "$cpu_before" "$cpu_after" "$peer" $speeds <<'EOF'
import json, sys
ours_file, size_mb, runs, cpu_before, cpu_after, peer = sys.argv[1:7]
speeds = [float(s) for s in sys.argv[7:]]
bench = json.load(open(ours_file))["benchmarks"][0]
ours_mbs = bench["MB_per_s"]
ours_cpu = bench["server_cpu_s_per_GiB"]
gib = int(size_mb) * int(runs) / 1024.0
peer_mbs = sum(speeds) / len(speeds) / 1e6
peer_cpu = (float(cpu_after) - float(cpu_before)) / gib
print()
print(f"{'server':<48} {'MB/s':>10} {'CPU s/GiB':>10}")
print(f"{'quarnel get file (131072-byte chunks)':<48} {ours_mbs:>10.1f} {ours_cpu:>10.3f}")
print(f"{peer:<48} {peer_mbs:>10.1f} {peer_cpu:>10.3f}")
print()
print(f"MB/s ratio quarnel / peer: {ours_mbs / peer_mbs:.2f}")
if peer_cpu > 0:
    print(f"CPU per GiB ratio quarnel / peer: {ours_cpu / peer_cpu:.2f}")
EOF
