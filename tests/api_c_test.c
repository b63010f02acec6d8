/* The interface from C: decodes the page named on the command line, renders
 * it as the converter would and as RGBA, and checks what a C caller relies
 * on. Returns non-zero on the first thing that is wrong. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "yalo/yalo.h"

/* Runs the C interface in one pass: main reads the file, decodes it and hands the decoder to
   check, which renders twice and then makes calls that must be refused. CHECK returns 1 from the
   function it stands in, so it only suits functions returning int, and anything held at that point
   has to be released before it. The same decoder serves all the steps, so the error text tested
   late in check depends on the refused render just before it. */
#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond);             \
      return 1;                                                                     \
    }                                                                               \
  } while (0)

static unsigned char *read_file(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  unsigned char *data = NULL;
  long n;
  if (!f)
    return NULL;
  /* An empty file or a failed seek leaves data null and *size untouched; n is set inside the
     condition, before the rewind. */
  if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = malloc((size_t)n);
    /* A short read also ends in null, so the caller need only test the pointer. */
    if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
      free(data);
      data = NULL;
    }
    *size = (size_t)n;
  }
  fclose(f);
  return data;
}

static int check(yalo_decoder *d) {
  yalo_info info;
  yalo_request req;
  yalo_image image, rgba;
  unsigned char *pixels;
  size_t size, x;
  int y;

  CHECK(yalo_decoder_info(d, &info) == YALO_OK);
  CHECK(info.kind != YALO_KIND_NONE && info.width > 0 && info.height > 0 && info.complete);
  CHECK(strlen(yalo_decoder_description(d)) > 0);

  yalo_request_init(&req);
  CHECK(yalo_render_info(d, &req, &image) == YALO_OK);
  CHECK(image.width > 0 && image.height > 0 && image.format != YALO_FORMAT_AUTO);
  size = (size_t)image.height * image.min_stride;
  pixels = malloc(size);
  CHECK(pixels != NULL);
  /* The last argument receives the rendered image's description, which must agree with what
     yalo_render_info promised. */
  if (yalo_render(d, &req, pixels, size, image.min_stride, &rgba) != YALO_OK ||
      rgba.width != image.width || rgba.height != image.height) {
    /* Freed first because CHECK(0) returns at once; its report reads "0 failed" with this place's
       line. */
    free(pixels);
    CHECK(0);
  }
  free(pixels);

  req.format = YALO_FORMAT_RGBA8;
  CHECK(yalo_render_info(d, &req, &rgba) == YALO_OK);
  CHECK(rgba.width == image.width && rgba.min_stride == 4 * (size_t)image.width);
  size = (size_t)rgba.height * rgba.min_stride;
  pixels = malloc(size);
  CHECK(pixels != NULL);
  if (yalo_render(d, &req, pixels, size, rgba.min_stride, NULL) != YALO_OK) {
    free(pixels);
    CHECK(0);
  }
  for (y = 0; y < rgba.height; y++)
    for (x = 0; x < (size_t)rgba.width; x++)
      if (pixels[(size_t)y * rgba.min_stride + 4 * x + 3] != 255) {
        free(pixels);
        CHECK(0);
      }
  /* One byte short is refused, with the two lines of the report. */
  if (yalo_render(d, &req, pixels, size - 1, rgba.min_stride, NULL) != YALO_ERROR_ARGUMENT) {
    free(pixels);
    CHECK(0);
  }
  free(pixels);
  CHECK(strlen(yalo_decoder_error_message(d)) > 0);
  CHECK(strlen(yalo_decoder_error_location(d)) > 0);

  /* Any int may be put in an enum field from C: an unknown one is refused. */
  req.format = (yalo_format)9;
  CHECK(yalo_render_info(d, &req, &rgba) == YALO_ERROR_ARGUMENT);
  /* Resets the bad format, so that only the mode can cause the next refusal. */
  yalo_request_init(&req);
  req.mode = (yalo_mode)7;
  CHECK(yalo_render_info(d, &req, &rgba) == YALO_ERROR_ARGUMENT);
  return 0;
}

int main(int argc, char **argv) {
  yalo_decoder *d = NULL;
  unsigned char *data;
  size_t size = 0;
  int failed;

  CHECK(argc == 2);
  CHECK(yalo_version() == YALO_VERSION);
  CHECK(yalo_status_name(YALO_ERROR_FORMAT) != NULL && *yalo_status_name(YALO_ERROR_FORMAT));
  CHECK(yalo_status_name((yalo_status)99) != NULL);
  CHECK(strcmp(yalo_status_name((yalo_status)99), yalo_status_name(YALO_OK)) != 0);
  data = read_file(argv[1], &size);
  CHECK(data != NULL);
  CHECK(yalo_decoder_create(&d) == YALO_OK);
  if (yalo_decode_memory(d, data, size) != YALO_OK) {
    fprintf(stderr, "%s\n%s\n", yalo_decoder_error_message(d), yalo_decoder_error_location(d));
    /* Recorded instead of returned, so that the decoder and then the data are still released
       below. */
    failed = 1;
  } else {
    failed = check(d);
  }
  yalo_decoder_destroy(d);
  free(data);
  return failed;
}
