#!/usr/bin/env bash
# Scan speed against b3sum on the same mod-like files in the same run, and the
# peak memory of scanning one 4 GiB file.
#
#   bench/scan_vs_b3sum.sh [work-folder]     (default: a fresh folder under /tmp)
#
# Needs scan_bench from the build folder $KALVRETH_BUILD (default
# /work/main/build, configured with -DKALVRETH_BENCH=ON), b3sum, /usr/bin/time,
# openssl and bc (Debian packages b3sum, time, openssl, bc). REPS (default 3)
# sets the repetitions; MAX_TRIES (default 10) how often a run disturbed by
# other programs is repeated. Everything it creates is removed at the end.
set -euo pipefail

build=${KALVRETH_BUILD:-/work/main/build}
scan_bench=$build/bench/scan_bench
reps=${REPS:-3}

if [[ ! -x $scan_bench ]]; then
  echo "scan_bench not found at $scan_bench: build it (ninja -C $build scan_bench) or set KALVRETH_BUILD" >&2
  exit 1
fi
command -v b3sum >/dev/null || { echo "b3sum missing: apt-get install b3sum" >&2; exit 1; }
if [[ ! -x /usr/bin/time ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get install -y -qq time >/dev/null
  else
    echo "/usr/bin/time missing: apt-get install time" >&2
    exit 1
  fi
fi

parent=${1:-/tmp}
mkdir -p "$parent"
work=$(mktemp -d "$parent/kalvreth-scan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mods=$work/mods
mkdir "$mods"

# A deterministic stream of pseudo-random bytes (hashing cost does not depend on
# the content, but the files should not be sparse or compressible).
random_file() {  # path size seed
  # openssl ends on SIGPIPE once head has enough, so only head's status counts.
  { openssl enc -aes-128-ctr -nosalt -pass "pass:$3" -pbkdf2 </dev/zero 2>/dev/null || true; } | head -c "$2" >"$1"
}

echo "creating mod-like files in $mods ..."
mib=$((1024 * 1024))
i=0
for size_mib in 640 512 384 320; do
  random_file "$mods/big_map_$i.scs" $((size_mib * mib)) "big$i"
  i=$((i + 1))
done
# Many small ones, log-uniform from 4 KiB to 4 MiB, until the set reaches 2 GiB.
total=$(du -sb "$mods" | cut -f1)
target=$((2048 * mib + 64 * mib))
RANDOM=7
n=0
while ((total < target || n < 300)); do
  r=$RANDOM  # drawn here: a command substitution would not advance the sequence
  size=$(awk -v r="$r" 'BEGIN { printf "%d", 4096 * 2 ^ (10 * r / 32767) }')
  ext=$([[ $((n % 3)) -eq 0 ]] && echo zip || echo scs)
  random_file "$mods/mod_$n.$ext" "$size" "small$n"
  total=$((total + size))
  n=$((n + 1))
done
files=$(find "$mods" -type f | wc -l)
bytes=$(du -sb "$mods" | cut -f1)
printf 'set: %d files, %.2f GiB (4 large, %d small)\n' "$files" "$(echo "$bytes / 1073741824" | bc -l)" "$n"

# Warm the page cache so both sides read from memory.
cat "$mods"/* >/dev/null
b3sum --no-mmap "$mods"/* >/dev/null

# The scan uses both cores, so other programs running meanwhile skew the ratio.
# Each timing also notes how much CPU time the rest of the machine used while
# it ran; a run pair where that was more than a few percent is repeated (up to
# $max_tries times), and the summary says if no quiet pair was found.
max_tries=${MAX_TRIES:-10}
hz=$(getconf CLK_TCK)
busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }
timed() {  # command... -> "wall other_cpu" in seconds
  local before after
  before=$(busy_ticks)
  /usr/bin/time -f '%e %U %S' -o "$work/time.out" "$@" >/dev/null
  after=$(busy_ticks)
  awk -v b="$before" -v a="$after" -v hz="$hz" '{ other = (a - b) / hz - $2 - $3; printf "%s %.3f\n", $1, (other < 0 ? 0 : other) }' \
    "$work/time.out"
}
quiet() {  # wall other -> true when the rest of the machine stayed (nearly) idle
  (($(echo "$2 <= 0.05 + 0.05 * $1" | bc -l)))
}

echo "load average before timing: $(cut -d' ' -f1-3 /proc/loadavg)"
best_scan=
best_b3sum=
noisy=0
for ((r = 1; r <= reps; r++)); do
  for ((try = 1; try <= max_tries; try++)); do
    read -r scan scan_other < <(timed "$scan_bench" "$mods")
    read -r ref ref_other < <(timed b3sum --no-mmap "$mods"/*)
    printf 'run %d: scan_bench %.3f s, b3sum --no-mmap %.3f s (other programs used %.2f s and %.2f s of CPU)\n' \
      "$r" "$scan" "$ref" "$scan_other" "$ref_other"
    if quiet "$scan" "$scan_other" && quiet "$ref" "$ref_other"; then break; fi
    if ((try == max_tries)); then
      noisy=1
    else
      sleep 2
    fi
  done
  if [[ -z $best_scan ]] || (($(echo "$scan < $best_scan" | bc -l))); then best_scan=$scan; fi
  if [[ -z $best_b3sum ]] || (($(echo "$ref < $best_b3sum" | bc -l))); then best_b3sum=$ref; fi
done
echo "load average after timing: $(cut -d' ' -f1-3 /proc/loadavg)"
if ((noisy)); then echo "warning: the machine was busy with other programs during some runs; the ratio is pessimistic"; fi
printf 'best of %d: scan_bench %.3f s, b3sum --no-mmap %.3f s, ratio scan/b3sum %.3f\n' \
  "$reps" "$best_scan" "$best_b3sum" "$(echo "$best_scan / $best_b3sum" | bc -l)"

# Peak memory of one large scan: it must not grow with the file size.
rm -rf "$mods"
big=$work/big
mkdir "$big"
echo "creating one 4 GiB file ..."
random_file "$big/huge.scs" $((4096 * mib)) huge
peak() {  # command... -> max resident set size in KiB
  /usr/bin/time -v -o "$work/time.out" "$@" >/dev/null
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.out"
}
scan_kib=$(peak "$scan_bench" "$big")
b3sum_kib=$(peak b3sum --no-mmap "$big/huge.scs")
echo "peak RSS scanning one 4 GiB file: scan_bench $scan_kib KiB, b3sum --no-mmap $b3sum_kib KiB"
