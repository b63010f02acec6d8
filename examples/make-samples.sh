#!/usr/bin/env bash
# Regenerates the sample files of this directory with pnmtoyalo, from material
# that Debian packages ship (see README.md for what comes from where).
#
#   examples/make-samples.sh [build-dir]
#
# The build directory (default: build) must hold tools/pnmtoyalo and
# yalotopnm. Run as root on a machine without poppler-utils or netpbm, the
# script installs them; the source packages are only downloaded and unpacked
# into a scratch directory, not installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
pnmtoyalo=$build/tools/pnmtoyalo
yalotopnm=$build/yalotopnm
for tool in "$pnmtoyalo" "$yalotopnm"; do
  [ -x "$tool" ] || { echo "make-samples: $tool is missing; build the project first" >&2; exit 1; }
done

need=()
command -v pdftoppm >/dev/null || need+=(poppler-utils)
command -v pngtopnm >/dev/null || need+=(netpbm)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "make-samples: please install ${need[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${need[@]}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The PDF manual and the photographs, straight from the packages. apt's
# download user must be able to write where the packages land.
mkdir -m 777 dl
fetch() { (cd dl && apt-get download -q shared-mime-info python3-skimage >/dev/null); }
if ! fetch; then
  [ "$(id -u)" = 0 ] || { echo "make-samples: apt-get download failed" >&2; exit 1; }
  apt-get update -q
  fetch
fi
dpkg-deb -x dl/shared-mime-info_*.deb pkg
dpkg-deb -x dl/python3-skimage_*.deb pkg
pdf=pkg/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf
photos=pkg/usr/lib/python3/dist-packages/skimage/data

# Page 1 of the manual at 300 dpi: in colour with smooth edges, and bilevel.
pdftoppm -r 300 -f 1 -l 1 -singlefile "$pdf" page
pdftoppm -r 300 -f 1 -l 1 -singlefile -mono "$pdf" text
read -r width height < <(pamfile page.ppm | sed 's/.* \([0-9]*\) by \([0-9]*\).*/\1 \2/')

# The compound page: the manual's page on cream paper, its title set in dark
# blue, with a photograph (enlarged to 3 by 2 inches) in the empty space at
# the bottom of the page.
ppmmake rgb:fb/f5/e6 "$width" "$height" > paper.ppm
pamarith -minimum page.ppm paper.ppm > cream.ppm
title_height=410
pamcut -top 0 -height "$title_height" cream.ppm > title.ppm
ppmmake rgb:12/2a/80 "$width" "$title_height" > ink.ppm
pamarith -maximum title.ppm ink.ppm > blue-title.ppm
pamcut -top "$title_height" cream.ppm > body.ppm
pnmcat -tb blue-title.ppm body.ppm > coloured.ppm
pngtopnm "$photos/coffee.png" | pamscale -xsize 900 -ysize 600 > coffee.ppm
pamcomp -xoff $(( (width - 900) / 2 )) -yoff $(( height - 600 - 330 )) coffee.ppm coloured.ppm > compound.ppm

"$pnmtoyalo" -v -compound compound.ppm "$here/sample.yalo"
"$pnmtoyalo" -v text.pbm "$here/text.yalo"
pngtopnm "$photos/chelsea.png" 2>/dev/null > chelsea.ppm
"$pnmtoyalo" -v chelsea.ppm "$here/photo.yalo"
pngtopnm "$photos/camera.png" > camera.pgm
"$pnmtoyalo" -v camera.pgm "$here/gray.yalo"

# Every sample must decode.
for f in sample text photo gray; do
  "$yalotopnm" "$here/$f.yalo" "$work/$f.pnm"
done
ls -l "$here"/*.yalo
