#!/usr/bin/env bash
# Times yalotopnm against the decoders of the formats people would use in
# its place, on the same content at about the same file size:
#
#   (a) a 300 dpi letter page of text, 2550 x 3300, bilevel: Yalo, JBIG1
#       (jbgtopbm) and G4 TIFF (tiffcp);
#   (b) a colour photograph of 2550 x 3300: Yalo (IW44), JPEG 2000
#       (opj_decompress, one thread and its default threads) and JPEG (djpeg);
#   (c) a compound page of both, with its peak memory at the default scale
#       and at full resolution, against djpeg of the page as a JPEG at
#       quality 75 and as the JPEG nearest its size;
#   (d) views of the photograph through the library (examples/yalo_view.c,
#       which decodes only the chunks that a view shows): a thumbnail fitted
#       into 200 x 150 against djpeg -scale 1/8, a screen view fitted into
#       1920 x 1080 against djpeg -scale 1/2.
#
#   bench/compare.sh                 # builds with the release preset (build/)
#   YALO_BUILD=build-x bench/compare.sh    # uses an existing build instead
#
# Every program decodes a file to a new file, as a whole process. Run as root on
# a machine that lacks a tool, the script installs it from Debian; the page
# comes from the PDF manual of libtasn1-doc, the photographs from the
# python3-skimage package (downloaded and unpacked, not installed).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/common.sh"
runs=${RUNS:-15}

# ---- tools
need=()
command -v pbmtojbg >/dev/null || need+=(jbigkit-bin)
command -v tiffcp >/dev/null || need+=(libtiff-tools)
command -v opj_compress >/dev/null || need+=(libopenjp2-tools)
command -v cjpeg >/dev/null || need+=(libjpeg-turbo-progs)
[ -x /usr/bin/time ] || need+=(time)
command -v pamscale >/dev/null || need+=(netpbm)
command -v pdftoppm >/dev/null || need+=(poppler-utils)
pdf=/usr/share/doc/libtasn1-doc/libtasn1.pdf
[ -f "$pdf" ] || need+=(libtasn1-doc)
bench_install compare "${need[@]}"

# ---- build
bench_programs compare
[ -f "$build/libyalo.a" ] || { echo "compare: $build/libyalo.a is missing" >&2; exit 1; }

work=$(mktemp -d)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
cd "$work"

# ---- material
bench_skimage compare

# (a) Page 20 of the manual, a page of running text, at 300 dpi: letter
# size is exactly 2550 x 3300. Rendered in gray and thresholded at half.
pdftoppm -r 300 -f 20 -l 20 -singlefile -gray "$pdf" gray
pamthreshold -simple -threshold 0.5 gray.pgm 2>/dev/null | pamtopnm > text.pbm
"$pnmtoyalo" text.pbm text.yalo
pbmtojbg text.pbm text.jbg
pnmtotiff -g4 text.pbm > text.tif 2>/dev/null

# (b) A detailed photograph, turned upright and enlarged to fill the page.
pngtopnm "$photos/motorcycle_left.png" | pamflip -r90 | pamscale -xyfill 2550 3300 |
  pamcut -width 2550 -height 3300 > photo.ppm
"$pnmtoyalo" photo.ppm photo.yalo
target=$(size photo.yalo)
raw=$((2550 * 3300 * 3))
# JPEG 2000 at the same compression ratio; JPEG at the quality whose size
# comes closest.
opj_compress -i photo.ppm -o photo.jp2 -r "$(awk -v r=$raw -v t=$target 'BEGIN { printf "%.3f", r / t }')" >/dev/null
quality=$(nearest_jpeg photo.ppm "$target" photo.jpg)

# (b2) A 3840 x 2160 photo (the same photograph, turned back and cut to a
# screen's shape) at 1.7 bits a pixel, where the coefficient decoding weighs
# most; JPEG 2000 at the same size.
pngtopnm "$photos/motorcycle_left.png" | pamscale -xyfill 3840 2160 | pamcut -width 3840 -height 2160 > big.ppm
"$pnmtoyalo" -size $((3840 * 2160 * 17 / 80)) big.ppm big.yalo
opj_compress -i big.ppm -o big.jp2 -r "$(awk -v r=$((3840 * 2160 * 3)) -v t="$(size big.yalo)" 'BEGIN { printf "%.3f", r / t }')" >/dev/null

# (c) The page in colour on cream paper with a photograph set into it.
ppmmake rgb:fb/f5/e6 2550 3300 > paper.ppm
pgmtoppm white gray.pgm > gray.ppm 2>/dev/null || pamtopnm gray.pgm > gray.ppm
pamarith -minimum gray.ppm paper.ppm > cream.ppm
pngtopnm "$photos/coffee.png" | pamscale -xsize 1500 -ysize 1000 > inset.ppm
pamcomp -xoff 525 -yoff 1500 inset.ppm cream.ppm > compound.ppm
"$pnmtoyalo" -compound compound.ppm compound.yalo

# The JPEG of the page nearest its size (the smallest JPEG may still be
# larger), and the page as it would commonly be kept, at quality 75.
target=$(size compound.yalo)
compound_quality=$(nearest_jpeg compound.ppm "$target" compound.jpg)
cjpeg -quality 75 compound.ppm > compound75.jpg

# (d) The view maker, linked with the static library as yalotopnm is.
view_cc=(cc -O2 -std=c99 "$root/examples/yalo_view.c" -I"$root/include" "$build/libyalo.a" -lstdc++ -lm -lpthread)
"${view_cc[@]}" -static -o yalo_view 2>/dev/null || "${view_cc[@]}" -o yalo_view

# The bilevel page must come back exactly.
"$yalotopnm" -1 text.yalo check.pbm
cmp -s check.pbm text.pbm || { echo "compare: text.yalo does not decode to its page" >&2; exit 1; }

# ---- timing
# Every run writes a new file, as a user converting a page does: truncating
# the previous run's output instead would wait for the kernel to finish
# writing it out, and that wait would land on whichever program opens its
# output soonest (yalotopnm opens its output last, once the first row is
# ready), not on the decoding.
#
# The programs compared on one content run in turn, run after run (each
# round starting one further along), so that a change in the machine's load
# weighs on all of them alike instead of on whichever ran while it lasted.
export LC_ALL=C  # EPOCHREALTIME with a decimal point
declare -A cmd mean sd
cmd[yalo_text]="$yalotopnm -1 text.yalo out.pbm"
cmd[jbig]="jbgtopbm text.jbg out.pbm"
cmd[g4]="tiffcp -c none text.tif out.tif"
cmd[yalo_photo]="$yalotopnm -1 photo.yalo out.ppm"
cmd[jp2]="opj_decompress -threads 1 -i photo.jp2 -o out.ppm"
cmd[jp2_mt]="opj_decompress -i photo.jp2 -o out.ppm"
cmd[jpeg]="djpeg -outfile out.ppm photo.jpg"
cmd[yalo_big]="$yalotopnm -1 big.yalo out.ppm"
cmd[jp2_big]="opj_decompress -threads 1 -i big.jp2 -o out.ppm"
cmd[jp2_big_mt]="opj_decompress -i big.jp2 -o out.ppm"
cmd[yalo_compound]="$yalotopnm compound.yalo out.ppm"
cmd[yalo_compound1]="$yalotopnm -1 compound.yalo out.ppm"
cmd[jpeg_compound]="djpeg -outfile out.ppm compound.jpg"
cmd[jpeg_compound75]="djpeg -outfile out.ppm compound75.jpg"
cmd[view_thumb]="./yalo_view 200 150 photo.yalo out.ppm"
cmd[jpeg_8]="djpeg -scale 1/8 -outfile out.ppm photo.jpg"
cmd[view_screen]="./yalo_view 1920 1080 photo.yalo out.ppm"
cmd[jpeg_2]="djpeg -scale 1/2 -outfile out.ppm photo.jpg"
interleave() {  # name...
  local names=("$@") n=$# r i name t0 t1
  : > t.txt
  for ((r = 0; r < runs + 3; r++)); do
    for ((i = 0; i < n; i++)); do
      name=${names[(i + r) % n]}
      rm -f out.pbm out.tif out.ppm
      t0=$EPOCHREALTIME
      ${cmd[$name]} >/dev/null 2>&1 || { echo "compare: ${cmd[$name]} failed" >&2; exit 1; }
      t1=$EPOCHREALTIME
      # The first three rounds warm up.
      [ $r -lt 3 ] || echo "$name $t0 $t1" >> t.txt
    done
  done
  for name in "${names[@]}"; do
    # The median: a run slowed down by the rest of the machine moves it least.
    mean[$name]=$(awk -v k="$name" '$1 == k { printf "%.3f\n", ($3 - $2) * 1000 }' t.txt | sort -n |
      awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    sd[$name]=$(awk -v k="$name" '$1 == k { d = ($3 - $2) * 1000; s += d; q += d * d; n++ }
      END { m = s / n; v = q / n - m * m; printf "%.1f", sqrt(v > 0 ? v : 0) }' t.txt)
  done
}
interleave yalo_text jbig g4
interleave yalo_photo jp2 jp2_mt jpeg
interleave yalo_big jp2_big jp2_big_mt
interleave yalo_compound yalo_compound1 jpeg_compound jpeg_compound75
interleave view_thumb jpeg_8 view_screen jpeg_2

peak() {  # peak resident memory of a command in MiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ { printf "%.1f", $2 / 1024 }'
}
mem_text=$(peak "$yalotopnm" -1 text.yalo out.pbm)
mem_photo=$(peak "$yalotopnm" -1 photo.yalo out.ppm)
mem_compound=$(peak "$yalotopnm" compound.yalo out.ppm)
mem_compound1=$(peak "$yalotopnm" -1 compound.yalo out.ppm)
mem_jbig=$(peak jbgtopbm text.jbg out.pbm)
mem_g4=$(peak tiffcp -c none text.tif out.tif)
mem_jp2=$(peak opj_decompress -threads 1 -i photo.jp2 -o out.ppm)
mem_jp2_mt=$(peak opj_decompress -i photo.jp2 -o out.ppm)
mem_jpeg=$(peak djpeg -outfile out.ppm photo.jpg)
mem_big=$(peak "$yalotopnm" -1 big.yalo out.ppm)
mem_jp2_big=$(peak opj_decompress -threads 1 -i big.jp2 -o out.ppm)
mem_jp2_big_mt=$(peak opj_decompress -i big.jp2 -o out.ppm)
mem_jpeg_compound=$(peak djpeg -outfile out.ppm compound.jpg)
mem_jpeg_compound75=$(peak djpeg -outfile out.ppm compound75.jpg)
mem_thumb=$(peak ./yalo_view 200 150 photo.yalo out.ppm)
mem_jpeg_8=$(peak djpeg -scale 1/8 -outfile out.ppm photo.jpg)
mem_screen=$(peak ./yalo_view 1920 1080 photo.yalo out.ppm)
mem_jpeg_2=$(peak djpeg -scale 1/2 -outfile out.ppm photo.jpg)
# One band of the page at -1: 64 rows of RGB at full width.
band_mib=$(awk 'BEGIN { printf "%.2f", 64 * 2550 * 3 / 1048576 }')

# The photos' floor: their arithmetic decoding alone (the file's decisions
# replayed) plus writing an image of their size, from bench/FloorBench of a
# bench build (YALO_BENCH_BUILD, build-bench by default) when there is one.
bench_build=${YALO_BENCH_BUILD:-$root/build-bench}
floor() {  # file: floor in ms, or "-"
  local fb=$bench_build/bench/FloorBench
  [ -x "$fb" ] || { echo -; return; }
  YALO_PHOTO=$PWD/$1 "$fb" --benchmark_filter=YALO_PHOTO --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i; next }
      { z = $c["\"zp_ms\""]; w = $c["\"write_ms\""]; if (z != "") { printf "%.1f", z + w; exit } }
      END { if (z == "") print "-" }'
}
floor_photo=$(floor photo.yalo)
floor_big=$(floor big.yalo)

# ---- table
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() {  # content format bytes name memory
  printf '| %s | %s | %s | %s ± %s | %s | %s |\n' "$1" "$2" "$3" "${mean[$4]}" "${sd[$4]}" \
    "$(ratio "${mean[$4]}" "${mean[$6]}")" "$5"
}
model=$(lscpu | awk -F: '/Model name/ { sub(/^ +/, "", $2); print $2; exit }')
echo "Machine: $model, $(nproc) cores; $runs runs of each after 3 warm-up rounds, the programs of one content in turn; each decodes a file to a new file."
echo
echo "| Content | Format | Bytes | Time (ms, median ± σ) | Time / Yalo | Peak memory (MiB) |"
echo "|---|---|---|---|---|---|"
row "text page, -1 to PBM" Yalo "$(size text.yalo)" yalo_text "$mem_text" yalo_text
row "" "JBIG1 (jbgtopbm)" "$(size text.jbg)" jbig "$mem_jbig" yalo_text
row "" "G4 TIFF (tiffcp -c none)" "$(size text.tif)" g4 "$mem_g4" yalo_text
row "photo, -1 to PPM" Yalo "$(size photo.yalo)" yalo_photo "$mem_photo" yalo_photo
row "" "JPEG 2000 (opj_decompress -threads 1)" "$(size photo.jp2)" jp2 "$mem_jp2" yalo_photo
row "" "JPEG 2000 (opj_decompress, default threads)" "$(size photo.jp2)" jp2_mt "$mem_jp2_mt" yalo_photo
row "" "JPEG q$quality (djpeg)" "$(size photo.jpg)" jpeg "$mem_jpeg" yalo_photo
row "photo 3840 x 2160 at 1.7 bits a pixel, -1 to PPM" Yalo "$(size big.yalo)" yalo_big "$mem_big" yalo_big
row "" "JPEG 2000 (opj_decompress -threads 1)" "$(size big.jp2)" jp2_big "$mem_jp2_big" yalo_big
row "" "JPEG 2000 (opj_decompress, default threads)" "$(size big.jp2)" jp2_big_mt "$mem_jp2_big_mt" yalo_big
row "compound page, default scale" Yalo "$(size compound.yalo)" yalo_compound "$mem_compound" yalo_compound
row "compound page, -1" Yalo "$(size compound.yalo)" yalo_compound1 "$mem_compound1" yalo_compound
row "" "JPEG q$compound_quality, nearest in size (djpeg)" "$(size compound.jpg)" jpeg_compound "$mem_jpeg_compound" yalo_compound1
row "" "JPEG q75 (djpeg)" "$(size compound75.jpg)" jpeg_compound75 "$mem_jpeg_compound75" yalo_compound1
row "photo, thumbnail in 200 x 150" "Yalo view (yalo_view)" "$(size photo.yalo)" view_thumb "$mem_thumb" view_thumb
row "" "JPEG q$quality (djpeg -scale 1/8)" "$(size photo.jpg)" jpeg_8 "$mem_jpeg_8" view_thumb
row "photo, screen view in 1920 x 1080" "Yalo view (yalo_view)" "$(size photo.yalo)" view_screen "$mem_screen" view_screen
row "" "JPEG q$quality (djpeg -scale 1/2)" "$(size photo.jpg)" jpeg_2 "$mem_jpeg_2" view_screen
echo

check() {  # description holds
  if awk "BEGIN { exit !($2) }"; then echo "met:     $1"; else echo "NOT MET: $1"; fi
}
echo "Targets:"
check "text page at most 0.7 x jbgtopbm ($(ratio "${mean[yalo_text]}" "${mean[jbig]}") x)" \
  "${mean[yalo_text]} <= 0.7 * ${mean[jbig]}"
check "text page faster than tiffcp ($(ratio "${mean[yalo_text]}" "${mean[g4]}") x)" \
  "${mean[yalo_text]} < ${mean[g4]}"
check "photo at most 0.3 x opj_decompress at its default threads ($(ratio "${mean[yalo_photo]}" "${mean[jp2_mt]}") x; $(ratio "${mean[yalo_photo]}" "${mean[jp2]}") x its one thread)" \
  "${mean[yalo_photo]} <= 0.3 * ${mean[jp2_mt]}"
check "large photo at most 0.45 x opj_decompress at its default threads ($(ratio "${mean[yalo_big]}" "${mean[jp2_big_mt]}") x; $(ratio "${mean[yalo_big]}" "${mean[jp2_big]}") x its one thread)" \
  "${mean[yalo_big]} <= 0.45 * ${mean[jp2_big_mt]}"
if [ "$floor_photo" != - ] && [ "$floor_big" != - ]; then
  check "photo at most 1.2 x its floor ($(ratio "${mean[yalo_photo]}" "$floor_photo") x of $floor_photo ms)" \
    "${mean[yalo_photo]} <= 1.2 * $floor_photo"
  check "large photo at most 1.2 x its floor ($(ratio "${mean[yalo_big]}" "$floor_big") x of $floor_big ms)" \
    "${mean[yalo_big]} <= 1.2 * $floor_big"
else
  echo "(no floor: build the bench preset, or name its build in YALO_BENCH_BUILD)"
fi
check "photo at most 1.5 x djpeg ($(ratio "${mean[yalo_photo]}" "${mean[jpeg]}") x)" \
  "${mean[yalo_photo]} <= 1.5 * ${mean[jpeg]}"
check "compound page at the default scale within 32 MiB ($mem_compound MiB)" "$mem_compound <= 32"
check "compound page at -1 within 96 MiB ($mem_compound1 MiB)" "$mem_compound1 <= 96"
check "compound page at -1 at most 1.3 x djpeg of the JPEG nearest its size ($(ratio "${mean[yalo_compound1]}" "${mean[jpeg_compound]}") x)" \
  "${mean[yalo_compound1]} <= 1.3 * ${mean[jpeg_compound]}"
check "compound page at -1 at most 0.9 x djpeg of the q75 JPEG ($(ratio "${mean[yalo_compound1]}" "${mean[jpeg_compound75]}") x)" \
  "${mean[yalo_compound1]} <= 0.9 * ${mean[jpeg_compound75]}"
check "compound page at -1 within the default scale's memory plus one band ($mem_compound1 <= $mem_compound + $band_mib MiB)" \
  "$mem_compound1 <= $mem_compound + $band_mib"
check "thumbnail at most 2 x djpeg -scale 1/8 ($(ratio "${mean[view_thumb]}" "${mean[jpeg_8]}") x)" \
  "${mean[view_thumb]} <= 2 * ${mean[jpeg_8]}"
check "screen view at most 2 x djpeg -scale 1/2 ($(ratio "${mean[view_screen]}" "${mean[jpeg_2]}") x)" \
  "${mean[view_screen]} <= 2 * ${mean[jpeg_2]}"
