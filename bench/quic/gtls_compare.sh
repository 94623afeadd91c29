#!/usr/bin/env bash
# What ngtcp2 with GnuTLS does here on its own: Debian's sample HTTP/3 server and client
# (ngtcp2-server's gtlsserver, ngtcp2-client's gtlsclient) move one file of SIZE_MB over loopback.
# Prints MB/s and the CPU seconds both processes used per MB.
set -euo pipefail
SIZE_MB="${1:-1024}"
tmp="$(mktemp -d)"
trap 'kill "${srv:-0}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=vexil -days 1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
mkdir -p "$tmp/www" "$tmp/down"
head -c "$((SIZE_MB << 20))" /dev/zero | tr '\0' 'q' > "$tmp/www/blob"
port=$(( 40000 + RANDOM % 20000 ))
gtlsserver -q -d "$tmp/www" \
  --max-stream-data-bidi-local=4194304 --max-data=16777216 127.0.0.1 "$port" "$tmp/key.pem" "$tmp/cert.pem" \
  >/dev/null 2>&1 &
srv=$!
sleep 0.5
start=$(date +%s.%N)
/usr/bin/time -f '%U %S' -o "$tmp/cli.time" gtlsclient -q --exit-on-all-streams-close --download "$tmp/down" \
  --max-stream-data-bidi-local=4194304 --max-data=16777216 127.0.0.1 "$port" "https://127.0.0.1:$port/blob" \
  >/dev/null 2>&1
end=$(date +%s.%N)
hz=$(getconf CLK_TCK)
srv_cpu=$(awk -v hz="$hz" '{print ($14 + $15) / hz}' "/proc/$srv/stat")
kill "$srv"; wait "$srv" 2>/dev/null || true
got=$(stat -c %s "$tmp/down/blob" 2>/dev/null || echo 0)
secs=$(echo "$end - $start" | bc -l)
cpu=$(awk -v s="$srv_cpu" '{s += $1 + $2} END {print s}' "$tmp/cli.time")
mb=$(echo "$got / 1048576" | bc -l)
printf 'gtlsserver -> gtlsclient: %d MiB in %.2f s = %.0f MB/s, %.2f ms CPU per MB (both processes)\n' \
  "$((got >> 20))" "$secs" "$(echo "$got / 1000000 / $secs" | bc -l)" "$(echo "$cpu * 1000 / ($got / 1000000)" | bc -l)"
