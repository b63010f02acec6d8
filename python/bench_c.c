/* The C side of bench.py: one decoding and full-resolution rendering of a
 * file in memory through libyalo's C interface, timed here, in C, from the
 * decoder's creation to the freeing of the pixels. */
#include <stdlib.h>
#include <time.h>

#include <yalo/yalo.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Seconds taken, or a negative status on a failure. */
double bench_decode(const void *data, size_t size, int reduction) {
  const double start = now();
  yalo_decoder *d = NULL;
  yalo_request request;
  yalo_image image;
  unsigned char *pixels = NULL;
  size_t bytes = 0;
  yalo_status s = yalo_decoder_create(&d);
  if (s == YALO_OK)
    s = yalo_decode_memory(d, data, size);
  yalo_request_init(&request);
  request.reduction = reduction;
  request.format = YALO_FORMAT_RGB8;
  if (s == YALO_OK)
    s = yalo_render_info(d, &request, &image);
  if (s == YALO_OK) {
    bytes = (size_t)image.height * image.min_stride;
    pixels = malloc(bytes);
    s = pixels ? yalo_render(d, &request, pixels, bytes, image.min_stride, &image)
               : YALO_ERROR_MEMORY;
  }
  free(pixels);
  yalo_decoder_destroy(d);
  return s == YALO_OK ? now() - start : -(double)s;
}
