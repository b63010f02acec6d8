# What the timing scripts share: installing the tools they lack and finding
# the programs they time. Sourced, with root set to the repository.

# bench_install SCRIPT PACKAGE...: installs the Debian packages given, as
# root; anyone else is asked to.
bench_install() {
  local script=$1
  shift
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" != 0 ]; then
    echo "$script: please install $*" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "$@" >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null && apt-get install -y -q "$@" >/dev/null; }
}

# bench_programs SCRIPT: sets build, yalotopnm and pnmtoyalo, from $YALO_BUILD
# when it is given, else from the release preset, built first.
bench_programs() {
  if [ -n "${YALO_BUILD:-}" ]; then
    build=$(cd "$root" && cd "$YALO_BUILD" && pwd)
  else
    (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
    build=$root/build
  fi
  yalotopnm=$build/yalotopnm
  pnmtoyalo=$build/tools/pnmtoyalo
  local tool
  for tool in "$yalotopnm" "$pnmtoyalo"; do
    [ -x "$tool" ] || { echo "$1: $tool is missing" >&2; exit 1; }
  done
}

# bench_skimage SCRIPT: unpacks the python3-skimage package (downloaded,
# not installed) into pkg/ of the current directory and sets photos to its
# folder of photographs.
bench_skimage() {
  mkdir -m 777 dl
  fetch() { (cd dl && apt-get download -q python3-skimage >/dev/null 2>&1); }
  if ! fetch; then
    [ "$(id -u)" = 0 ] || { echo "$1: apt-get download failed" >&2; exit 1; }
    apt-get update -q >/dev/null
    fetch
  fi
  dpkg-deb -x dl/python3-skimage_*.deb pkg
  photos=pkg/usr/lib/python3/dist-packages/skimage/data
}

size() { stat -c %s "$1"; }

# Writes to $3 the JPEG of image $1 whose size comes closest to $2 bytes
# (bisecting the quality, sizes growing with it) and prints its quality.
nearest_jpeg() {
  local image=$1 target=$2 out=$3 best=0 bestdiff=-1 lo=1 hi=100 q s d
  while [ $lo -le $hi ]; do
    q=$(((lo + hi) / 2))
    cjpeg -quality $q "$image" > q.jpg 2>/dev/null
    s=$(size q.jpg)
    d=$((s > target ? s - target : target - s))
    if [ $bestdiff -lt 0 ] || [ $d -lt $bestdiff ]; then best=$q bestdiff=$d; cp q.jpg "$out"; fi
    if [ $s -lt $target ]; then lo=$((q + 1)); else hi=$((q - 1)); fi
  done
  echo "$best"
}
