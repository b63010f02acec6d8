/* Decodes a Yalo page or IW44 photo file, prints what it holds and renders
 * it at the default scale into a PNM image, in the format that yalotopnm
 * would choose: PBM for a bilevel image, PGM for gray, PPM for colour. The
 * output is byte for byte what `yalotopnm input output` writes.
 *
 *   yalo_decode_file input.yalo output.pnm
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yalo/yalo.h>

/* The file is read through a callback, as a stream would be. */
static long read_file(void *user, void *buffer, size_t size) {
  FILE *in = (FILE *)user;
  size_t got = fread(buffer, 1, size, in);
  if (got == 0 && ferror(in))
    return -1;
  return (long)got;
}

static const char *kind_name(yalo_kind kind) {
  switch (kind) {
  case YALO_KIND_BILEVEL:
    return "bilevel page";
  case YALO_KIND_PHOTO:
    return "photo";
  case YALO_KIND_COMPOUND:
    return "compound page";
  case YALO_KIND_MALFORMED:
    return "malformed page";
  default:
    return "nothing";
  }
}

static int fail(yalo_decoder *decoder, yalo_status status, const char *what) {
  fprintf(stderr, "%s: %s\n*** %s\n*** %s\n", what, yalo_status_name(status),
          yalo_decoder_error_message(decoder), yalo_decoder_error_location(decoder));
  yalo_decoder_destroy(decoder);
  return 1;
}

/* The image goes to the file row by row as it is rendered, so that it is
 * never held whole. Row y is complete when row y + 1 is asked for, or when
 * the rendering finishes: each row is written then. */
struct pnm_writer {
  FILE *out;
  unsigned char *row; /* the row being made */
  size_t row_bytes;
  int pending;        /* whether row holds a complete row not yet written */
  yalo_format format;
};

static int write_pending(struct pnm_writer *w) {
  if (w->pending && fwrite(w->row, 1, w->row_bytes, w->out) != w->row_bytes)
    return -1;
  w->pending = 0;
  return 0;
}

static int pnm_start(void *user, const yalo_image *image) {
  struct pnm_writer *w = (struct pnm_writer *)user;
  int n;
  w->format = image->format;
  w->row_bytes = image->min_stride;
  w->row = malloc(w->row_bytes ? w->row_bytes : 1);
  if (!w->row)
    return -1;
  switch (image->format) {
  case YALO_FORMAT_BILEVEL:
    n = fprintf(w->out, "P4\n%d %d\n", image->width, image->height);
    break;
  case YALO_FORMAT_GRAY8:
    /* AUTO gives a reduced bilevel page the gray levels it has. */
    n = fprintf(w->out, "P5\n%d %d\n%d\n", image->width, image->height, image->maxval);
    break;
  case YALO_FORMAT_RGB8:
    n = fprintf(w->out, "P6\n%d %d\n255\n", image->width, image->height);
    break;
  default:
    return -1;
  }
  return n < 0 ? -1 : 0;
}

static void *pnm_row(void *user, int y) {
  struct pnm_writer *w = (struct pnm_writer *)user;
  (void)y; /* rows come top first, one after the other */
  if (write_pending(w) != 0)
    return NULL;
  w->pending = 1;
  return w->row;
}

static int pnm_finish(void *user) { return write_pending((struct pnm_writer *)user); }

static const char *format_name(yalo_format format) {
  return format == YALO_FORMAT_BILEVEL ? "PBM" : format == YALO_FORMAT_GRAY8 ? "PGM" : "PPM";
}

int main(int argc, char **argv) {
  yalo_decoder *decoder = NULL;
  yalo_status status;
  yalo_info info;
  yalo_request request;
  yalo_row_sink sink;
  struct pnm_writer writer;
  FILE *in, *out;
  int failed;

  if (argc != 3) {
    fprintf(stderr, "usage: %s input.yalo output.pnm\n", argv[0]);
    return 2;
  }
  status = yalo_decoder_create(&decoder);
  if (status != YALO_OK) {
    fprintf(stderr, "cannot make a decoder: %s\n", yalo_status_name(status));
    return 1;
  }

  in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    yalo_decoder_destroy(decoder);
    return 1;
  }
  status = yalo_decode_callback(decoder, read_file, in);
  fclose(in);
  if (status != YALO_OK)
    return fail(decoder, status, argv[1]);

  status = yalo_decoder_info(decoder, &info);
  if (status != YALO_OK)
    return fail(decoder, status, "info");
  printf("%s: %s, %d x %d at %d dpi, gamma %.1f, version %d\n", argv[1], kind_name(info.kind),
         info.width, info.height, info.dpi, info.gamma, info.version);
  printf("layers:%s%s%s\n", info.layers & YALO_LAYER_MASK ? " mask" : "",
         info.layers & YALO_LAYER_FOREGROUND ? " foreground" : "",
         info.layers & YALO_LAYER_BACKGROUND ? " background" : "");
  printf("%s", yalo_decoder_description(decoder));

  out = fopen(argv[2], "wb");
  if (!out) {
    perror(argv[2]);
    yalo_decoder_destroy(decoder);
    return 1;
  }
  /* The default request: the whole page at scale 100, in the AUTO format. */
  yalo_request_init(&request);
  memset(&writer, 0, sizeof writer);
  writer.out = out;
  sink.user = &writer;
  sink.start = pnm_start;
  sink.row = pnm_row;
  sink.finish = pnm_finish;
  sink.rendered = NULL;
  status = yalo_render_rows(decoder, &request, &sink);
  free(writer.row);
  /* A full disk may only show when the buffer is flushed. */
  failed = fclose(out) != 0;
  if (status != YALO_OK || failed) {
    /* The callbacks stop the rendering when a write fails. */
    if (status != YALO_OK && status != YALO_ERROR_CALLBACK)
      return fail(decoder, status, "render");
    fprintf(stderr, "%s: write failed\n", argv[2]);
    yalo_decoder_destroy(decoder);
    return 1;
  }
  printf("wrote %s as %s\n", argv[2], format_name(writer.format));
  yalo_decoder_destroy(decoder);
  if (fflush(stdout) != 0)
    failed = 1;
  return failed;
}
