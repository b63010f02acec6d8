#!/usr/bin/env bash
# How good the files that pnmtoyalo makes are, against the usual coders, on
# material from Debian packages:
#   - a text page (a PDF manual page at 300 dpi, thresholded): our bilevel
#     page against JBIG1 (pbmtojbg -q), and that it decodes bit for bit;
#   - the same page as a noisy scan (blurred, noise added, thresholded);
#   - a photograph: PSNR at the size of a JPEG of quality 75, against that
#     JPEG and against JPEG 2000 of the same size;
#   - a compound page (the text over a photograph on cream paper): our
#     compound page against the page coded as a photo of the same PSNR, and
#     whether the text comes back exactly.
# It prints a table in Markdown.
#
#   bench/quality.sh [build-dir]
#
# Without a build directory it builds the release preset (build/); with one,
# it builds there (configuring a Release build if it has none). Run as root,
# it installs what is missing: jbigkit-bin, libjpeg-turbo-progs,
# libopenjp2-tools, netpbm, poppler-utils.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

# ---- tools
need=()
command -v pbmtojbg >/dev/null || need+=(jbigkit-bin)
command -v cjpeg >/dev/null && command -v djpeg >/dev/null || need+=(libjpeg-turbo-progs)
command -v opj_compress >/dev/null && command -v opj_decompress >/dev/null || need+=(libopenjp2-tools)
command -v pnmpsnr >/dev/null && command -v pgmnoise >/dev/null || need+=(netpbm)
command -v pdftoppm >/dev/null || need+=(poppler-utils)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "quality: please install ${need[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q "${need[@]}" >/dev/null
fi

# ---- build
cd "$root"
if [ $# -ge 1 ]; then
  build=$1
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target pnmtoyalo yalotopnm >/dev/null
else
  cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
  build=$root/build
fi
build=$(cd "$build" && pwd)
pnmtoyalo=$build/tools/pnmtoyalo
yalotopnm=$build/yalotopnm

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# ---- material: the manual and the photographs, unpacked, not installed
mkdir -m 777 dl
fetch() { (cd dl && apt-get download -q shared-mime-info python3-skimage >/dev/null 2>&1); }
if ! fetch; then
  [ "$(id -u)" = 0 ] || { echo "quality: apt-get download failed" >&2; exit 1; }
  apt-get update -q >/dev/null
  fetch
fi
dpkg-deb -x dl/shared-mime-info_*.deb pkg
dpkg-deb -x dl/python3-skimage_*.deb pkg
pdf=pkg/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf
photos=pkg/usr/lib/python3/dist-packages/skimage/data

size() { stat -c %s "$1"; }
ratio() { python3 -c "print('%.3f' % ($1 / $2))"; }
dims() { pamfile "$1" | sed 's/.* \([0-9]*\) by \([0-9]*\).*/\1 \2/'; }

# PSNR over all channels of two images (one mean squared error for red,
# green and blue together), from pnmpsnr's per-channel figures.
psnr() {
  local out
  out=$(pnmpsnr -rgb -machine "$1" "$2" 2>/dev/null)
  python3 -c "
import math
v = [float(x) for x in '$out'.split()]
m = sum(10 ** (-x / 10) for x in v if not math.isinf(x)) / len(v)
print('%.2f' % (99.0 if m == 0 else -10 * math.log10(m)))"
}

now() { date +%s.%N; }
since() { python3 -c "print('%.2f' % ($(now) - $1))"; }

# A bilevel page both ways; prints "jbig ours ratio exact jbig-seconds
# our-seconds".
bilevel() {
  local pbm=$1 name=$2 t jbig_s ours_s
  t=$(now)
  pbmtojbg -q "$pbm" "$name.jbg"
  jbig_s=$(since "$t")
  t=$(now)
  "$pnmtoyalo" "$pbm" "$name.yalo"
  ours_s=$(since "$t")
  "$yalotopnm" -1 "$name.yalo" "$name.out.pbm"
  local exact=no
  cmp -s "$pbm" "$name.out.pbm" && exact=yes
  echo "$(size "$name.jbg") $(size "$name.yalo") $(ratio "$(size "$name.yalo")" "$(size "$name.jbg")") $exact $jbig_s $ours_s"
}

# ---- 1. the text page: page 5 of the manual, dense running text
page=5
pdftoppm -r 300 -f $page -l $page -singlefile -gray "$pdf" gray
pgmtopbm -threshold -value 0.5 gray.pgm > text.pbm
read -r text_jbig text_ours text_ratio text_exact _ _ < <(bilevel text.pbm text)

# ---- 2. the same page scanned: the optics blur it a little (3 x 3 binomial
# kernel), the sensor adds noise (the sum of two uniform noises, -40..40
# levels, standard deviation 16), and the scanner thresholds at half level.
noise=40
read -r width height < <(dims gray.pgm)
m=$(python3 -c "print($noise / 255)")
pnmconvol -matrix='1,2,1;2,4,2;1,2,1' -normalize gray.pgm > blurred.pgm 2>/dev/null
pgmnoise -randomseed=1 "$width" "$height" | pamfunc -multiplier="$m" > noise1.pgm
pgmnoise -randomseed=2 "$width" "$height" | pamfunc -multiplier="$m" > noise2.pgm
pamarith -add blurred.pgm noise1.pgm | pamarith -add - noise2.pgm | pamfunc -subtractor=$noise |
  pgmtopbm -threshold -value 0.5 > scan.pbm
read -r scan_jbig scan_ours scan_ratio scan_exact _ _ < <(bilevel scan.pbm scan)

# ---- 2b. grey as printers and renderers make it from black dots: a ramp
# across a 300 dpi letter page in 8 x 8 ordered dither and in error
# diffusion, whose dots never repeat as shapes do.
dither_rows=()
for how in dither8 fs; do
  pgmramp -diagonal 2550 3300 | pamditherbw -$how | pamtopnm > "$how.pbm"
  dither_rows+=("$how $(bilevel "$how.pbm" "$how")")
done
# The text page with a shaded box under part of its text, as cheat sheets
# and forms have them: a 1200 x 800 ramp from 40 to 63 % grey, dithered.
box_rows=()
for how in dither8 fs; do
  pgmramp -lr 1200 800 | pamfunc -multiplier=0.25 | pamfunc -adder=95 | pamditherbw -$how |
    pamtopnm > "box-$how.pbm"
  pnmpaste -or "box-$how.pbm" 600 1800 text.pbm > "boxed-$how.pbm"
  box_rows+=("$how $(bilevel "boxed-$how.pbm" "boxed-$how")")
done

# ---- 3. photographs at the size of a JPEG of quality 75
photo_rows=()
for name in coffee astronaut; do
  pngtopnm "$photos/$name.png" 2>/dev/null > "$name.ppm"
  read -r w h < <(dims "$name.ppm")
  cjpeg -quality 75 -optimize "$name.ppm" > "$name.jpg"
  djpeg -ppm "$name.jpg" > "$name.jpg.ppm"
  target=$(size "$name.jpg")
  "$pnmtoyalo" -size "$target" "$name.ppm" "$name.yalo"
  "$yalotopnm" -1 "$name.yalo" "$name.yalo.ppm"
  ours=$(size "$name.yalo")
  opj_compress -i "$name.ppm" -o "$name.j2k" -I -r "$(python3 -c "print($w * $h * 3 / $ours)")" >/dev/null 2>&1
  opj_decompress -i "$name.j2k" -o "$name.j2k.ppm" >/dev/null 2>&1
  p_jpeg=$(psnr "$name.ppm" "$name.jpg.ppm")
  p_ours=$(psnr "$name.ppm" "$name.yalo.ppm")
  p_j2k=$(psnr "$name.ppm" "$name.j2k.ppm")
  photo_rows+=("$name ${w}x$h $target $p_jpeg $ours $p_ours $(size "$name.j2k") $p_j2k")
done

# ---- 4. the compound page: the text page over cream paper, a photograph
# (enlarged to 1500 x 1000) behind the lower half of the text, the text in
# dark blue ink. Coded with the thresholded text as its mask.
ppmmake rgb:fb/f5/e6 "$width" "$height" > paper.ppm
pamscale -xsize 1500 -ysize 1000 coffee.ppm > big.ppm
pamcomp -xoff 520 -yoff 1700 big.ppm paper.ppm > under.ppm
pgmtoppm rgb:10/18/30-rgb:ff/ff/ff text.pbm > ink.ppm
pamarith -minimum ink.ppm under.ppm > compound.ppm
"$pnmtoyalo" -mask text.pbm compound.ppm compound.yalo
"$yalotopnm" -1 compound.yalo compound.out.ppm
"$yalotopnm" -black -1 compound.yalo compound.mask.pbm
comp_size=$(size compound.yalo)
comp_psnr=$(psnr compound.ppm compound.out.ppm)
comp_exact=no
cmp -s text.pbm compound.mask.pbm && comp_exact=yes
# The same page as a photo: the fewest slices whose PSNR reaches the
# compound page's.
lo=60 hi=200
while [ $((hi - lo)) -gt 1 ]; do
  mid=$(((lo + hi) / 2))
  "$pnmtoyalo" -slices "$((mid < 255 ? mid : 255))" compound.ppm photo.yalo
  "$yalotopnm" -1 photo.yalo photo.out.ppm
  if python3 -c "import sys; sys.exit(0 if $(psnr compound.ppm photo.out.ppm) >= $comp_psnr else 1)"; then
    hi=$mid
  else
    lo=$mid
  fi
done
"$pnmtoyalo" -slices "$hi" compound.ppm photo.yalo
"$yalotopnm" -1 photo.yalo photo.out.ppm
photo_size=$(size photo.yalo)
photo_psnr=$(psnr compound.ppm photo.out.ppm)
# How sharp the text is: PSNR of the part of the page above the photograph,
# where the source is ink and paper only.
text_psnr() {
  pamcut -top 0 -height 1700 compound.ppm > text-part.ppm
  pamcut -top 0 -height 1700 "$1" > decoded-part.ppm
  psnr text-part.ppm decoded-part.ppm
}
comp_text=$(text_psnr compound.out.ppm)
photo_text=$(text_psnr photo.out.ppm)

# ---- the table
echo "| Test | Reference | Ours | Result | Target | Met |"
echo "|---|---|---|---|---|---|"
met() { python3 -c "print('yes' if $1 else 'no')"; }
echo "| Text page (manual page $page, 300 dpi, ${width}x$height, thresholded) | JBIG1 $text_jbig bytes | $text_ours bytes, bit-exact: $text_exact | $text_ratio x JBIG1 | at most 0.15 x, bit-exact | $(met "$text_ratio <= 0.15 and '$text_exact' == 'yes'") |"
echo "| Noisy scan (the same page blurred, noise +-$noise, thresholded) | JBIG1 $scan_jbig bytes | $scan_ours bytes, bit-exact: $scan_exact | $scan_ratio x JBIG1 | at most 0.8 x, bit-exact | $(met "$scan_ratio <= 0.8 and '$scan_exact' == 'yes'") |"
for row in "${dither_rows[@]}"; do
  read -r how jbig ours r exact jbig_s ours_s <<<"$row"
  kind=$([ "$how" = fs ] && echo "error diffusion" || echo "8 x 8 ordered dither")
  echo "| Dithered page (a grey ramp, 2550x3300, $kind) | JBIG1 $jbig bytes, $jbig_s s | $ours bytes, $ours_s s, bit-exact: $exact | $r x JBIG1 | at most 1 x, bit-exact | $(met "$r <= 1 and '$exact' == 'yes'") |"
done
for row in "${box_rows[@]}"; do
  read -r how jbig ours r exact jbig_s ours_s <<<"$row"
  kind=$([ "$how" = fs ] && echo "error diffusion" || echo "8 x 8 ordered dither")
  echo "| Text page with a shaded box (1200x800, $kind) | JBIG1 $jbig bytes, $jbig_s s | $ours bytes, $ours_s s, bit-exact: $exact | $r x JBIG1 | at most 1 x, bit-exact | $(met "$r <= 1 and '$exact' == 'yes'") |"
done
for row in "${photo_rows[@]}"; do
  read -r name dim jsize jp osize op ksize kp <<<"$row"
  echo "| Photo $name.png ($dim), at the size of JPEG quality 75 | JPEG $jsize bytes $jp dB; JPEG 2000 $ksize bytes $kp dB | $osize bytes $op dB | $(python3 -c "print('%+.2f dB vs JPEG, %+.2f dB vs JPEG 2000' % ($op - $jp, $op - $kp))") | at least JPEG, within 1 dB of JPEG 2000 | $(met "$op >= $jp and $op >= $kp - 1") |"
done
echo "| Compound page (text over a photo, ${width}x$height) | as a photo of the same PSNR: $photo_size bytes, $photo_psnr dB (text area $photo_text dB) | $comp_size bytes, $comp_psnr dB (text area $comp_text dB), mask equals the text: $comp_exact | $(ratio "$photo_size" "$comp_size") x smaller | at least 5 x smaller, text exact | $(met "$photo_size >= 5 * $comp_size and '$comp_exact' == 'yes'") |"
