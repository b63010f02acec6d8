// yalotopnm: converts one Yalo page or IW44 photo file into a PBM, PGM or PPM file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "ByteStream.h"
#include "GException.h"
#include "GOS.h"
#include "GRect.h"
#include "GSmartPointer.h"
#include "OutputFile.h"
#include "YaloRender.h"
#include "yalo/yalo.h"
#include "yalo_request.h"

// The place of an error as G_THROW_AT reports it. Most calls pair it with a fixed number, so
// moving code does not change the location a user sees.
static const char unit_file[] = "..\\source\\yalotopnm.cpp";

// ---- Option state, filled by the option loop and read by convert().

static int verbose = 0;
// Here and in the three settings below, -1 means that the option was not given. A render_mode of 0
// means the same, and otherwise it holds 's', 'f' or 'b'.
static double scale = -1.0;
static int subsample = -1;
static int size_given = -1;
static int segment_given = -1;
static int render_mode = 0;
static GRect fullrect;
static GRect segmentrect;

static const char notice[] =
    "\tyalotopnm 0.1 -- converts Yalo pages and IW44 photos to PNM\n"
    "\tUse option '-license' for more information\n";

static const char licence_text[] =
    "yalotopnm 0.1 -- converts Yalo pages and IW44 photos to PNM.\n"
    "\n"
    "This program is free software: you may use, copy, modify and distribute\n"
    "it, with or without modification, provided that this notice is kept.\n"
    "It is distributed in the hope that it will be useful, but WITHOUT ANY\n"
    "WARRANTY; without even the implied warranty of MERCHANTABILITY or\n"
    "FITNESS FOR A PARTICULAR PURPOSE.";

// Ends the program with status 1 and never returns, so callers need no return after it. The text
// is itself a format string, which is why a literal percent sign is doubled.
[[noreturn]] static void usage() {
  std::fprintf(stderr,
               "YALOTOPNM -- Yalo decompression utility\n"
               "%s\n"
               "Usage: yalotopnm [options] [<yalofile> [<pnmfile>]]\n"
               "\n"
               "Options:\n"
               "  -v                  Prints various informational messages.\n"
               "  -scale N            Selects display scale (default: 100%%).\n"
               "  -size  WxH          Selects size of rendered image.\n"
               "  -segment WxH+X+Y    Selects which segment of the rendered image\n"
               "  -black              Only renders the stencil(s).\n"
               "  -foreground         Only renders the foreground layer.\n"
               "  -background         Only renders the background layer.\n"
               "  -N                  Subsampling factor from full resolution.\n"
               "\n"
               "The output will be a PBM, PGM or PPM file depending of its content."
               "If <pnmfile> is a single dash or omitted, the decompressed image\n"
               "is sent to the standard output.  If <yalofile> is a single dash or\n"
               "omitted, the yalo file is read from the standard input.\n"
               "\n",
               notice);
  std::exit(1);
}

// Looks at every argument, not just the leading options, and drops any number of dashes first, so
// "license", "-license" and "--license" all match. A match prints the text and exits with 0 before
// any other argument is checked.
static void license_option(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *s = argv[i];
    while (*s == '-')
      s++;
    if (std::strcmp(s, "license") == 0) {
      std::printf("\n%s\n", licence_text);
      std::exit(0);
    }
  }
}

[[noreturn]] static void geometry_error() {
  G_THROW_AT("Syntax error in geometry specification", unit_file, 258);
}

// One number of a geometry; values beyond an int are refused rather than
// truncated, so that no later size computation starts from a wrapped value.
static long geometry_number(const char *&s) {
  // strtol takes a leading sign as part of the number, so the '+' or '-' before an offset needs no
  // handling of its own. With no digits it returns 0 and leaves s where it was, which the callers
  // catch by their tests for a positive size or for leftover text.
  char *end;
  // Must be cleared first, because strtol sets errno on overflow but does not reset it on success.
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
    geometry_error();
  s = end;
  return v;
}

// Reads WxH with optional offsets X and Y into a rectangle. "200x100+10-5" gives w 200, h 100, x
// 10 and y -5, hence xmin 10, ymin -5, xmax 210 and ymax 95. Without offsets the rectangle starts
// at 0,0.
static void parse_geometry(const char *text, GRect &rect) {
  rect.xmin = rect.ymin = 0;
  const char *s = text;
  long w = geometry_number(s);
  if (w <= 0 || *s != 'x')
    geometry_error();
  s++;
  long h = geometry_number(s);
  if (h <= 0)
    geometry_error();
  // The offsets must begin with a sign. Without this test "200x100 7" would pass, since strtol
  // skips the blank and would read 7 as x.
  if (*s && *s != '+' && *s != '-')
    geometry_error();
  long x = 0, y = 0;
  if (*s)
    x = geometry_number(s);
  if (*s)
    y = geometry_number(s);
  if (*s)
    geometry_error();
  if (x + w > INT_MAX || y + h > INT_MAX)
    geometry_error();
  rect.xmin = int(x);
  rect.ymin = int(y);
  rect.xmax = int(x + w);
  rect.ymax = int(y + h);
}

// True once one of -scale, -size or -N has been taken. These exclude each other, so each option
// asks this before it stores its own value.
static bool scaling_given() { return subsample >= 0 || scale >= 0 || size_given >= 0; }

// ---- The conversion

// A failure the library reports: its message and where it was raised, the
// two lines of the program's report.
struct LibraryError {
  // Held as copies, because convert() destroys its decoder while the exception unwinds, before
  // main prints them.
  std::string message, location;
  explicit LibraryError(const yalo_decoder *d)
      : message(yalo_decoder_error_message(d)), location(yalo_decoder_error_location(d)) {}
  void perror(const char *extra) const { g_report(message.c_str(), location.c_str(), extra); }
};

// What our own callbacks raise is kept and raised again once the library
// has returned: nothing unwinds through it.
struct Callbacks {
  std::exception_ptr error;
  // Runs work and returns its result. If work throws, the exception is stored and failed is
  // returned instead, the value by which that callback reports failure: -1 for read and seek, 1
  // for start and finish, null for row.
  template <class Work> auto guard(Work work, decltype(work()) failed) -> decltype(work()) {
    try {
      return work();
    } catch (...) {
      error = std::current_exception();
      return failed;
    }
  }
  // Does nothing if no callback has thrown. Call it only after the library call has returned.
  void rethrow() {
    if (error)
      std::rethrow_exception(error);
  }
};

struct Decoder {
  yalo_decoder *d = nullptr;
  Decoder() {
    // If this throws, the destructor does not run, so only a decoder that was created successfully
    // is destroyed. Any failure status is reported as lack of memory.
    if (yalo_decoder_create(&d) != YALO_OK)
      G_THROW_AT(GException::outofmemory, unit_file, __LINE__);
  }
  ~Decoder() { yalo_decoder_destroy(d); }
};

// Decodes the whole input first, then turns the option state into a request and renders it row by
// row into the sink, which writes to the output file. The option loop must have finished before
// this is called. Failures leave as GException or LibraryError, both of which main reports.
static void convert(const char *from, const char *to) {
  StdioByteStream in(from, "rb");
  Decoder decoder;
  yalo_decoder *const d = decoder.d;

  // The file is read through our stream, which seeks in files and reads
  // past what it skips in pipes.
  struct Input : Callbacks {
    StdioByteStream *in;
  } input;
  input.in = &in;
  yalo_stream stream = {};
  stream.user = &input;
  // The callbacks capture nothing and find their state through the user pointer, which must
  // therefore point to the matching struct.
  stream.read = [](void *user, void *buffer, size_t n) -> long {
    Input &i = *static_cast<Input *>(user);
    return i.guard([&]() { return long(i.in->read(buffer, n)); }, -1L);
  };
  stream.seek = [](void *user, long offset) -> int {
    Input &i = *static_cast<Input *>(user);
    return i.guard([&]() {
      i.in->seek(int(offset), SEEK_SET);
      return 0;
    }, -1);
  };
  uint32_t start = GOS::ticks();
  const yalo_status decoded = yalo_decode_stream(d, &stream);
  uint32_t stop = GOS::ticks();
  // Comes before the status test so that an exception from our own stream is reported as itself
  // rather than as the library's resulting failure.
  input.rethrow();
  if (decoded != YALO_OK)
    throw LibraryError(d);
  yalo_info info;
  if (yalo_decoder_info(d, &info) != YALO_OK)
    throw LibraryError(d);
  if (verbose) {
    std::fprintf(stderr, "%s", yalo_decoder_description(d));
    // The unsigned 32-bit difference stays right when the tick counter wraps once: from 4294967290
    // to 10 it gives 16.
    std::fprintf(stderr, "Decoding time:    %lu ms\n", (unsigned long)uint32_t(stop - start));
    std::fprintf(stderr, "YaloImage memory: %.1f kB\n", info.memory / 1024.0);
    if (info.kind == YALO_KIND_COMPOUND)
      std::fprintf(stderr, "This is a legal Compound Yalo image\n");
    else if (info.kind == YALO_KIND_PHOTO)
      std::fprintf(stderr, "This is a legal Photo Yalo image\n");
    else if (info.kind == YALO_KIND_BILEVEL)
      std::fprintf(stderr, "This is a legal Bilevel Yalo image\n");
  }
  // Only a warning, shown even without -v; rendering still goes ahead.
  if (info.kind == YALO_KIND_MALFORMED)
    std::fprintf(stderr, "Warning: This is not a well formed Yalo image\n");

  // Options that were not given pass through as they stand, with scale and reduction at -1 and
  // mode at 0. The two "given" flags turn -1 or 1 into false or true.
  YaloRequest asked;
  asked.mode = render_mode;
  asked.scale = scale;
  asked.reduction = subsample;
  asked.size_given = size_given > 0;
  asked.width = fullrect.width();
  asked.height = fullrect.height();
  asked.segment_given = segment_given > 0;
  asked.segment = segmentrect;
  const yalo_request request = yalo_request_of(asked);

  // The output is opened when the first rows are ready, so that a failed
  // rendering leaves no file, and is in its place before the rendering
  // counts as done. It outlives the sink, which writes to it.
  OutputFile output(to);
  // One thread, the decoder's default, and no writer thread: the planes'
  // threads and the writer's made no page sooner on an idle machine of eight
  // cores (the photo of bench/compare.sh 99 ms against 88, 1.4 times the
  // processor time), and a batch pays their processor time on every page.
  struct Output : Callbacks {
    PnmSink sink;
    OutputFile &file;
    uint32_t start = 0;
    // The lambda puts off the call to file.stream() until the sink asks for it. Inside it, file is
    // the constructor's parameter, so it does not matter that the member file is initialised after
    // sink.
    explicit Output(OutputFile &file)
        : sink([&file]() -> ByteStream & { return file.stream(); }, 0), file(file) {}
  } out(output);
  yalo_row_sink rows = {};
  rows.user = &out;
  rows.start = [](void *user, const yalo_image *image) -> int {
    Output &o = *static_cast<Output *>(user);
    return o.guard([&]() {
      YaloRaster raster;
      // Any format other than bilevel and 8-bit gray is handled as RGB.
      raster.kind = image->format == YALO_FORMAT_BILEVEL ? YaloRaster::BILEVEL
                    : image->format == YALO_FORMAT_GRAY8 ? YaloRaster::GRAY
                                                         : YaloRaster::RGB;
      raster.width = image->width;
      raster.height = image->height;
      // The number of levels, one more than the highest value: a maxval of 255 gives 256. Bilevel
      // is fixed at 2, whatever maxval says.
      raster.grays = raster.kind == YaloRaster::BILEVEL ? 2 : image->maxval + 1;
      o.sink.start(raster);
      return 0;
    }, 1);
  };
  rows.row = [](void *user, int y) -> void * {
    Output &o = *static_cast<Output *>(user);
    return o.guard([&]() { return static_cast<void *>(o.sink.row(y)); }, static_cast<void *>(nullptr));
  };
  rows.finish = [](void *user) -> int {
    Output &o = *static_cast<Output *>(user);
    return o.guard([&]() {
      // The sink must finish before the commit, so that the file is complete when it is put in its
      // place. An exception from either step returns 1.
      o.sink.finish();
      o.file.commit();
      return 0;
    }, 1);
  };
  rows.rendered = [](void *user) {
    Output &o = *static_cast<Output *>(user);
    const uint32_t stop = GOS::ticks();
    if (verbose)
      std::fprintf(stderr, "Rendering time:   %lu ms\n", (unsigned long)uint32_t(stop - o.start));
  };
  // Set before the rendering begins, because the rendered callback subtracts it from its own
  // reading.
  out.start = GOS::ticks();
  const yalo_status made = yalo_render_rows(d, &request, &rows);
  // As after decoding, an exception from our own callbacks takes precedence over the status. An
  // empty result then gets its own message, and other failures use the decoder's.
  out.rethrow();
  if (made == YALO_ERROR_NOTHING)
    G_THROW_AT("Cannot render the requested image", unit_file, 211);
  if (made != YALO_OK)
    throw LibraryError(d);
}

// ---- Program entry

int main(int argc, char **argv) {
  try {
    license_option(argc, argv);
    // A lone "-" ends the loop, since it is a file name. Each turn shifts argv so that argv[1] is
    // the next argument; options with a value shift once more themselves. Options after the first
    // file name are not recognised.
    while (argc > 1 && argv[1][0] == '-' && argv[1][1]) {
      const char *opt = argv[1];
      if (!std::strcmp(opt, "-v")) {
        verbose = 1;
      } else if (!std::strcmp(opt, "-scale")) {
        if (argc <= 2)
          G_THROW_AT("No argument for option '-scale'", unit_file, 285);
        if (scaling_given())
          G_THROW_AT("Duplicate scaling specification", unit_file, 287);
        char *end;
        // A single percent sign may follow the number, so "150" and "150%" both give 150.
        scale = std::strtod(argv[2], &end);
        if (*end == '%')
          end++;
        if (*end)
          G_THROW_AT("Illegal argument for option '-scale'", unit_file, 293);
        argc--, argv++;
      } else if (!std::strcmp(opt, "-size")) {
        if (argc <= 2)
          G_THROW_AT("No argument for option '-size'", unit_file, 298);
        if (scaling_given())
          G_THROW_AT("Duplicate scaling specification", unit_file, 300);
        parse_geometry(argv[2], fullrect);
        size_given = 1;
        // A size has no position: "200x100+10+0" is refused, while "200x100+0+0" passes.
        if (fullrect.xmin != 0 || fullrect.ymin != 0)
          G_THROW_AT("Illegal size specification", unit_file, 305);
        argc--, argv++;
      } else if (!std::strcmp(opt, "-segment")) {
        if (argc <= 2)
          G_THROW_AT("No argument for option '-segment'", unit_file, 310);
        if (segment_given >= 0)
          G_THROW_AT("Duplicate segment specification", unit_file, 312);
        parse_geometry(argv[2], segmentrect);
        segment_given = 1;
        argc--, argv++;
      } else if (!std::strcmp(opt, "-black")) {
        if (render_mode)
          G_THROW_AT("Duplicate rendering mode specification", unit_file, 320);
        render_mode = 's';
      } else if (!std::strcmp(opt, "-foreground")) {
        if (render_mode)
          G_THROW_AT("Duplicate rendering mode specification", unit_file, 326);
        render_mode = 'f';
      } else if (!std::strcmp(opt, "-background")) {
        if (render_mode)
          G_THROW_AT("Duplicate rendering mode specification", unit_file, 332);
        render_mode = 'b';
      } else if (opt[1] >= '1' && opt[1] <= '9') {
        char *end;
        errno = 0;
        // Starts after the dash, so "-3" is read as 3 and not as a negative number. Because the
        // first digit must be 1 to 9, "-0" and "-03" end in usage().
        long n = std::strtol(opt + 1, &end, 10);
        // A factor too large for an int is as malformed as a stray letter.
        if (n < 0 || *end || errno == ERANGE || n > INT_MAX)
          usage();
        if (scaling_given())
          G_THROW_AT("Duplicate scaling specification", unit_file, 340);
        subsample = int(n);
      } else {
        usage();
      }
      argc--, argv++;
    }
    // What is left is the program name and up to two file names, with "-" standing in for each one
    // omitted.
    if (argc == 1)
      convert("-", "-");
    else if (argc == 2)
      convert(argv[1], "-");
    else if (argc == 3)
      convert(argv[1], argv[2]);
    else
      usage();
  } catch (const GException &exc) {
    // The objects in convert() have already been destroyed by unwinding here, which matters
    // because std::exit does not destroy locals. LibraryError is not derived from GException and
    // so needs its own handler.
    exc.perror("Exception while executing YALOTOPNM");
    std::exit(1);
  } catch (const LibraryError &exc) {
    exc.perror("Exception while executing YALOTOPNM");
    std::exit(1);
  }
  return 0;
}
