#!/usr/bin/env bash
# How good the files that pnmtoyalo makes are, against the usual coders, on
# material from Debian packages:
#   - a text page (a PDF manual page at 300 dpi, thresholded): our bilevel
#     page against JBIG1 (pbmtojbg -q), and that it decodes bit for bit;
#   - the same page as a noisy scan (blurred, noise added, thresholded);
#   - photographs at 0.25, 0.5 and 1 bit per pixel against JPEG, JPEG 2000,
#     WebP and AVIF at the same size: luma and RGB PSNR, luma SSIM;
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
# libopenjp2-tools, netpbm, poppler-utils, webp, libavif-bin, python3-numpy.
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
command -v cwebp >/dev/null && command -v dwebp >/dev/null || need+=(webp)
command -v avifenc >/dev/null && command -v avifdec >/dev/null || need+=(libavif-bin)
command -v pamtotiff >/dev/null || need+=(netpbm)
# The photo metrics need numpy: the first Python that has it, else Debian's.
numpy_python=
for p in python3 /usr/bin/python3; do
  if "$p" -c "import numpy" 2>/dev/null; then
    numpy_python=$p
    break
  fi
done
[ -n "$numpy_python" ] || { need+=(python3-numpy); numpy_python=/usr/bin/python3; }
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
# our-seconds g4 png" (G4 TIFF and PNG bytes, for reference).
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
  pamtotiff -g4 "$pbm" > "$name.tif" 2>/dev/null
  pnmtopng -compression 9 "$pbm" > "$name.png" 2>/dev/null
  echo "$(size "$name.jbg") $(size "$name.yalo") $(ratio "$(size "$name.yalo")" "$(size "$name.jbg")") $exact $jbig_s $ours_s $(size "$name.tif") $(size "$name.png")"
}

# ---- 1. the text page: page 5 of the manual, dense running text
page=5
pdftoppm -r 300 -f $page -l $page -singlefile -gray "$pdf" gray
pgmtopbm -threshold -value 0.5 gray.pgm > text.pbm
read -r text_jbig text_ours text_ratio text_exact text_jbig_s text_ours_s text_g4 text_png < <(bilevel text.pbm text)

# ---- 1b. sparser pages of the manual: the title page (headings in several
# sizes over little text) and a page of columns of type in a monospaced face.
page_rows=()
for p in 1 12; do
  pdftoppm -r 300 -f $p -l $p -singlefile -gray "$pdf" "page$p"
  pgmtopbm -threshold -value 0.5 "page$p.pgm" > "page$p.pbm"
  page_rows+=("$p $(bilevel "page$p.pbm" "page$p")")
done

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
read -r scan_jbig scan_ours scan_ratio scan_exact scan_jbig_s scan_ours_s scan_g4 scan_png < <(bilevel scan.pbm scan)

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

# ---- 3. photographs at 0.25, 0.5 and 1 bit per pixel: four colour photos
# and a gray one, each coder at its largest file within the budget (found
# by bisecting its quality setting), measured by luma and RGB PSNR and luma
# SSIM (photo_metrics.py).
metrics() { "$numpy_python" "$here/photo_metrics.py" "$1" "$2"; }
# Bisects an integer quality from lo to hi (higher is better) for the
# largest file of at most $budget bytes; "encode Q" writes try.out. Leaves
# the best file in best.out (or the lowest quality's when none fits).
bisect_quality() {
  local lo=$1 hi=$2 encode=$3 found=no
  "$encode" "$lo"
  cp try.out best.out
  [ "$(size try.out)" -le "$budget" ] || return 0
  while [ $((hi - lo)) -gt 0 ]; do
    local mid=$(((lo + hi + 1) / 2))
    "$encode" "$mid"
    if [ "$(size try.out)" -le "$budget" ]; then
      lo=$mid
      cp try.out best.out
    else
      hi=$((mid - 1))
    fi
  done
}
jpeg_at() { cjpeg -quality "$1" -optimize "$src" > try.out 2>/dev/null; }
webp_at() { cwebp -quiet -q "$1" "$src" -o try.out; }
# avifenc's quantizer runs the other way (0 is lossless); the PNGs' colour
# profiles would cost it kilobytes the others do not spend.
avif_at() { avifenc -j 1 --ignore-icc --min $((63 - $1)) --max $((63 - $1)) "$src_png" try.out >/dev/null; }
photo_points=()
for name in coffee astronaut chelsea motorcycle_left camera; do
  src=$name.pnm
  src_png=$photos/$name.png
  pngtopnm "$src_png" 2>/dev/null > "$src"
  read -r w h < <(dims "$src")
  for bpp in 0.25 0.5 1; do
    budget=$(python3 -c "print(int($w * $h * $bpp / 8))")
    "$pnmtoyalo" -size "$budget" "$src" ours.yalo
    "$yalotopnm" -1 ours.yalo ours.ppm
    photo_points+=("$name $bpp ours $(size ours.yalo) $(metrics "$src" ours.ppm)")
    bisect_quality 1 100 jpeg_at
    djpeg -pnm best.out > dec.pnm
    photo_points+=("$name $bpp jpeg $(size best.out) $(metrics "$src" dec.pnm)")
    bisect_quality 0 100 webp_at
    dwebp -quiet -ppm best.out -o dec.pnm
    photo_points+=("$name $bpp webp $(size best.out) $(metrics "$src" dec.pnm)")
    bisect_quality 0 63 avif_at
    avifdec -j 1 best.out dec.png >/dev/null
    pngtopnm dec.png 2>/dev/null > dec.pnm
    photo_points+=("$name $bpp avif $(size best.out) $(metrics "$src" dec.pnm)")
    # opj_compress aims at a compression ratio; it lands a little under or
    # over, so the ratio is raised until the file fits.
    r=$(python3 -c "print($w * $h * $(pamfile "$src" | grep -q PGM && echo 1 || echo 3) / $budget)")
    for _ in 1 2 3 4 5 6 7 8; do
      opj_compress -i "$src" -o j2k.j2k -I -r "$r" >/dev/null 2>&1
      [ "$(size j2k.j2k)" -le "$budget" ] && break
      r=$(python3 -c "print($r * 1.01)")
    done
    opj_decompress -i j2k.j2k -o dec.pnm >/dev/null 2>&1
    photo_points+=("$name $bpp j2k $(size j2k.j2k) $(metrics "$src" dec.pnm)")
  done
done

# ---- 4. the compound page: the text page over cream paper, a photograph
# (enlarged to 1500 x 1000) behind the lower half of the text, the text in
# dark blue ink. Coded with the thresholded text as its mask.
ppmmake rgb:fb/f5/e6 "$width" "$height" > paper.ppm
pamscale -xsize 1500 -ysize 1000 coffee.pnm > big.ppm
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
# And the photo's own rectangle (with the text over it).
photo_area() {
  pamcut -left 520 -top 1700 -width 1500 -height 1000 compound.ppm > photo-part.ppm
  pamcut -left 520 -top 1700 -width 1500 -height 1000 "$1" > decoded-part.ppm
  psnr photo-part.ppm decoded-part.ppm
}
comp_area=$(photo_area compound.out.ppm)
# The page split the usual way: the text as a JBIG1 bilevel image and,
# under it, the page without text (the paper and the photo, given to it
# whole) as one JPEG, the text painted over it in its ink. Its JPEG is
# the smallest whose photo and text area are both at least as good as
# ours (and, the weaker form, whose photo alone is); so is the JPEG of the
# whole page.
pbmtojbg -q text.pbm split.jbg
fit_photo_area() {  # page both|photo
  local page=$1 text_floor=0 lo=1 hi=100
  [ "$2" = both ] && text_floor=$comp_text
  while [ $lo -lt $hi ]; do
    local mid=$(((lo + hi) / 2))
    cjpeg -quality "$mid" -optimize "$page" > fit.jpg 2>/dev/null
    djpeg -ppm fit.jpg > fit.ppm
    [ "$page" = under.ppm ] && { pamarith -minimum ink.ppm fit.ppm > fit2.ppm; mv fit2.ppm fit.ppm; }
    if python3 -c "import sys; sys.exit(0 if $(photo_area fit.ppm) >= $comp_area and $(text_psnr fit.ppm) >= $text_floor else 1)"; then
      hi=$mid
    else
      lo=$((mid + 1))
    fi
  done
  cjpeg -quality "$lo" -optimize "$page" > fit.jpg 2>/dev/null
  djpeg -ppm fit.jpg > fit.ppm
  [ "$page" = under.ppm ] && { pamarith -minimum ink.ppm fit.ppm > fit2.ppm; mv fit2.ppm fit.ppm; }
  echo "$lo $(size fit.jpg) $(photo_area fit.ppm) $(text_psnr fit.ppm)"
}
read -r split_q split_jpeg split_area split_text < <(fit_photo_area under.ppm both)
split_size=$(($(size split.jbg) + split_jpeg))
read -r psplit_q psplit_jpeg psplit_area psplit_text < <(fit_photo_area under.ppm photo)
psplit_size=$(($(size split.jbg) + psplit_jpeg))
read -r jpeg_q jpeg_size jpeg_area jpeg_text < <(fit_photo_area compound.ppm both)

# ---- the table
echo "| Test | Reference | Ours | Result | Target | Met |"
echo "|---|---|---|---|---|---|"
met() { python3 -c "print('yes' if $1 else 'no')"; }
echo "| Text page (manual page $page, 300 dpi, ${width}x$height, thresholded) | JBIG1 $text_jbig bytes, $text_jbig_s s (G4 $text_g4, PNG $text_png) | $text_ours bytes, $text_ours_s s, bit-exact: $text_exact | $text_ratio x JBIG1 | at most 0.15 x, bit-exact | $(met "$text_ratio <= 0.15 and '$text_exact' == 'yes'") |"
echo "| Noisy scan (the same page blurred, noise +-$noise, thresholded) | JBIG1 $scan_jbig bytes, $scan_jbig_s s (G4 $scan_g4, PNG $scan_png) | $scan_ours bytes, $scan_ours_s s, bit-exact: $scan_exact | $scan_ratio x JBIG1 | at most 0.8 x, bit-exact | $(met "$scan_ratio <= 0.8 and '$scan_exact' == 'yes'") |"
for row in "${page_rows[@]}"; do
  read -r p jbig ours r exact jbig_s ours_s g4 png <<<"$row"
  kind=$([ "$p" = 1 ] && echo "the title page, headings and little text" || echo "columns of monospaced type")
  echo "| Sparse page (manual page $p, $kind, thresholded) | JBIG1 $jbig bytes, $jbig_s s (G4 $g4, PNG $png) | $ours bytes, $ours_s s, bit-exact: $exact | $r x JBIG1 | at most 1 x, bit-exact | $(met "$r <= 1 and '$exact' == 'yes'") |"
done
for row in "${dither_rows[@]}"; do
  read -r how jbig ours r exact jbig_s ours_s g4 png <<<"$row"
  kind=$([ "$how" = fs ] && echo "error diffusion" || echo "8 x 8 ordered dither")
  echo "| Dithered page (a grey ramp, 2550x3300, $kind) | JBIG1 $jbig bytes, $jbig_s s (G4 $g4, PNG $png) | $ours bytes, $ours_s s, bit-exact: $exact | $r x JBIG1 | at most 1 x, bit-exact | $(met "$r <= 1 and '$exact' == 'yes'") |"
done
for row in "${box_rows[@]}"; do
  read -r how jbig ours r exact jbig_s ours_s g4 png <<<"$row"
  kind=$([ "$how" = fs ] && echo "error diffusion" || echo "8 x 8 ordered dither")
  echo "| Text page with a shaded box (1200x800, $kind) | JBIG1 $jbig bytes, $jbig_s s (G4 $g4, PNG $png) | $ours bytes, $ours_s s, bit-exact: $exact | $r x JBIG1 | at most 1 x, bit-exact | $(met "$r <= 1 and '$exact' == 'yes'") |"
done
echo "| Compound page (text over a photo, ${width}x$height) | as a photo of the same PSNR: $photo_size bytes, $photo_psnr dB (text area $photo_text dB) | $comp_size bytes, $comp_psnr dB (text area $comp_text dB), mask equals the text: $comp_exact | $(ratio "$photo_size" "$comp_size") x smaller | at least 5 x smaller, text exact | $(met "$photo_size >= 5 * $comp_size and '$comp_exact' == 'yes'") |"
echo "| Compound page against a split (JBIG1 text over a JPEG of the page without it, at least our PSNR in the photo and in the text area) | split $split_size bytes ($(size split.jbg) + $split_jpeg, quality $split_q): photo $split_area dB, text area $split_text dB; the page as one JPEG: $jpeg_size bytes (quality $jpeg_q), photo $jpeg_area dB, text area $jpeg_text dB | $comp_size bytes: photo $comp_area dB, text area $comp_text dB | $(ratio "$split_size" "$comp_size") x smaller than the split | at least 1.5 x smaller | $(met "$split_size >= 1.5 * $comp_size") |"
echo "| The same split at our photo's PSNR alone | split $psplit_size bytes ($(size split.jbg) + $psplit_jpeg, quality $psplit_q): photo $psplit_area dB, text area $psplit_text dB | $comp_size bytes: photo $comp_area dB, text area $comp_text dB | $(ratio "$psplit_size" "$comp_size") x smaller than the split | at least 1.5 x smaller | $(met "$psplit_size >= 1.5 * $comp_size") |"

# ---- the photographs: every point, then the means over the colour points
echo
echo "| Photo | Bits per pixel | Coder | Bytes | Luma PSNR (dB) | RGB PSNR (dB) | Luma SSIM |"
echo "|---|---|---|---|---|---|---|"
for row in "${photo_points[@]}"; do
  read -r name bpp coder bytes y rgb ssim <<<"$row"
  echo "| $name | $bpp | $coder | $bytes | $y | $rgb | $ssim |"
done
echo
printf '%s\n' "${photo_points[@]}" | python3 -c "
import sys
names = {'ours': 'Yalo (pnmtoyalo -size)', 'jpeg': 'JPEG (cjpeg -optimize)', 'j2k': 'JPEG 2000 (opj_compress -I)',
         'webp': 'WebP (cwebp)', 'avif': 'AVIF (avifenc)'}
rows = [l.split() for l in sys.stdin if l.strip()]
def means(kind):
    out = {}
    for c in names:
        pts = [r for r in rows if r[2] == c and (r[0] == 'camera') == (kind == 'gray')]
        if pts:
            out[c] = [sum(float(r[i]) for r in pts) / len(pts) for i in (3, 4, 5, 6)]
    return out
print('| Photos | Coder | Mean bytes | Mean luma PSNR (dB) | Mean RGB PSNR (dB) | Mean luma SSIM | Luma PSNR against ours |')
print('|---|---|---|---|---|---|---|')
for kind, label in (('colour', '4 colour photos x 3 rates'), ('gray', 'camera.png (gray) x 3 rates')):
    m = means(kind)
    for c in names:
        if c in m:
            b, y, rgb, ss = m[c]
            print('| %s | %s | %.0f | %.2f | %.2f | %.4f | %+.2f dB |' % (label, names[c], b, y, rgb, ss, y - m['ours'][1]))
m = means('colour')
print()
print('Target: at equal size, the mean luma PSNR of the colour points at least level with JPEG 2000: %s (%+.2f dB).'
      % ('met' if m['ours'][1] >= m['j2k'][1] else 'not met', m['ours'][1] - m['j2k'][1]))
"
