# Sourced by the benchmarks that run beside a peer server over loopback TLS
# (download_vs_nginx.sh, upload_vs_nginx.sh). After `peer_bench_prepare NAME
# SIZE_MB FILE` the caller has: $work, a temporary folder removed at exit
# together with the peer it starts (its pid in $server_pid); $work/FILE of
# SIZE_MB MiB of random bytes; $work/key.pem and $work/cert.pem (ECDSA P-256);
# and $port, a free port on 127.0.0.1.

peer_bench_prepare() {
  bench_name=$1
  work=$(mktemp -d "/tmp/qn-$bench_name-bench-XXXXXX")
  server_pid=
  trap peer_bench_cleanup EXIT
  trap 'exit 1' INT TERM
  echo "Making a file of $2 MiB..."
  head -c "${2}M" /dev/urandom > "$work/$3"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
}

# The peer ends by SIGTERM: its status must not become the script's (set -e).
peer_bench_cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# CPU seconds (user + system) of a process so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

# Waits (bounded) until the URL answers; PEER names the peer in the failure.
wait_for_peer() {
  i=0
  until curl -sk -o /dev/null "$1"; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "$bench_name: $2 did not start" >&2; exit 1; }
    sleep 0.1
  done
}

# The head of a one-process nginx configuration in $work, up to the open
# http block; BODY_TEMP is where it keeps request bodies. The caller writes
# its server block and the closing brace.
nginx_conf_head() {
  mkdir -p "$work/logs"
  cat <<HEAD
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $1;
  proxy_temp_path $work/logs;
  fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs;
  scgi_temp_path $work/logs;
HEAD
}
