/* Renders part of a page at a reduction into an RGBA buffer whose rows are
 * padded, as a display surface's often are, and writes it as a PPM image.
 * The segment is counted from the top-left corner of the reduced page. It
 * prints the yalotopnm command that makes the same image (yalotopnm counts
 * segments from the bottom-left corner).
 *
 *   yalo_segment input.yalo reduction x y width height output.ppm
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yalo/yalo.h>

/* Filled into the padding, to show that nothing is written there. */
#define PAD_BYTE 0xa5

static int fail(yalo_decoder *decoder, yalo_status status, const char *what) {
  fprintf(stderr, "%s: %s\n*** %s\n*** %s\n", what, yalo_status_name(status),
          yalo_decoder_error_message(decoder), yalo_decoder_error_location(decoder));
  yalo_decoder_destroy(decoder);
  return 1;
}

/* The file is read through a callback, as a stream would be. */
static long read_file(void *user, void *buffer, size_t size) {
  FILE *in = (FILE *)user;
  size_t got = fread(buffer, 1, size, in);
  if (got == 0 && ferror(in))
    return -1;
  return (long)got;
}

/* Writes the RGB of each RGBA pixel; 0 when every byte was written. */
static int write_ppm(const char *path, const yalo_image *image, const unsigned char *pixels,
                     size_t stride) {
  FILE *out = fopen(path, "wb");
  unsigned char *row;
  int failed = 0, x, y;
  if (!out) {
    perror(path);
    return -1;
  }
  row = malloc(3 * (size_t)image->width);
  if (!row || fprintf(out, "P6\n%d %d\n255\n", image->width, image->height) < 0)
    failed = 1;
  for (y = 0; y < image->height && !failed; y++) {
    const unsigned char *p = pixels + (size_t)y * stride;
    for (x = 0; x < image->width; x++)
      memcpy(row + 3 * (size_t)x, p + 4 * (size_t)x, 3);
    if (fwrite(row, 3, (size_t)image->width, out) != (size_t)image->width)
      failed = 1;
  }
  free(row);
  if (fclose(out) != 0)
    failed = 1;
  if (failed)
    fprintf(stderr, "%s: write failed\n", path);
  return failed ? -1 : 0;
}

int main(int argc, char **argv) {
  yalo_decoder *decoder = NULL;
  yalo_status status;
  yalo_request request;
  yalo_image whole, image;
  FILE *in;
  unsigned char *pixels;
  size_t stride, bytes, i;
  int y;

  if (argc != 8) {
    fprintf(stderr, "usage: %s input.yalo reduction x y width height output.ppm\n", argv[0]);
    return 2;
  }
  if (atoi(argv[2]) < 1) {
    fprintf(stderr, "the reduction is 1 (full resolution) or more\n");
    return 2;
  }
  in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  status = yalo_decoder_create(&decoder);
  if (status != YALO_OK) {
    fclose(in);
    fprintf(stderr, "cannot make a decoder: %s\n", yalo_status_name(status));
    return 1;
  }
  status = yalo_decode_callback(decoder, read_file, in);
  fclose(in);
  if (status != YALO_OK)
    return fail(decoder, status, argv[1]);

  yalo_request_init(&request);
  request.reduction = atoi(argv[2]);
  request.format = YALO_FORMAT_RGBA8;
  /* The whole reduced page, to say where the segment lies in it. */
  status = yalo_render_info(decoder, &request, &whole);
  if (status != YALO_OK)
    return fail(decoder, status, "render info");
  request.segment_x = atoi(argv[3]);
  request.segment_y = atoi(argv[4]);
  request.segment_width = atoi(argv[5]);
  request.segment_height = atoi(argv[6]);
  status = yalo_render_info(decoder, &request, &image);
  if (status != YALO_OK)
    return fail(decoder, status, "segment");

  /* Each row padded to a multiple of 64 bytes, and 64 bytes more. */
  stride = (image.min_stride + 63) / 64 * 64 + 64;
  bytes = (size_t)image.height * stride;
  pixels = malloc(bytes);
  if (!pixels) {
    yalo_decoder_destroy(decoder);
    fprintf(stderr, "no memory for the segment\n");
    return 1;
  }
  memset(pixels, PAD_BYTE, bytes);
  status = yalo_render(decoder, &request, pixels, bytes, stride, &image);
  if (status != YALO_OK) {
    free(pixels);
    return fail(decoder, status, "render");
  }
  for (y = 0; y < image.height; y++)
    for (i = image.min_stride; i < stride; i++)
      if (pixels[(size_t)y * stride + i] != PAD_BYTE) {
        fprintf(stderr, "row %d: the padding was written at byte %lu\n", y, (unsigned long)i);
        free(pixels);
        yalo_decoder_destroy(decoder);
        return 1;
      }

  printf("%d x %d of the %d x %d page at reduction %d, stride %lu\n", image.width, image.height,
         whole.width, whole.height, request.reduction, (unsigned long)stride);
  printf("same as: yalotopnm -%d -segment %dx%d+%d+%d\n", request.reduction, image.width,
         image.height, request.segment_x, whole.height - request.segment_y - image.height);
  if (write_ppm(argv[7], &image, pixels, stride) != 0) {
    free(pixels);
    yalo_decoder_destroy(decoder);
    return 1;
  }
  free(pixels);
  yalo_decoder_destroy(decoder);
  return fflush(stdout) != 0;
}
