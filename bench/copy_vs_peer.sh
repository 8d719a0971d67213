#!/bin/sh
# Copy of one file from another server over loopback TLS, written to disk:
# the outgoing get-file request of a server-to-server copy
# (bench/protocol_copy_bench, both servers' sides in one process) beside the
# test client's plain get-file of the same file to disk, and beside curl
# fetching the same file from nginx over HTTPS into a file. Prints MB/s and
# CPU seconds per GiB (server and client together) of each, and the ratios.
#
#   bench/copy_vs_peer.sh [BUILD_DIR] [SIZE_MB]     (defaults: build, 1024)
set -eu

build=${1:-build}
size_mb=${2:-1024}
bench="$build/bench/protocol_copy_bench"
[ -x "$bench" ] || { echo "copy_vs_peer: $bench not built" >&2; exit 1; }
command -v curl >/dev/null || { echo "copy_vs_peer: curl not found" >&2; exit 1; }
command -v nginx >/dev/null || { echo "copy_vs_peer: nginx not found" >&2; exit 1; }

. "$(dirname "$0")/tls_peer.sh"
. "$(dirname "$0")/nginx_peer.sh"
peer_bench_prepare copy "$size_mb" source.bin

start_nginx_peer
wait_for_peer "https://127.0.0.1:$port/cert.pem" nginx

echo "Copying with curl from nginx into a file..."
runs=3
# Each run: curl's speed, and the CPU seconds of curl and nginx together.
peer=$(python3 - "$work" "$port" "$server_pid" "$runs" <<'PY'
import os, resource, subprocess, sys
work, port, pid, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
hz = os.sysconf("SC_CLK_TCK")
def server_cpu():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / hz
speeds, cpu = [], 0.0
for _ in range(runs):
    before = server_cpu()
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(["curl", "-sk", "--tlsv1.2", "-o", f"{work}/fetched.bin", "-w", "%{speed_download}",
                          f"https://127.0.0.1:{port}/source.bin"], capture_output=True, text=True, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu += (after.ru_utime - children.ru_utime) + (after.ru_stime - children.ru_stime) + server_cpu() - before
    speeds.append(out.stdout.strip())
    os.remove(f"{work}/fetched.bin")
print(cpu, *speeds)
PY
)
cpu=${peer%% *}
speeds=${peer#* }

echo "Copying with the outgoing request and with the test client..."
QN_BENCH_FILE="$work/source.bin" "$bench" --benchmark_format=json --benchmark_min_time=3 > "$work/ours.json"

python3 - "$work/ours.json" "$size_mb" "$runs" "$cpu" $speeds <<'PY'
import json, sys
ours_file, size_mb, runs, cpu = sys.argv[1:5]
speeds = [float(s) for s in sys.argv[5:]]
rows = {b["name"].split("/")[0]: b for b in json.load(open(ours_file))["benchmarks"]}
copy = rows["BM_CopyWithOutgoingRequest"]
plain = rows["BM_PlainGetFileToDisk"]
peer_mbs = sum(speeds) / len(speeds) / 1e6
peer_cpu = float(cpu) / (int(size_mb) * int(runs) / 1024.0)
print()
print(f"{'copy (to disk, both ends)':<44} {'MB/s':>10} {'CPU s/GiB':>10}")
print(f"{'quarnel server-to-server copy':<44} {copy['MB_per_s']:>10.1f} {copy['cpu_s_per_GiB']:>10.3f}")
print(f"{'quarnel get file, test client':<44} {plain['MB_per_s']:>10.1f} {plain['cpu_s_per_GiB']:>10.3f}")
print(f"{'nginx + curl (HTTPS)':<44} {peer_mbs:>10.1f} {peer_cpu:>10.3f}")
print()
print(f"CPU per GiB, copy / plain get file: {copy['cpu_s_per_GiB'] / plain['cpu_s_per_GiB']:.2f}")
print(f"MB/s, copy / plain get file: {copy['MB_per_s'] / plain['MB_per_s']:.2f}")
print(f"MB/s, copy / nginx + curl: {copy['MB_per_s'] / peer_mbs:.2f}")
PY
