#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds (default 60), all at once.
#
#   fuzz/run.sh [SECONDS] [BUILD_DIR]
#
# Builds the targets with clang++ in BUILD_DIR (default build-fuzz) if needed,
# writes fresh seeds from our encoders, replays fuzz/regressions, then fuzzes.
# Working corpora, logs and any failing inputs go to fuzz/corpus-work/.
# Exits non-zero when a regression fails again or the fuzzer finds a crash,
# a leak or an out-of-memory; those inputs are listed, and so are inputs that
# ran past the timeout, which are leads rather than failures (see below).
#
# Environment: FUZZ_TARGETS (default "iff jb2 iw44 page"), FUZZ_TIMEOUT
# (seconds per input, default 10), FUZZ_RSS_MB (default 512: the decoder's limits keep
# every input far below it, so an input that passes it is a finding).
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build-fuzz}
targets=${FUZZ_TARGETS:-iff jb2 iw44 page}
timeout=${FUZZ_TIMEOUT:-10}
rss=${FUZZ_RSS_MB:-512}
work=fuzz/corpus-work
# An input may hold the decoder's 256 MiB plus a rendering's 64 MiB; the
# sanitizer's default quarantine of 256 MiB of freed memory on top of that
# would pass the RSS limit without any fault of the input's.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=32}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DYALO_BUILD_FUZZERS=ON -DYALO_BUILD_TESTS=OFF || exit 1
fi
cmake --build "$build" --target fuzzers || exit 1

mkdir -p "$work"
rm -rf "$work/seeds"
"$build/fuzz/make_fuzz_seeds" "$work/seeds" || exit 1

status=0
for t in $targets; do
  mkdir -p "$work/$t" "$work/artifacts/$t" "fuzz/regressions/$t"
  # Every input that ever failed must pass before anything new is tried.
  if compgen -G "fuzz/regressions/$t/*" >/dev/null; then
    if ! "$build/fuzz/fuzz_$t" -timeout="$timeout" -rss_limit_mb="$rss" \
        fuzz/regressions/$t/* >"$work/$t-regressions.log" 2>&1; then
      echo "fuzz_$t: a regression input fails again; see $work/$t-regressions.log"
      status=1
    fi
  fi
done

pids=()
for t in $targets; do
  dict=()
  case $t in iff|page) dict=(-dict=fuzz/yalo.dict) ;; esac
  # Fork mode keeps the campaign going after a finding, so that one known
  # failure does not hide the others; each one still leaves its input.
  "$build/fuzz/fuzz_$t" "${dict[@]}" -fork=1 -ignore_crashes=1 -ignore_ooms=1 \
    -ignore_timeouts=1 -max_total_time="$seconds" -timeout="$timeout" \
    -rss_limit_mb="$rss" -malloc_limit_mb="$rss" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$t/" \
    "$work/$t" "$work/seeds/$t" "fuzz/regressions/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do
  wait "$p"
done

for t in $targets; do
  last=$(grep -E '^#[0-9]+: cov' "$work/$t.log" | tail -1)
  runs=$(echo "$last" | sed -E 's/^#([0-9]+):.*/\1/')
  cov=$(echo "$last" | grep -oE 'cov: [0-9]+')
  found=$(ls "$work/artifacts/$t" 2>/dev/null | grep -v '^timeout-')
  slow=$(ls "$work/artifacts/$t" 2>/dev/null | grep '^timeout-')
  echo "fuzz_$t: ${runs:-?} runs, ${cov:-cov: ?}, corpus $(ls "$work/$t" | wc -l) inputs"
  if [ -n "$found" ]; then
    status=1
    for f in $found; do
      echo "  found $work/artifacts/$t/$f"
    done
    grep -m1 -E 'ERROR|SUMMARY' "$work/$t.log" | sed 's/^/  /'
  fi
  # The instrumented targets run some twenty times slower than the converter,
  # so an input past the timeout here is a lead, not a failure: the bounds
  # (ten seconds, 1 GiB, in the release build) are what tests/HostileInputTest
  # checks on every file of fuzz/regressions/resource.
  for f in $slow; do
    echo "  slow input (check it against the release converter): $work/artifacts/$t/$f"
  done
done
exit $status
