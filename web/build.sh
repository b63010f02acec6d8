#!/usr/bin/env bash
# Builds the decoding half of libyalo for the browser: web/yalo.js and
# web/yalo.wasm, a factory createYaloModule() exporting the yalo_ functions
# of the decoder and malloc/free.
#
#   web/build.sh            (from anywhere; needs em++)
#
# The vector kernels are written with 128-bit x86 intrinsics up to SSSE3,
# which Emscripten turns into wasm's own vector instructions; no pthreads,
# as the library starts threads only when asked for more than one and the
# viewer never asks.
set -euo pipefail
web=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$web")
obj=$web/.build
mkdir -p "$obj"

# Debian's em++ runs its optimiser under the system's node, which finds its
# modules only here.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
EMXX=${EMXX:-em++}
EMCC=${EMCC:-emcc}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Wasm SIMD takes the 128-bit kernels (scaling, stencil, the IW44 rows) and
# lets the compiler vectorise the plain loops; every current browser has it.
# YALO_WASM_SIMD=0 builds the plain forms only, for older ones. Exceptions are wasm's own: the library throws on every
# damaged file, and JavaScript-based unwinding slows every call that may.
simd=()
[ "${YALO_WASM_SIMD:-1}" = 0 ] || simd=(-msimd128 -mssse3)
flags=(-std=c++17 -O3 "${simd[@]}" -fwasm-exceptions -Wall -Wextra -Werror -I"$root/include")

# The decoder's units: every source but the converter's main program. The
# encoders live in tools/ and are left out.
sources=()
for f in "$root"/source/*.cpp; do
  [ "$(basename "$f")" = yalotopnm.cpp ] && continue
  sources+=("$f")
done

# The struct offsets that yalo-api.js reads and writes.
"$EMCC" -std=c99 -Wall -Wextra -Werror -I"$root/include" -fsyntax-only "$web/layout_check.c"

# Each object is rebuilt when its source, or any header, is newer, and all
# of them when the flags change.
if [ "$(cat "$obj/flags" 2>/dev/null)" != "${flags[*]}" ]; then
  rm -f "$obj"/*.o
  echo "${flags[*]}" >"$obj/flags"
fi
newest_header=$(find "$root/include" -name '*.h' -printf '%T@\n' | sort -n | tail -1)
stale=()
objects=()
for f in "${sources[@]}"; do
  o=$obj/$(basename "${f%.cpp}").o
  objects+=("$o")
  if [ ! -f "$o" ] || [ "$f" -nt "$o" ] ||
     awk -v h="$newest_header" -v t="$(stat -c %Y "$o")" 'BEGIN { exit !(h > t) }'; then
    stale+=("$f")
  fi
done
if [ ${#stale[@]} -gt 0 ]; then
  echo "em++: compiling ${#stale[@]} of ${#sources[@]} sources"
  running=0
  failed=0
  for f in "${stale[@]}"; do
    b=$(basename "${f%.cpp}")
    "$EMXX" "${flags[@]}" -c "$f" -o "$obj/$b.o" 2>"$obj/$b.log" &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while [ $running -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  # Every warning is shown, and fails the build as it does natively.
  for f in "${stale[@]}"; do
    b=$(basename "${f%.cpp}")
    if [ -s "$obj/$b.log" ]; then
      cat "$obj/$b.log" >&2
      failed=1
    fi
  done
  if [ $failed -ne 0 ]; then
    for f in "${stale[@]}"; do rm -f "$obj/$(basename "${f%.cpp}").o"; done
    echo "web/build.sh: the sources did not compile cleanly under em++" >&2
    exit 1
  fi
fi

# Every decoding function of the public header (the encoders are not built).
exports=$(grep -o '^YALO_API [^(]*(' "$root/include/yalo/yalo.h" | sed 's/($//; s/.*[ *]//' |
  grep -v '^yalo_encode' | sed 's/^/_/' | tr '\n' ',')
exports="${exports}_malloc,_free"

"$EMXX" -O3 -fwasm-exceptions "${objects[@]}" -o "$web/yalo.js" \
  -sMODULARIZE=1 -sEXPORT_NAME=createYaloModule \
  -sENVIRONMENT=web,worker \
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 -sMAXIMUM_MEMORY=2147483648 \
  -sEXPORTED_FUNCTIONS="[${exports}]" \
  -sEXPORTED_RUNTIME_METHODS='["UTF8ToString"]' \
  -sFILESYSTEM=0 -sINCOMING_MODULE_JS_API='["locateFile","wasmBinary","print","printErr"]'
ls -l "$web/yalo.js" "$web/yalo.wasm" | awk '{print $5, $NF}'
