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
