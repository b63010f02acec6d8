/* Makes a view of a page no larger than a box, a thumbnail or a screen
 * view, decoding only the chunks that show at that size: the file is read
 * through a stream that seeks, so the chunks left out are not even read.
 * The page is fitted into the box and written as a PPM.
 *
 *   yalo_view WIDTH HEIGHT input.yalo output.ppm
 *   yalo_view -all WIDTH HEIGHT input.yalo output.ppm   (every chunk decoded)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yalo/yalo.h>

static int fail(yalo_decoder *decoder, yalo_status status, const char *what) {
  fprintf(stderr, "%s: %s\n*** %s\n*** %s\n", what, yalo_status_name(status),
          yalo_decoder_error_message(decoder), yalo_decoder_error_location(decoder));
  return 1;
}

static long read_file(void *user, void *buffer, size_t size) {
  FILE *in = (FILE *)user;
  size_t got = fread(buffer, 1, size, in);
  if (got == 0 && ferror(in))
    return -1;
  return (long)got;
}

static int seek_file(void *user, long offset) { return fseek((FILE *)user, offset, SEEK_SET); }

/* The side of the page that fits the box, at least 1 pixel. */
static int fitted(int side, double reduction) {
  int n = (int)(side / reduction + 0.5);
  return n < 1 ? 1 : n;
}

int main(int argc, char **argv) {
  yalo_decoder *decoder = NULL;
  yalo_status status;
  yalo_stream stream;
  yalo_info info;
  yalo_request request;
  yalo_image image;
  FILE *in, *out;
  unsigned char *pixels;
  size_t size;
  double rw, rh, reduction;
  int all = argc > 1 && !strcmp(argv[1], "-all"), width, height, result = 1;

  if (argc != 5 + all || (width = atoi(argv[1 + all])) < 1 || (height = atoi(argv[2 + all])) < 1) {
    fprintf(stderr, "usage: %s [-all] WIDTH HEIGHT input.yalo output.ppm\n", argv[0]);
    return 2;
  }
  in = fopen(argv[3 + all], "rb");
  if (!in) {
    perror(argv[3 + all]);
    return 1;
  }
  if ((status = yalo_decoder_create(&decoder)) != YALO_OK) {
    fclose(in);
    return fail(decoder, status, "create");
  }
  if (!all && (status = yalo_decoder_set_view(decoder, width, height)) != YALO_OK) {
    result = fail(decoder, status, "view");
    goto done;
  }
  stream.user = in;
  stream.read = read_file;
  stream.seek = seek_file;
  if ((status = yalo_decode_stream(decoder, &stream)) != YALO_OK ||
      (status = yalo_decoder_info(decoder, &info)) != YALO_OK) {
    result = fail(decoder, status, argv[3 + all]);
    goto done;
  }

  /* The page fitted into the box, never enlarged. */
  rw = (double)info.width / width;
  rh = (double)info.height / height;
  reduction = rw > rh ? rw : rh;
  if (reduction < 1)
    reduction = 1;
  yalo_request_init(&request);
  request.scaling = YALO_SCALING_SIZE;
  request.width = fitted(info.width, reduction);
  request.height = fitted(info.height, reduction);
  request.format = YALO_FORMAT_RGB8;
  if ((status = yalo_render_info(decoder, &request, &image)) != YALO_OK) {
    result = fail(decoder, status, "render");
    goto done;
  }
  size = (size_t)image.height * image.min_stride;
  pixels = malloc(size);
  if (!pixels) {
    fprintf(stderr, "out of memory\n");
    goto done;
  }
  status = yalo_render(decoder, &request, pixels, size, image.min_stride, &image);
  if (status != YALO_OK) {
    result = fail(decoder, status, "render");
  } else if (!(out = fopen(argv[4 + all], "wb"))) {
    perror(argv[4 + all]);
  } else {
    fprintf(out, "P6\n%d %d\n255\n", image.width, image.height);
    result = fwrite(pixels, 1, size, out) != size;
    result |= fclose(out) != 0;
    if (result)
      perror(argv[4 + all]);
  }
  free(pixels);
done:
  fclose(in);
  yalo_decoder_destroy(decoder);
  return result;
}
