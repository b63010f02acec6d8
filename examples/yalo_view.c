/* Makes a view of a page no larger than a box, a thumbnail or a screen
 * view, decoding only the chunks that show at that size: the file is read
 * through a stream that seeks, so the chunks left out are not even read.
 * The page is fitted into the box and written as a PPM as its rows are
 * made, a block of rows at a time: the image is never held whole.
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

/* The output file and the block of rows on its way there: a few hundred
 * KiB, which stays in the cache from one block to the next, where a buffer
 * of the whole image would be faulted in page by page only to be copied
 * out once. */
struct output {
  const char *name;
  FILE *file;
  unsigned char *block;
  size_t row_bytes, rows, used;
  int failed; /* 1: writing failed (errno says why), 2: out of memory */
};

static int flush_block(struct output *o) {
  if (o->used && fwrite(o->block, o->row_bytes, o->used, o->file) != o->used)
    o->failed = 1;
  o->used = 0;
  return o->failed;
}

static int start_output(void *user, const yalo_image *image) {
  struct output *o = (struct output *)user;
  o->row_bytes = image->min_stride;
  o->rows = (256 << 10) / o->row_bytes;
  if (o->rows > (size_t)image->height)
    o->rows = (size_t)image->height;
  if (o->rows < 1)
    o->rows = 1;
  if (!(o->block = malloc(o->rows * o->row_bytes)))
    return o->failed = 2;
  if (!(o->file = fopen(o->name, "wb")) ||
      fprintf(o->file, "P6\n%d %d\n255\n", image->width, image->height) < 0)
    return o->failed = 1;
  return 0;
}

static void *output_row(void *user, int y) {
  struct output *o = (struct output *)user;
  (void)y; /* the rows come from the top down */
  if (o->used == o->rows && flush_block(o))
    return NULL;
  return o->block + o->row_bytes * o->used++;
}

static int finish_output(void *user) { return flush_block((struct output *)user); }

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
  yalo_row_sink sink;
  struct output out;
  FILE *in;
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
  memset(&out, 0, sizeof out);
  out.name = argv[4 + all];
  memset(&sink, 0, sizeof sink);
  sink.user = &out;
  sink.start = start_output;
  sink.row = output_row;
  sink.finish = finish_output;
  status = yalo_render_rows(decoder, &request, &sink);
  if (out.file && fclose(out.file) != 0 && !out.failed)
    out.failed = 1;
  if (out.failed == 1)
    perror(out.name);
  else if (out.failed == 2)
    fprintf(stderr, "out of memory\n");
  else if (status != YALO_OK)
    fail(decoder, status, "render");
  result = status != YALO_OK || out.failed;
  free(out.block);
done:
  fclose(in);
  yalo_decoder_destroy(decoder);
  return result;
}
