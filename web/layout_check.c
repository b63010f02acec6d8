/* The byte offsets of the C structs that yalo-api.js reads and writes in the
 * wasm heap (32-bit pointers and size_t, 8-byte doubles). web/build.sh
 * compiles this with emcc before linking: a change to the header that moves
 * a field fails the build here instead of garbling requests. */
#include <stddef.h>

#include "yalo/yalo.h"

#define AT(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #type "." #field)

AT(yalo_request, mode, 0);
AT(yalo_request, scale, 8);
AT(yalo_request, reduction, 16);
AT(yalo_request, width, 20);
AT(yalo_request, height, 24);
AT(yalo_request, segment_x, 28);
AT(yalo_request, segment_y, 32);
AT(yalo_request, segment_width, 36);
AT(yalo_request, segment_height, 40);
AT(yalo_request, format, 44);
AT(yalo_request, scaling, 48);
AT(yalo_request, segment_from_bottom, 52);
_Static_assert(sizeof(yalo_request) == 56, "yalo_request size");

AT(yalo_info, kind, 0);
AT(yalo_info, width, 4);
AT(yalo_info, height, 8);
AT(yalo_info, dpi, 12);
AT(yalo_info, gamma, 16);
AT(yalo_info, version, 24);
AT(yalo_info, layers, 28);
AT(yalo_info, chunks, 32);
AT(yalo_info, complete, 36);
AT(yalo_info, memory, 40);
_Static_assert(sizeof(yalo_info) == 48, "yalo_info size");

AT(yalo_image, width, 0);
AT(yalo_image, height, 4);
AT(yalo_image, format, 8);
AT(yalo_image, maxval, 12);
AT(yalo_image, min_stride, 16);
_Static_assert(sizeof(yalo_image) == 20, "yalo_image size");

/* Enums are ints. */
_Static_assert(sizeof(yalo_mode) == 4 && sizeof(yalo_format) == 4, "enum size");

AT(yalo_limits, max_pixels, 0);
AT(yalo_limits, max_memory, 8);
AT(yalo_limits, threads, 12);
_Static_assert(sizeof(yalo_limits) == 16, "yalo_limits size");
