#!/usr/bin/env bash
# Builds the encoder benchmark (bench preset settings), runs our encoder and
# xdelta3 on the same pairs and prints the total encoded size and time of
# each side by side.
#
#   bench/encode_vs_xdelta.sh [BUILD_DIR]     (default: build/bench)
#
# xdelta3 is only a yardstick: install it with `apt-get install -y xdelta3`;
# without it its rows report an error and ours still run.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$src_dir/build/bench}

cmake -S "$src_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
  -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" -j8 --target encode_bench >/dev/null

csv=$("$build_dir/bench/encode_bench" --benchmark_format=csv 2>/dev/null)

# CSV header: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,
# items_per_second,label,error_occurred,error_message,"encoded","pairs"
echo "$csv" | awk -F, '
  NR == 1 {
    for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }
    printf "%-50s %6s %14s %12s %10s\n", "benchmark", "pairs", "encoded bytes", "time", "MB/s"
    next
  }
  {
    name = $1; gsub(/"/, "", name)
    if ($col["error_occurred"] == "true") {
      msg = $col["error_message"]; gsub(/"/, "", msg)
      printf "%-50s skipped: %s\n", name, msg
      next
    }
    label = $col["label"]; gsub(/"|encoded=/, "", label)
    printf "%-50s %6d %14s %9.1f %2s %10.1f\n", name, $col["pairs"], label,
           $col["real_time"], $col["time_unit"], $col["bytes_per_second"] / 1e6
  }'
