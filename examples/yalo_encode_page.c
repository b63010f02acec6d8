/* Encodes a binary PNM image into a Yalo file held in memory and writes it:
 * a PBM image becomes a bilevel page, a PGM or PPM image a photo file, or,
 * with "compound", a PPM image a compound page whose mask the encoder finds.
 *
 *   yalo_encode_page input.pnm output.yalo [compound]
 *
 * Only binary images (P4, P5 and P6) with 255 levels are read, which is
 * what yalotopnm writes.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yalo/yalo.h>

/* The next number of the header, after white space and comments; -1 when
 * there is none. */
static long header_number(FILE *in) {
  long n = 0;
  int c = getc(in), digits = 0;
  for (;;) {
    if (c == '#')
      while (c != '\n' && c != EOF)
        c = getc(in);
    else if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      c = getc(in);
    else
      break;
  }
  while (c >= '0' && c <= '9' && n < 1000000) {
    n = 10 * n + (c - '0');
    digits++;
    c = getc(in);
  }
  /* One white space character ends the number (and the header). */
  if (!digits || !(c == ' ' || c == '\t' || c == '\n' || c == '\r'))
    return -1;
  return n;
}

/* Reads the image into pixels (which the caller frees); 0 on success. */
static int read_pnm(const char *path, yalo_pixels *pixels) {
  FILE *in = fopen(path, "rb");
  unsigned char *data = NULL;
  long width, height, maxval = 1;
  int type;
  size_t stride, bytes;
  if (!in) {
    perror(path);
    return -1;
  }
  if (getc(in) != 'P' || (type = getc(in)) < '4' || type > '6')
    goto bad;
  width = header_number(in);
  height = header_number(in);
  if (type != '4')
    maxval = header_number(in);
  if (width < 1 || height < 1 || width > 65535 || height > 65535 ||
      maxval != (type == '4' ? 1 : 255))
    goto bad;
  stride = type == '4' ? ((size_t)width + 7) / 8 : (size_t)width * (type == '6' ? 3 : 1);
  bytes = stride * (size_t)height;
  data = malloc(bytes);
  if (!data || fread(data, 1, bytes, in) != bytes)
    goto bad;
  fclose(in);
  pixels->width = (int)width;
  pixels->height = (int)height;
  /* PBM rows are packed as the library takes them: 1 is black, the first
   * pixel in the highest bit. */
  pixels->format = type == '4' ? YALO_FORMAT_BILEVEL
                   : type == '5' ? YALO_FORMAT_GRAY8
                                 : YALO_FORMAT_RGB8;
  pixels->stride = stride;
  pixels->data = data;
  return 0;
bad:
  fprintf(stderr, "%s: not a binary PBM, or a PGM or PPM of 255 levels\n", path);
  free(data);
  fclose(in);
  return -1;
}

int main(int argc, char **argv) {
  yalo_encoder *encoder = NULL;
  yalo_encode_options options;
  yalo_pixels image;
  yalo_status status;
  void *file = NULL;
  size_t size = 0;
  FILE *out;
  int failed;

  if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "compound") != 0)) {
    fprintf(stderr, "usage: %s input.pnm output.yalo [compound]\n", argv[0]);
    return 2;
  }
  if (read_pnm(argv[1], &image) != 0)
    return 1;
  yalo_encode_options_init(&options, argc == 4                          ? YALO_ENCODE_COMPOUND
                                     : image.format == YALO_FORMAT_BILEVEL ? YALO_ENCODE_BILEVEL
                                                                           : YALO_ENCODE_PHOTO);
  status = yalo_encoder_create(&encoder);
  if (status == YALO_OK)
    status = yalo_encode(encoder, &options, &image, NULL, &file, &size);
  free((void *)image.data);
  if (status != YALO_OK) {
    fprintf(stderr, "encoding failed: %s\n*** %s\n*** %s\n", yalo_status_name(status),
            yalo_encoder_error_message(encoder), yalo_encoder_error_location(encoder));
    yalo_encoder_destroy(encoder);
    return 1;
  }
  yalo_encoder_destroy(encoder);
  printf("%s: %d x %d, %lu bytes\n", argv[2], image.width, image.height, (unsigned long)size);

  out = fopen(argv[2], "wb");
  if (!out) {
    perror(argv[2]);
    yalo_free(file);
    return 1;
  }
  failed = fwrite(file, 1, size, out) != size;
  failed |= fclose(out) != 0;
  yalo_free(file);
  if (failed) {
    fprintf(stderr, "%s: write failed\n", argv[2]);
    return 1;
  }
  return fflush(stdout) != 0;
}
