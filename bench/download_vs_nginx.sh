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

work=$(mktemp -d /tmp/qn-download-bench-XXXXXX)
server_pid=
# The peer ends by SIGTERM: its status must not become the script's (set -e).
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "Making a file of $size_mb MiB..."
head -c "${size_mb}M" /dev/urandom > "$work/download.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# CPU seconds (user + system) of a process so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

if command -v nginx >/dev/null 2>&1; then
  peer=nginx
  mkdir -p "$work/logs"
  cat > "$work/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/logs;
  proxy_temp_path $work/logs;
  fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs;
  scgi_temp_path $work/logs;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work;
  }
}
EOF
  nginx -p "$work" -c "$work/nginx.conf" &
  server_pid=$!
else
  peer="openssl s_server -WWW (nginx is not installed)"
  (cd "$work" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$port" -cert cert.pem -key key.pem \
    -min_protocol TLSv1.2) &
  server_pid=$!
fi

# Wait (bounded) for the peer to listen.
i=0
until curl -sk -o /dev/null "https://127.0.0.1:$port/cert.pem"; do
  i=$((i + 1))
  [ "$i" -lt 100 ] || { echo "download_vs_nginx: $peer did not start" >&2; exit 1; }
  sleep 0.1
done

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
