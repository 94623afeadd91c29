#!/bin/sh
# Import of a 1 GiB file into a fresh library (hash, copy into the blob store, one operation)
# against sha256sum of the same file, the hashing floor. Both run with the file in the page cache.
#   bench/repo/import_compare.sh [build-dir]
set -eu
build=${1:-$(dirname "$0")/../../build/h-repo-rel}
bench="$build/bench/repo/repo_bench"
[ -x "$bench" ] || { echo "build repo_bench first ($bench)" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/var/tmp}/repo-import.XXXXXX")
trap 'rm -rf "$dir"' EXIT
f="$dir/one-gib.bin"
head -c 1073741824 /dev/urandom > "$f"
sync
sha256sum "$f" > /dev/null  # warm the page cache
start=$(date +%s.%N)
sha256sum "$f" > /dev/null
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "sha256sum: %.0f MB/s (%.2f s)\n", 1073.741824 / (e - s), e - s }'
REPO_BENCH_FILE="$f" "$bench" --benchmark_filter=BM_ImportFile
