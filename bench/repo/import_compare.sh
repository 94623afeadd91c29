#!/bin/sh
# Import of a 1 GiB file into a fresh library against the work it cannot avoid, side by side:
#   - `openssl dgst -sha256` of the same file: the hashing floor (the import hashes with the same
#     OpenSSL SHA-256; coreutils' sha256sum is a slower portable SHA-256 and would flatter it);
#   - `cp` of the same file into the same file system: the copy floor;
#   - `cp` and then `sync -d` of the copy: the copy with its fdatasync, which the import also pays
#     (the blob is flushed to disk before it is named).
# The import reads the file once, hashing and writing in the same pass, so its floor is the slower
# of the hashing and the durable copy, not their sum. Every run starts with the file in the page
# cache; the sides alternate run by run, and each ratio is taken within one round (anchor time /
# import time: 1.0 means the import is as fast as the anchor). The library's Init is outside the
# timed part of the import, and none of the anchors has one.
#   bench/repo/import_compare.sh [build-dir] [runs]
set -eu
build=${1:-$(dirname "$0")/../../build/release}
runs=${2:-5}
bench="$build/bench/repo/repo_bench"
[ -x "$bench" ] || { echo "build repo_bench first ($bench)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is needed" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/var/tmp}/repo-import.XXXXXX")
trap 'rm -rf "$dir"' EXIT
f="$dir/one-gib.bin"
head -c 1073741824 /dev/urandom > "$f"
sync
cat "$f" > /dev/null  # warm the page cache

now() { date +%s.%N; }
secs() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.4f", e - s }'; }

out="$dir/times"
: > "$out"
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  s=$(now); openssl dgst -sha256 "$f" > /dev/null; e=$(now); t_ssl=$(secs "$s" "$e")
  s=$(now); cp "$f" "$dir/copy"; e=$(now); t_cp=$(secs "$s" "$e")
  rm -f "$dir/copy"; sync
  s=$(now); cp "$f" "$dir/copy"; sync -d "$dir/copy"; e=$(now); t_cps=$(secs "$s" "$e")
  rm -f "$dir/copy"; sync
  # The import's own timing (Init excluded), in milliseconds.
  t_imp=$(REPO_BENCH_FILE="$f" "$bench" --benchmark_filter=BM_ImportFile --benchmark_format=csv 2>/dev/null |
          awk -F, '/BM_ImportFile/ { printf "%.4f", $3 / 1000 }')
  rm -rf "$dir/repo-bench-import"; sync
  echo "$i $t_ssl $t_cp $t_cps $t_imp" | tee -a "$out"
done
awk '
function stats(name, arr, n,    i, j, t, med) {
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t }
  med = (n % 2) ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2
  printf "%-34s %6.2f %6.2f %6.2f\n", name, arr[1], med, arr[n]
}
{ n++; ssl[n] = $2; cp[n] = $3; cps[n] = $4; imp[n] = $5
  r1[n] = $2 / $5; r2[n] = $3 / $5; r3[n] = $4 / $5; m = ($2 > $4 ? $2 : $4); r4[n] = m / $5 }
END {
  printf "%-34s %6s %6s %6s\n", "seconds / ratio (anchor / import)", "min", "median", "max"
  stats("openssl dgst -sha256 (s)", ssl, n); stats("cp (s)", cp, n); stats("cp + sync -d (s)", cps, n)
  stats("import (s)", imp, n)
  stats("openssl / import", r1, n); stats("cp / import", r2, n); stats("(cp + sync -d) / import", r3, n)
  stats("max(openssl, cp + sync -d) / import", r4, n)
}' "$out"
