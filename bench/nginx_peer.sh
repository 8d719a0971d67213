# Sourced after tls_peer.sh by the benchmarks that measure nginx serving a
# file of $work over HTTPS (copy_vs_peer.sh, download_vs_nginx.sh), once
# peer_bench_prepare has run. `start_nginx_peer` starts nginx as one process
# serving $work on 127.0.0.1:$port with the certificate made there (TLS 1.2
# or newer, sendfile); its pid is left in $server_pid so that the cleanup at
# exit stops it.

start_nginx_peer() {
  {
    nginx_conf_head "$work/logs"
    cat <<CONF
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work;
  }
}
CONF
  } > "$work/nginx.conf"
  nginx -p "$work" -c "$work/nginx.conf" &
  server_pid=$!
}
