/* The native library doing what the viewer's worker does for a view, timed
 * in-process so that it can be set against the WebAssembly build in the same
 * run: decode a file from memory, then render one view into RGBA rows.
 *
 *   native_bench file.yalo reps W H X Y SW SH
 *
 * renders the W x H whole output's segment SW x SH at X, Y (from the
 * top-left), and prints one line of JSON: the median and best times, in
 * milliseconds, of the decoding and of the rendering. */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <yalo/yalo.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double median(double *v, int n) {
  qsort(v, (size_t)n, sizeof *v, by_value);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char **argv) {
  if (argc != 9) {
    fprintf(stderr, "usage: native_bench file.yalo reps W H X Y SW SH\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  static unsigned char data[1 << 24];
  const size_t size = fread(data, 1, sizeof data, f);
  fclose(f);
  const int reps = atoi(argv[2]);
  if (reps < 1 || reps > 1000)
    return 2;

  yalo_request r;
  yalo_request_init(&r);
  r.width = atoi(argv[3]);
  r.height = atoi(argv[4]);
  r.segment_x = atoi(argv[5]);
  r.segment_y = atoi(argv[6]);
  r.segment_width = atoi(argv[7]);
  r.segment_height = atoi(argv[8]);
  r.format = YALO_FORMAT_RGBA8;
  r.scaling = YALO_SCALING_SIZE;

  double *decode = calloc((size_t)reps, sizeof *decode);
  double *render = calloc((size_t)reps, sizeof *render);
  const size_t stride = (size_t)r.segment_width * 4;
  unsigned char *pixels = malloc(stride * (size_t)r.segment_height);
  if (!decode || !render || !pixels)
    return 1;
  unsigned long check = 0;
  for (int i = 0; i < reps; i++) {
    yalo_decoder *d = NULL;
    if (yalo_decoder_create(&d) != YALO_OK)
      return 1;
    double t = now_ms();
    yalo_status s = yalo_decode_memory(d, data, size);
    decode[i] = now_ms() - t;
    yalo_image image;
    t = now_ms();
    if (s == YALO_OK)
      s = yalo_render(d, &r, pixels, stride * (size_t)r.segment_height, stride, &image);
    render[i] = now_ms() - t;
    if (s != YALO_OK) {
      fprintf(stderr, "*** %s\n*** %s\n", yalo_decoder_error_message(d),
              yalo_decoder_error_location(d));
      return 1;
    }
    /* Keeps the rendering from being seen as unused. */
    check += pixels[(stride * (size_t)r.segment_height) / 2];
    yalo_decoder_destroy(d);
  }
  double lo_d = decode[0], lo_r = render[0];
  for (int i = 1; i < reps; i++) {
    if (decode[i] < lo_d)
      lo_d = decode[i];
    if (render[i] < lo_r)
      lo_r = render[i];
  }
  printf("{\"decode_ms\": %.3f, \"render_ms\": %.3f, \"decode_best_ms\": %.3f, "
         "\"render_best_ms\": %.3f, \"reps\": %d, \"check\": %lu}\n",
         median(decode, reps), median(render, reps), lo_d, lo_r, reps, check);
  free(decode);
  free(render);
  free(pixels);
  return 0;
}
