#!/bin/sh
# Upload of one file over loopback TLS: the daemon's upload handler
# (bench/protocol_upload_bench, with the test client, in 64 KiB and 1 MiB
# chunk frames) beside nginx receiving the same file by HTTPS PUT from curl
# (its DAV module), in one run. Prints MB/s of each, their ratios, and each
# server's CPU seconds per GiB (the client can be the bottleneck, so CPU per
# GiB is the fairer figure).
#
#   bench/upload_vs_nginx.sh [BUILD_DIR] [SIZE_MB]     (defaults: build, 1024)
#
# Both servers negotiate TLS 1.2 or newer with OpenSSL's defaults (TLS 1.3
# with AES-256-GCM on this OpenSSL; the script prints what each used) and
# write into folders of the same file system, without fsync, each run after
# a sync so that no writeback of an earlier one competes. nginx runs as
# one process (no master) so its CPU time is that one process's. Every
# stored copy is removed by the script between runs, outside either
# server's CPU time.
set -eu

build=${1:-build}
size_mb=${2:-1024}
bench="$build/bench/protocol_upload_bench"
[ -x "$bench" ] || { echo "upload_vs_nginx: $bench not built" >&2; exit 1; }
command -v curl >/dev/null || { echo "upload_vs_nginx: curl not found" >&2; exit 1; }
command -v nginx >/dev/null || { echo "upload_vs_nginx: nginx not found (scripts/setup installs it)" >&2; exit 1; }

. "$(dirname "$0")/tls_peer.sh"
peer_bench_prepare upload "$size_mb" upload.bin

mkdir -p "$work/www/put"
{
  nginx_conf_head "$work/www/body"
  cat <<EOF
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location /put/ {
      dav_methods PUT;
      client_max_body_size 0;
    }
  }
}
EOF
} > "$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" &
server_pid=$!

wait_for_peer "https://127.0.0.1:$port/" nginx
peer_tls=$(curl -skv -o /dev/null "https://127.0.0.1:$port/" 2>&1 | sed -n 's/.*SSL connection using \(.*\)$/\1/p')

echo "Uploading with curl to nginx (PUT)..."
peer_runs=3
cpu=0
speeds=
for run in $(seq "$peer_runs"); do
  sync  # no writeback of an earlier run competes with this one
  before=$(cpu_seconds "$server_pid")
  speed=$(curl -sk --tlsv1.2 -T "$work/upload.bin" -o /dev/null -w '%{speed_upload}' \
    "https://127.0.0.1:$port/put/upload-$run.bin")
  after=$(cpu_seconds "$server_pid")
  cmp -s "$work/upload.bin" "$work/www/put/upload-$run.bin" || { echo "upload_vs_nginx: nginx stored a bad copy" >&2; exit 1; }
  rm -f "$work/www/put/upload-$run.bin"
  cpu=$(echo "$cpu $before $after" | awk '{ print $1 + $3 - $2 }')
  speeds="$speeds $speed"
done

echo "Uploading with the test client to the daemon's handler..."
sync
QN_BENCH_FILE="$work/upload.bin" "$bench" --benchmark_format=json --benchmark_min_time=3 > "$work/ours.json"

python3 - "$work/ours.json" "$size_mb" "$peer_runs" "$cpu" "$peer_tls" $speeds <<'EOF'
import json, sys
ours_file, size_mb, runs, peer_cpu_total, peer_tls = sys.argv[1:6]
speeds = [float(s) for s in sys.argv[6:]]
gib = int(size_mb) * int(runs) / 1024.0
peer_mbs = sum(speeds) / len(speeds) / 1e6
peer_cpu = float(peer_cpu_total) / gib
print()
print(f"{'server':<44} {'MB/s':>10} {'CPU s/GiB':>10}   TLS")
rows = []
for bench in json.load(open(ours_file))["benchmarks"]:
    chunk = int(bench["name"].split("/")[1])
    label = f"quarnel upload ({chunk // 1024} KiB chunks)"
    rows.append((label, bench["MB_per_s"], bench["server_cpu_s_per_GiB"]))
    print(f"{label:<44} {bench['MB_per_s']:>10.1f} {bench['server_cpu_s_per_GiB']:>10.3f}   {bench.get('label', '')}")
print(f"{'nginx PUT (curl)':<44} {peer_mbs:>10.1f} {peer_cpu:>10.3f}   {peer_tls}")
print()
for label, mbs, cpu in rows:
    ratio_cpu = f"{cpu / peer_cpu:.2f}" if peer_cpu > 0 else "n/a"
    print(f"{label}: MB/s ratio to nginx {mbs / peer_mbs:.2f}, CPU per GiB ratio {ratio_cpu}")
EOF
