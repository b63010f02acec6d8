/* libyalo: decoding and encoding Yalo pages and IW44 photo files.
 *
 * A small C interface over the converter's decoder and our encoders. Handles
 * are opaque, every call returns a yalo_status, nothing throws across it, and
 * a failure's message and location are kept as text in the handle that saw
 * it (the same two lines that yalotopnm prints).
 *
 * Rows are always given top row first, as RGB8, RGBA8, GRAY8 or packed
 * 1-bit rows (1 is black, the first pixel in the highest bit), at a stride
 * the caller chooses.
 *
 * Every call on one handle must come from one thread at a time; different
 * handles may be used on different threads at once.
 */
#ifndef YALO_YALO_H
#define YALO_YALO_H

#include <stddef.h>

#if defined(_WIN32)
#define YALO_API
#elif defined(__GNUC__)
#define YALO_API __attribute__((visibility("default")))
#else
#define YALO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define YALO_VERSION_MAJOR 0
#define YALO_VERSION_MINOR 3
#define YALO_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH */
#define YALO_VERSION (YALO_VERSION_MAJOR * 10000 + YALO_VERSION_MINOR * 100 + YALO_VERSION_PATCH)

/* The library's version as YALO_VERSION counts it, and as text ("0.3.0"). */
YALO_API int yalo_version(void);
YALO_API const char *yalo_version_string(void);

typedef enum yalo_status {
  YALO_OK = 0,
  /* A null handle or pointer, a size out of range, an unknown value. */
  YALO_ERROR_ARGUMENT = 1,
  /* The data is not a Yalo page or photo, or is damaged or cut short. */
  YALO_ERROR_FORMAT = 2,
  /* A limit set on the handle (pixels, memory) would be passed. */
  YALO_ERROR_LIMIT = 3,
  /* The system gave no memory. */
  YALO_ERROR_MEMORY = 4,
  /* A read callback failed. */
  YALO_ERROR_IO = 5,
  /* Incremental decoding: not one complete chunk has arrived yet. */
  YALO_ERROR_NEED_MORE_DATA = 6,
  /* The page has nothing to show for this request (a missing layer). */
  YALO_ERROR_NOTHING = 7,
  /* The call is not allowed in the handle's state (render before decode). */
  YALO_ERROR_STATE = 8,
  /* A callback of the caller's asked to stop (yalo_render_rows). */
  YALO_ERROR_CALLBACK = 9
} yalo_status;

/* A short English name of a status ("format error"), never null. */
YALO_API const char *yalo_status_name(yalo_status status);

/* ---- Limits ---------------------------------------------------------------
 * The defaults are safe for untrusted input: an image rendered without an
 * explicit scale is at most 2^27 pixels, and a rendering holds at most
 * 64 MiB plus four times its RGB image (up to 256 MiB of it) plus sixteen
 * times the file's size. */
typedef struct yalo_limits {
  /* The largest image rendered, in pixels, however it is asked for; 0 for
   * none (beyond 2^27 pixels at the default scale). Default 0. */
  double max_pixels;
  /* The most memory one rendering may hold, in bytes; 0 for the default
   * rule above. */
  size_t max_memory;
  /* Threads a rendering may use; 0 or 1 for the calling thread only.
   * Default 0. */
  int threads;
} yalo_limits;

YALO_API void yalo_limits_init(yalo_limits *limits);

/* ---- Decoding --------------------------------------------------------------*/

typedef struct yalo_decoder yalo_decoder;

/* A new decoder with the default limits in *decoder; yalo_decoder_destroy
 * frees it (null is allowed). */
YALO_API yalo_status yalo_decoder_create(yalo_decoder **decoder);
YALO_API void yalo_decoder_destroy(yalo_decoder *decoder);
YALO_API yalo_status yalo_decoder_set_limits(yalo_decoder *decoder, const yalo_limits *limits);

/* The last failure on this decoder: its message ("Corrupted file: ...") and
 * where it was raised, as the second line of yalotopnm's report gives it
 * ("(..\source\JB2Image.cpp:812)"); empty strings after a
 * call that succeeded. Valid until the next call on the decoder. */
YALO_API const char *yalo_decoder_error_message(const yalo_decoder *decoder);
YALO_API const char *yalo_decoder_error_location(const yalo_decoder *decoder);

/* Decodes a whole file held in memory; the bytes are not needed after the
 * call. */
YALO_API yalo_status yalo_decode_memory(yalo_decoder *decoder, const void *data, size_t size);

/* Decodes a whole file read through read(user, buffer, size), which returns
 * the bytes it put in buffer (at most size), 0 at the end of the data, or a
 * negative number on an error. */
typedef long (*yalo_read_function)(void *user, void *buffer, size_t size);
YALO_API yalo_status yalo_decode_callback(yalo_decoder *decoder, yalo_read_function read,
                                          void *user);

/* Decodes a whole file from a caller's stream: read as above, and seek, when
 * not null, to put the stream at a byte offset from its start (returning 0,
 * or a negative number on an error), so that chunks that are not decoded
 * are skipped without being read. Without seek they are read and dropped. */
typedef struct yalo_stream {
  void *user;
  yalo_read_function read;
  int (*seek)(void *user, long offset);
} yalo_stream;
YALO_API yalo_status yalo_decode_stream(yalo_decoder *decoder, const yalo_stream *stream);

/* Incremental decoding: bytes are fed as they arrive, in pieces of any size.
 * After each feed the page holds every complete chunk that has arrived and
 * can be rendered (YALO_ERROR_NEED_MORE_DATA until the first chunk is whole;
 * with the page record alone a rendering may give YALO_ERROR_NOTHING);
 * the background and photos refine chunk by chunk. yalo_decoder_finish says
 * that no more will come and decodes the whole file, as yalo_decode_memory
 * does: feeding a file whole, byte by byte or in random pieces gives the
 * same final page. A feed after finish starts no new file: it fails. */
YALO_API yalo_status yalo_decoder_feed(yalo_decoder *decoder, const void *data, size_t size);
YALO_API yalo_status yalo_decoder_finish(yalo_decoder *decoder);

/* Views (since 0.3.0): a caller that will show the page no larger than
 * width x height pixels (a thumbnail, a screen view: the page fitted into
 * that box) can have the decodings that follow decode only the chunks of
 * the background or photo that show at that size, and stop reading there:
 * the later chunks refine detail that so small a view averages away, by
 * less than a visible change (about 40 dB PSNR on photographs). A photo's reading
 * stops after those chunks; a page's once its mask and foreground colours
 * have been read as well (its later background chunks are skipped, read
 * through or sought past). The page then renders at any size as the
 * incremental decoder renders it after those chunks, and yalo_info.complete
 * is 0. A box of 0 x 0, the default, decodes every chunk, as yalotopnm
 * does. The box applies to every later decoding on the handle, also to
 * yalo_decoder_feed and yalo_decoder_finish. */
YALO_API yalo_status yalo_decoder_set_view(yalo_decoder *decoder, int width, int height);

typedef enum yalo_kind {
  YALO_KIND_NONE = 0, /* nothing decoded */
  YALO_KIND_BILEVEL = 1,
  YALO_KIND_PHOTO = 2,
  YALO_KIND_COMPOUND = 3,
  /* Decoded, but not one of the three well-formed kinds: it may still
   * render, as yalotopnm renders it after its warning. */
  YALO_KIND_MALFORMED = 4
} yalo_kind;

/* Layers present, as bits of yalo_info.layers. */
#define YALO_LAYER_MASK 1u
#define YALO_LAYER_FOREGROUND 2u
#define YALO_LAYER_BACKGROUND 4u

typedef struct yalo_info {
  yalo_kind kind;
  int width, height; /* full resolution, in pixels */
  int dpi;
  double gamma;
  int version;
  unsigned layers;    /* YALO_LAYER_* */
  int chunks;         /* complete chunks decoded so far */
  int complete;       /* whether the whole file has been decoded (and not
                       * cut to a view: yalo_decoder_set_view) */
  size_t memory;      /* bytes the decoded page holds */
} yalo_info;

YALO_API yalo_status yalo_decoder_info(yalo_decoder *decoder, yalo_info *info);

/* The chunk-by-chunk description that yalotopnm -v prints. Valid until the
 * next call on the decoder. */
YALO_API const char *yalo_decoder_description(yalo_decoder *decoder);

/* ---- Rendering ------------------------------------------------------------*/

typedef enum yalo_mode {
  YALO_MODE_PAGE = 0,       /* the page as it shows */
  YALO_MODE_MASK = 1,       /* yalotopnm -black */
  YALO_MODE_FOREGROUND = 2, /* yalotopnm -foreground */
  YALO_MODE_BACKGROUND = 3  /* yalotopnm -background */
} yalo_mode;

typedef enum yalo_format {
  /* What yalotopnm writes for the request: BILEVEL, GRAY8 (with the levels
   * it has, see yalo_image.maxval) or RGB8. */
  YALO_FORMAT_AUTO = 0,
  YALO_FORMAT_BILEVEL = 1, /* packed rows, 1 is black; only of bilevel images */
  YALO_FORMAT_GRAY8 = 2,   /* one byte, 0 black to 255 white */
  YALO_FORMAT_RGB8 = 3,
  YALO_FORMAT_RGBA8 = 4    /* RGB8 with an opaque alpha byte */
} yalo_format;

typedef enum yalo_scaling {
  /* The one of scale, reduction or size that is set (> 0), or scale 100 */
  YALO_SCALING_AUTO = 0,
  YALO_SCALING_DEFAULT = 1,   /* scale 100, whatever is set */
  YALO_SCALING_SCALE = 2,     /* scale, taken as it is (below 0: the default) */
  YALO_SCALING_REDUCTION = 3, /* reduction, at least 1 */
  YALO_SCALING_SIZE = 4       /* width x height, both at least 1 */
} yalo_scaling;

typedef struct yalo_request {
  yalo_mode mode;
  /* At most one scaling: a display scale in percent (100 shows a 300 dpi
   * page at a third of its pixels, as at 100 dpi), a reduction (1 is full
   * resolution), or the whole output's size. With none, scale 100. */
  double scale;               /* when > 0 */
  int reduction;              /* when > 0 */
  int width, height;          /* when both > 0 */
  /* The part of the whole output to make, counted from its top-left
   * corner (from its bottom-left corner, as yalotopnm -segment counts, with
   * segment_from_bottom); the whole output when segment_width or
   * segment_height is 0. A segment that is not inside the whole output is
   * refused. */
  int segment_x, segment_y, segment_width, segment_height;
  yalo_format format;
  /* Which of the scalings above is meant; AUTO by default. */
  yalo_scaling scaling;
  int segment_from_bottom;
} yalo_request;

YALO_API void yalo_request_init(yalo_request *request);

/* The image a request gives. */
typedef struct yalo_image {
  int width, height;
  yalo_format format; /* never AUTO */
  /* Levels of a GRAY8 image given as AUTO chose it: yalotopnm's PGM maxval
   * (255 otherwise). */
  int maxval;
  size_t min_stride; /* bytes of one row */
} yalo_image;

/* The image that yalo_render would make for request. Its size is found
 * without rendering; so is its format when the request names one (the
 * rendering may then still find that the page has nothing to show for it:
 * YALO_ERROR_NOTHING from yalo_render). With
 * YALO_FORMAT_AUTO a page that is rendered whole (not row by row) is
 * rendered to find its format: name a format, give a buffer for RGB8 rows
 * (the widest that AUTO makes), or use yalo_render_rows to avoid that. */
YALO_API yalo_status yalo_render_info(yalo_decoder *decoder, const yalo_request *request,
                                      yalo_image *image);

/* Renders request into buffer, row y at buffer + y * stride; stride must be
 * at least image.min_stride and size at least
 * (height - 1) * stride + min_stride. Nothing is written outside that. The
 * image made is described in *image when image is not null. */
YALO_API yalo_status yalo_render(yalo_decoder *decoder, const yalo_request *request, void *buffer,
                                 size_t size, size_t stride, yalo_image *image);

/* Renders request row by row into the caller's rows, top row first, so that
 * the image need not be held whole: start(user, image) is told the image
 * first; row(user, y) then says where row y goes (image->min_stride bytes),
 * for y from 0 up, and row y is complete when row y + 1 is asked for or when
 * finish(user) is called. rendered(user), when not null, is called once the
 * image is made: before the first row when the image is made whole first,
 * after finish when its rows are made as they are given. A nonzero return
 * of start or finish, or a null row, stops the rendering with
 * YALO_ERROR_CALLBACK. Callbacks must not unwind through the library. */
typedef struct yalo_row_sink {
  void *user;
  int (*start)(void *user, const yalo_image *image);
  void *(*row)(void *user, int y);
  int (*finish)(void *user);
  void (*rendered)(void *user);
} yalo_row_sink;
YALO_API yalo_status yalo_render_rows(yalo_decoder *decoder, const yalo_request *request,
                                      const yalo_row_sink *sink);

/* ---- Encoding -------------------------------------------------------------*/

typedef struct yalo_encoder yalo_encoder;

typedef enum yalo_encode_kind {
  YALO_ENCODE_BILEVEL = 1,  /* a JB2 page of a bilevel image */
  YALO_ENCODE_PHOTO = 2,    /* an IW44 photo file, gray or colour */
  YALO_ENCODE_COMPOUND = 3  /* mask, foreground colours and background */
} yalo_encode_kind;

typedef struct yalo_encode_options {
  yalo_encode_kind kind;
  int dpi;                 /* default 300 */
  /* Photos and backgrounds: slices per chunk, or a byte
   * budget for the whole file when budget > 0: the photo or background then
   * gets the slices that fit what is left. A file that cannot fit (a bilevel
   * page is lossless; a page's mask and foreground may pass the budget on
   * their own) comes out larger: compare the size made with the budget. */
  const int *slices;       /* slice_chunks numbers, 1 to 255 each */
  int slice_chunks;        /* 0 for the default schedule, at most 255 */
  size_t budget;
  /* Compound pages: reductions of the background and foreground layers,
   * 0 for the defaults, and the foreground's slices (0: default). */
  int bg_reduction, fg_reduction, fg_slices;
  /* Photos: a gray file even of a colour image. */
  int gray;
} yalo_encode_options;

YALO_API void yalo_encode_options_init(yalo_encode_options *options, yalo_encode_kind kind);

/* Pixels handed to the encoder, top row first: GRAY8, RGB8 or BILEVEL as
 * yalo_format describes them (RGBA8 is read as RGB8, alpha ignored). */
typedef struct yalo_pixels {
  int width, height;
  yalo_format format;
  size_t stride;
  const void *data;
} yalo_pixels;

YALO_API yalo_status yalo_encoder_create(yalo_encoder **encoder);
YALO_API void yalo_encoder_destroy(yalo_encoder *encoder);
YALO_API const char *yalo_encoder_error_message(const yalo_encoder *encoder);
YALO_API const char *yalo_encoder_error_location(const yalo_encoder *encoder);

/* Encodes image (and, for a compound page, mask: a BILEVEL image of the
 * same size, or null to find the mask in the image) into a file in memory.
 * *data is then owned by the caller and freed with yalo_free. */
YALO_API yalo_status yalo_encode(yalo_encoder *encoder, const yalo_encode_options *options,
                                 const yalo_pixels *image, const yalo_pixels *mask, void **data,
                                 size_t *size);

/* The chunks of the last file made, one line each: name, bytes and what it
 * holds, as pnmtoyalo -v lists them. Valid until the next call. */
YALO_API const char *yalo_encoder_notes(const yalo_encoder *encoder);

YALO_API void yalo_free(void *data);

#ifdef __cplusplus
}
#endif

#endif
