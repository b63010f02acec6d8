#!/usr/bin/env bash
# Times batches of photos converted with GNU parallel, as the README's
# "Converting many pages at once" does it, against the same photos as JPEGs
# decoded by djpeg:
#
#   - 15 photos of 1 to 8.4 million pixels (the python3-skimage photographs
#     enlarged, and crops of the page-sized photograph of bench/compare.sh),
#     each a Yalo photo file from pnmtoyalo and the JPEG nearest its size;
#   - each batch converted one page at a time on one core (the reference),
#     one at a time on every core (where a converter that started threads
#     would start them), and with -j N (one job per core) and -j 8 on the
#     same cores;
#   - the processor time of every run (user + system, all its threads) and
#     the wall time of the whole batch.
#
#   bench/batch.sh                   # builds with the release preset (build/)
#   YALO_BUILD=build-x bench/batch.sh      # uses an existing build instead
#   CORES=13,14 ROUNDS=7 bench/batch.sh    # the cores used, the rounds
#
# The configurations run in turn, round after round (each round starting one
# further along), so that the machine's load weighs on all of them alike;
# ratios are taken within a round and their median reported.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/common.sh"
rounds=${ROUNDS:-5}
cores=${CORES:-$(taskset -pc $$ | sed 's/.*: //')}

# ---- tools
need=()
command -v parallel >/dev/null || need+=(parallel)
command -v cjpeg >/dev/null || need+=(libjpeg-turbo-progs)
command -v pamscale >/dev/null || need+=(netpbm)
[ -x /usr/bin/time ] || need+=(time)
bench_install batch "${need[@]}"

# ---- build
bench_programs batch

work=$(mktemp -d)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
cd "$work"

# The cores as a list, and the first of them for the one-core runs.
core_list=$(taskset -c "$cores" sh -c 'taskset -pc $$' | sed 's/.*: //')
ncores=$(taskset -c "$cores" nproc)
one=${core_list%%[,-]*}

# ---- material
bench_skimage batch

fill() {  # source width height: the source enlarged to fill width x height
  pamscale -xyfill "$2" "$3" | pamcut -width "$2" -height "$3"
}
mkdir src
# The page-sized photograph of bench/compare.sh, and crops of it.
pngtopnm "$photos/motorcycle_left.png" | pamflip -r90 | fill - 2550 3300 > src/page.ppm
crop=0
for geometry in 2550x1600+0+0 1920x1080+300+900 1280x1024+1200+2200 2400x1800+100+1400 \
  1600x2400+900+300 1100x1000+50+2250; do
  w=${geometry%%x*} rest=${geometry#*x}
  h=${rest%%+*} rest=${rest#*+}
  crop=$((crop + 1))
  pamcut -left "${rest%%+*}" -top "${rest#*+}" -width "$w" -height "$h" src/page.ppm > "src/crop$crop.ppm"
done
# The other photographs, colour and gray, enlarged to a range of sizes.
pngtopnm "$photos/astronaut.png" | fill - 2048 2048 > src/astronaut.ppm
pngtopnm "$photos/chelsea.png" | fill - 2400 1600 > src/chelsea.ppm
pngtopnm "$photos/coffee.png" | fill - 1800 1200 > src/coffee.ppm
pngtopnm "$photos/ihc.png" | fill - 1536 1536 > src/ihc.ppm
pngtopnm "$photos/motorcycle_right.png" | fill - 2223 1500 > src/motorcycle.ppm
djpeg "$photos/rocket.jpg" | fill - 1280 1920 > src/rocket.ppm
pngtopnm "$photos/camera.png" | fill - 2048 2048 > src/camera.pgm
pngtopnm "$photos/moon.png" | fill - 1536 1536 > src/moon.pgm
mkdir pages jpegs
for image in src/*; do
  name=$(basename "${image%.*}")
  "$pnmtoyalo" "$image" "pages/$name.yalo"
  nearest_jpeg "$image" "$(size "pages/$name.yalo")" "jpegs/$name.jpg" >/dev/null
done
npages=$(ls pages | wc -l)
pixels=$(for image in src/*; do pamfile "$image"; done |
  awk '{ for (i = 1; i < NF; i++) if ($(i + 1) == "by") s += $i * $(i + 2) } END { printf "%.1f", s / 1e6 }')
rm -rf src

# ---- the meter
# Every job is timed by the shell that parallel starts it in, which reads
# the processor time (user + system, all its threads) in milliseconds from
# the kernel; a heavier meter would weigh on the batch's wall time.
export PARALLEL_SHELL=bash
meter() {  # file: a job's command, timed into file
  printf 'TIMEFORMAT="%%3U %%3S"; { time %s >/dev/null 2>&1; } 2> %s' "$2" "$1"
}
# The threads the converter starts are counted apart, by perf's count of
# the clone3 calls of each job, when perf can count them here.
if perf stat -x, -e syscalls:sys_enter_clone3 -o m.txt true 2>/dev/null && grep -q clone3 m.txt; then
  census="perf stat -x, -e syscalls:sys_enter_clone3 -o"
else
  census=
fi

# ---- runs
export LC_ALL=C  # EPOCHREALTIME with a decimal point
declare -A cmd where jobs
add() {  # name command-with-{}-for-input-and-{#}-for-the-job cpus jobs
  cmd[$1]=$2 where[$1]=$3 jobs[$1]=$4
}
# The photos are converted at full resolution, as a batch of pages to print.
add yalo_ref "$yalotopnm -1 {} out/{#}.ppm" "$one" 1
add yalo_one "$yalotopnm -1 {} out/{#}.ppm" "$cores" 1
add yalo_n "$yalotopnm -1 {} out/{#}.ppm" "$cores" "$ncores"
add yalo_8 "$yalotopnm -1 {} out/{#}.ppm" "$cores" 8
add jpeg_ref "djpeg -outfile out/{#}.ppm {}" "$one" 1
add jpeg_n "djpeg -outfile out/{#}.ppm {}" "$cores" "$ncores"
add jpeg_8 "djpeg -outfile out/{#}.ppm {}" "$cores" 8
names=(yalo_ref yalo_one yalo_n yalo_8 jpeg_ref jpeg_n jpeg_8)
input() { case $1 in yalo*) ls pages/*.yalo ;; *) ls jpegs/*.jpg ;; esac; }
run() {  # name round
  local name=$1 t0 t1 f
  rm -rf out m && mkdir out m
  t0=$EPOCHREALTIME
  input "$name" | taskset -c "${where[$name]}" parallel -j "${jobs[$name]}" --halt now,fail=1 \
    "$(meter 'm/{#}' "${cmd[$name]}")" || { echo "batch: $name failed" >&2; exit 1; }
  t1=$EPOCHREALTIME
  cat m/* | awk -v n="$name" -v r="$2" -v w="$(awk "BEGIN { print $t1 - $t0 }")" \
    '{ u += $1 * 1000; s += $2 * 1000 } END { printf "%s %d %.4f %.3f %.3f\n", n, r, w, u + s, u }' >> runs.txt
  rm -rf out
}
threads() {  # name: the threads its jobs start, in a batch of its own
  [ -n "$census" ] || { echo -; return; }
  rm -rf out m && mkdir out m
  input "$1" | taskset -c "${where[$1]}" parallel -j "${jobs[$1]}" "$census m/{#} ${cmd[$1]}"
  cat m/* | awk -F, '/clone3/ { n += $1 } END { print n + 0 }'
  rm -rf out
}
: > runs.txt
for ((r = 0; r < rounds + 1; r++)); do
  for ((i = 0; i < ${#names[@]}; i++)); do
    run "${names[(i + r) % ${#names[@]}]}" "$r"
  done
done
# The first round warms up.
awk '$2 > 0' runs.txt > kept.txt

# ---- table
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
of() {  # name field: the median of one figure (3 wall s, 4 processor ms, 5 user ms)
  awk -v n="$1" -v f="$2" '$1 == n { print $f }' kept.txt | median
}
ratio_of() {  # a b field: the median over rounds of a's figure over b's
  awk -v a="$1" -v b="$2" -v f="$3" '$1 == a { x[$2] = $f } $1 == b { y[$2] = $f }
    END { for (r in x) if (r in y && y[r] > 0) print x[r] / y[r] }' kept.txt | median
}
pps() { awk -v w="$(of "$1" 3)" -v n="$npages" 'BEGIN { printf "%.2f", n / w }'; }
cpu_page() { awk -v c="$(of "$1" 4)" -v n="$npages" 'BEGIN { printf "%.1f", c / n }'; }
row() {  # label name reference
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "${jobs[$2]}" "$(of "$2" 3)" "$(pps "$2")" \
    "$(cpu_page "$2")" "$(ratio_of "$2" "$3" 4)" "$(ratio_of "$2" "$3" 5)" "$(threads "$2")"
}
model=$(lscpu | awk -F: '/Model name/ { sub(/^ +/, "", $2); print $2; exit }')
echo "Machine: $model; cores $core_list ($ncores); $npages photos, $pixels million pixels in all;" \
  "$rounds rounds after one warm-up round."
echo
echo "| Batch | Jobs | Wall (s, median) | Pages/s | CPU ms/page | CPU / one core one at a time | User time / one core one at a time | Threads started |"
echo "|---|---|---|---|---|---|---|---|"
row "yalotopnm -1, one at a time on one core" yalo_ref yalo_ref
row "yalotopnm -1, one at a time on $ncores cores" yalo_one yalo_ref
row "yalotopnm -1, parallel on $ncores cores" yalo_n yalo_ref
row "yalotopnm -1, parallel on $ncores cores" yalo_8 yalo_ref
row "djpeg, one at a time on one core" jpeg_ref jpeg_ref
row "djpeg, parallel on $ncores cores" jpeg_n jpeg_ref
row "djpeg, parallel on $ncores cores" jpeg_8 jpeg_ref
echo

check() {  # description holds
  if awk "BEGIN { exit !($2) }"; then echo "met:     $1"; else echo "NOT MET: $1"; fi
}
echo "Targets:"
for name in yalo_n yalo_8; do
  r=$(ratio_of "$name" yalo_ref 4)
  check "-j ${jobs[$name]} on $ncores cores: processor time per page at most 1.05 x one core one at a time ($r x)" "$r <= 1.05"
done
for pair in "yalo_n jpeg_n" "yalo_8 jpeg_8" "yalo_ref jpeg_ref"; do
  set -- $pair
  echo "pages per second, -j ${jobs[$1]}: $(pps "$1") against djpeg's $(pps "$2") ($(ratio_of "$2" "$1" 3) x djpeg's)"
done
