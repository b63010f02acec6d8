/* Feeds a file to a decoder in pieces of random size, as bytes arriving from
 * a network would come, and renders the page each time a new chunk is
 * complete: the background and photos sharpen chunk by chunk. The final
 * rendering must equal that of the whole file decoded at once.
 *
 *   yalo_incremental input.yalo [seed]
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

/* The file is read through a callback, as a stream would be. */
static long read_file(void *user, void *buffer, size_t size) {
  FILE *in = (FILE *)user;
  size_t got = fread(buffer, 1, size, in);
  if (got == 0 && ferror(in))
    return -1;
  return (long)got;
}

/* Renders the page as RGB8 into *pixels (grown as needed); the status of
 * the rendering. */
static yalo_status render(yalo_decoder *decoder, unsigned char **pixels, size_t *room,
                          yalo_image *image) {
  yalo_request request;
  yalo_status status;
  size_t size;
  yalo_request_init(&request);
  request.format = YALO_FORMAT_RGB8;
  status = yalo_render_info(decoder, &request, image);
  if (status != YALO_OK)
    return status;
  size = (size_t)image->height * image->min_stride;
  if (size > *room) {
    unsigned char *more = realloc(*pixels, size);
    if (!more)
      return YALO_ERROR_MEMORY;
    *pixels = more;
    *room = size;
  }
  return yalo_render(decoder, &request, *pixels, size, image->min_stride, image);
}

static double mean(const unsigned char *pixels, const yalo_image *image) {
  size_t n = (size_t)image->height * image->min_stride, i;
  double sum = 0;
  for (i = 0; i < n; i++)
    sum += pixels[i];
  return n ? sum / (double)n : 0;
}

int main(int argc, char **argv) {
  yalo_decoder *decoder = NULL, *whole = NULL;
  yalo_status status;
  yalo_info info;
  yalo_image image, whole_image;
  FILE *in;
  unsigned char piece_bytes[2048], *pixels = NULL, *whole_pixels = NULL;
  size_t at = 0, room = 0, whole_room = 0;
  int chunks = 0, result = 1;

  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s input.yalo [seed]\n", argv[0]);
    return 2;
  }
  srand(argc == 3 ? (unsigned)atoi(argv[2]) : 1u);
  in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  if (yalo_decoder_create(&decoder) != YALO_OK || yalo_decoder_create(&whole) != YALO_OK) {
    fprintf(stderr, "cannot make a decoder\n");
    goto done;
  }

  for (;;) {
    const size_t piece = fread(piece_bytes, 1, 1 + (size_t)rand() % sizeof piece_bytes, in);
    if (piece == 0) {
      if (ferror(in)) {
        perror(argv[1]);
        goto done;
      }
      break;
    }
    status = yalo_decoder_feed(decoder, piece_bytes, piece);
    at += piece;
    /* Until the first chunk is complete there is nothing to look at. */
    if (status == YALO_ERROR_NEED_MORE_DATA) {
      printf("%6lu bytes: no complete chunk yet\n", (unsigned long)at);
      continue;
    }
    if (status != YALO_OK) {
      fail(decoder, status, "feed");
      goto done;
    }
    status = yalo_decoder_info(decoder, &info);
    if (status != YALO_OK) {
      fail(decoder, status, "info");
      goto done;
    }
    printf("%6lu bytes: %d chunks\n", (unsigned long)at, info.chunks);
    if (info.chunks == chunks)
      continue;
    chunks = info.chunks;
    status = render(decoder, &pixels, &room, &image);
    if (status == YALO_OK)
      printf("        rendered %d x %d, mean level %.2f\n", image.width, image.height,
             mean(pixels, &image));
    else if (status == YALO_ERROR_NOTHING)
      printf("        nothing to show yet\n");
    else {
      fail(decoder, status, "render");
      goto done;
    }
  }
  status = yalo_decoder_finish(decoder);
  if (status == YALO_OK)
    status = yalo_decoder_info(decoder, &info);
  if (status != YALO_OK) {
    fail(decoder, status, "finish");
    goto done;
  }
  status = render(decoder, &pixels, &room, &image);
  if (status != YALO_OK) {
    fail(decoder, status, "final render");
    goto done;
  }
  printf("finished: %d chunks, complete %d, mean level %.2f\n", info.chunks, info.complete,
         mean(pixels, &image));

  /* The same file decoded at once must give the same pixels. */
  rewind(in);
  status = yalo_decode_callback(whole, read_file, in);
  if (status == YALO_OK)
    status = render(whole, &whole_pixels, &whole_room, &whole_image);
  if (status != YALO_OK) {
    fail(whole, status, "whole file");
    goto done;
  }
  if (whole_image.width != image.width || whole_image.height != image.height ||
      memcmp(whole_pixels, pixels, (size_t)image.height * image.min_stride) != 0) {
    fprintf(stderr, "the page fed in pieces differs from the whole file's\n");
    goto done;
  }
  printf("same as the whole file decoded at once\n");
  result = fflush(stdout) != 0;

done:
  fclose(in);
  free(pixels);
  free(whole_pixels);
  yalo_decoder_destroy(decoder);
  yalo_decoder_destroy(whole);
  return result;
}
