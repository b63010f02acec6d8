// pnmtoyalo: makes Yalo pages and IW44 photo files from PNM, PAM, PNG, TIFF
// and JPEG images.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ByteStream.h"
#include "GException.h"
#include "ImageReader.h"
#include "OutputFile.h"
#include "PageMaker.h"
#include "yalo/yalo.h"

// Parses the command line, reads the whole image into memory, passes it to the library through the
// C interface and writes out the bytes that come back. run works in a fixed order: options, image,
// optional mask, encoding, size check, output. Pixels turns what the reader gives into the rows
// the library takes, Encoder owns the library handle, and notes carries the chunk list from run to
// report. Failures travel as exceptions to main, which prints them and returns 1; an unknown
// option, a surplus file name, -h and --version end the process on the spot.
static const char unit_file[] = "..\\tools\\pnmtoyalo.cpp";
// The errors of a run carry the lines that have always identified them.

static const char usage_text[] =
    "PNMTOYALO -- Makes Yalo pages and IW44 photo files from images\n"
    "\n"
    "Usage: pnmtoyalo [options] [<imagefile> [<yalofile>]]\n"
    "\n"
    "Options:\n"
    "  -v                  Tells what is being done, then what was made: chunks,\n"
    "                      sizes, compression ratio.\n"
    "  -dpi N              Resolution of the page (default: 300).\n"
    "  -slices A,B,...     Slices coded in each IW44 chunk (default: 74,15,10).\n"
    "  -size N             Makes the file at most N bytes, with the photo (or the\n"
    "                      background of a compound page) as good as that allows.\n"
    "  -mask PBMFILE       Makes a compound page with this mask.\n"
    "  -compound           Makes a compound page, finding the mask itself.\n"
    "  -bgred N            Reduction of the background layer, 1 to 12 (default: 3).\n"
    "  -fgred N            Reduction of the foreground colours, 1 to 12 (default: 12).\n"
    "  -fgslices N         Slices coded for the foreground colours (default: as few\n"
    "                      as keep the ink colours true, at most 120).\n"
    "  -h, --help          Prints this text.\n"
    "  --version           Prints the version.\n"
    "\n"
    "The image may be PNM (PBM, PGM, PPM), PAM, PNG, TIFF or JPEG.  A bilevel\n"
    "image (PBM, BLACKANDWHITE PAM, 1-bit PNG or TIFF) becomes a bilevel page,\n"
    "a gray or colour image an IW44 photo file, and with -mask or -compound a\n"
    "compound page.  Transparent pixels are laid on white.  If <yalofile> is a\n"
    "single dash or omitted, the file is written to the standard output.  If\n"
    "<imagefile> is a single dash or omitted, the image is read from the\n"
    "standard input.\n"
    "\n";

// The formats this build reads beyond PNM and PAM.
static const char formats_text[] = "Formats read by this pnmtoyalo: PNM, PAM"
#ifdef YALO_HAVE_PNG
                                   ", PNG"
#endif
#ifdef YALO_HAVE_TIFF
                                   ", TIFF"
#endif
#ifdef YALO_HAVE_JPEG
                                   ", JPEG"
#endif
                                   ".\n";

static void print_usage(std::FILE *to) { std::fprintf(to, "%s%s\n", usage_text, formats_text); }

// A usage error: what was wrong, then the usage text, on standard error.
[[noreturn]] static void usage(const std::string &what) {
  std::fprintf(stderr, "%s\n\n", what.c_str());
  print_usage(stderr);
  std::exit(1);
}

// What -h and --version print goes to standard output; failing to write it
// is a failure too.
[[noreturn]] static void print_and_exit(const std::string &text) {
  std::fputs(text.c_str(), stdout);
  // Standard output is buffered, so a full disk may show only when the buffer is flushed; ferror
  // catches a write that failed earlier. Either one turns the exit status from 0 to 1.
  std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

// A whole decimal number in lo..hi, or the option's error.
static int number_argument(const char *opt, const char *arg, int lo, int hi) {
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  long v = std::strtol(arg, &end, 10);
  // Each test catches a different case: no digits at all, text after the number ("300x" stops at
  // the x), a value too big for long, and one outside the option's range. The last also makes the
  // cast to int below lossless, as lo and hi are ints.
  if (end == arg || *end || errno || v < lo || v > hi)
    g_throw_format(unit_file, 51, "Illegal argument for option '%s' (a number from %d to %d)",
                   opt, lo, hi);
  return int(v);
}

// Walks the list one number at a time: for "74,15,10" strtol stops at each comma, p moves one past
// it, and the end of the string ends the loop with {74, 15, 10}. An empty list, or a trailing
// comma as in "74,", leaves strtol without digits and is refused. The size test runs before the
// push, so 255 entries pass and a 256th is an error.
static std::vector<int> slices_argument(const char *arg) {
  std::vector<int> slices;
  const char *p = arg;
  for (;;) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    // A chunk header counts its slices in one byte, and a chunk's serial
    // number is a byte too.
    if (end == p || errno || v < 1 || v > 255 || slices.size() >= 255)
      G_THROW_AT("Illegal argument for option '-slices' (numbers from 1 to 255, separated by commas)",
                 unit_file, 67);
    slices.push_back(int(v));
    if (*end == 0)
      break;
    if (*end != ',')
      G_THROW_AT("Illegal argument for option '-slices' (numbers from 1 to 255, separated by commas)",
                 unit_file, 73);
    p = end + 1;
  }
  return slices;
}

// What the library made, chunk by chunk, for -v.
static std::string notes;

// Needs notes to be filled already, and relies on the kind strings that run sets: just the bilevel
// and compound ones contain "page", so a photo's line shows no resolution.
static void report(const MadeFile &file, const PNMImage &img, const PageOptions &opts) {
  std::fprintf(stderr, "Made a %s of %dx%d pixels from a %s image", file.kind.c_str(), file.width,
               file.height, img.kind_name());
  if (file.kind.find("page") != std::string::npos)
    std::fprintf(stderr, ", %d dpi", opts.dpi);
  std::fprintf(stderr, ":\n%s", notes.c_str());
  // The ratio is taken against three bytes a pixel whatever the image's kind: 1000x1000 pixels in
  // a 100000-byte file give 30.0, for a bilevel page too. Starting with 3.0 makes the product a
  // double, so large sides cannot overflow an int.
  double ratio = 3.0 * file.width * file.height / double(file.bytes.size());
  std::fprintf(stderr, "File size %lu bytes; compression ratio %.1f\n", (unsigned long)file.bytes.size(),
               ratio);
}

// A file's size as a hint for reading it, 0 for standard input, where it
// cannot be told, or past a gigabyte (the buffer then grows as it reads).
static size_t file_size(const char *name) {
  if (std::strcmp(name, "-") == 0)
    return 0;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(name, error);
  return error || size > (std::uintmax_t(1) << 30) ? 0 : size_t(size);
}

// ---- The library's side

// An image as the library takes it: rows from the top, packed bits for a
// bilevel image (1 is black), gray or red, green and blue bytes otherwise.
struct Pixels {
  // pixels.data points into bytes, so the two must change together. Declaring the move assignment
  // below also deletes the copy operations, which would otherwise leave a copy pointing into
  // another object's buffer.
  std::vector<unsigned char> bytes;
  yalo_pixels pixels = {};
  Pixels() = default;
  // Takes a PBM image's packed rows as they are.
  explicit Pixels(PNMImage &img) {
    const int w = img.width, h = img.height;
    pixels.width = w;
    pixels.height = h;
    if (img.kind == PNMImage::BILEVEL) {
      pixels.format = YALO_FORMAT_BILEVEL;
      pixels.stride = (size_t(w) + 7) / 8;
      // Without a bitmap the rows are already packed as the library wants them, so the buffer is
      // swapped in rather than copied. img.packed is left empty, while width, height and kind stay
      // usable.
      if (!img.bitmap) {
        bytes.swap(img.packed);
        pixels.data = bytes.data();
        return;
      }
      // The loop below only sets bits, so the buffer must start as zeros; that also leaves the
      // padding bits at the end of each row at 0.
      bytes.assign(pixels.stride * size_t(h), 0);
      for (int y = 0; y < h; y++) {
        // The bitmap holds its bottom row first, so row y from the top is h - 1 - y. Pixel x goes
        // to byte x >> 3, highest bit first: x = 10 sets 0x20 in byte 1.
        const unsigned char *src = (*img.bitmap)[h - 1 - y];
        unsigned char *dst = bytes.data() + size_t(y) * pixels.stride;
        for (int x = 0; x < w; x++)
          if (src[x])
            dst[x >> 3] |= (unsigned char)(0x80 >> (x & 7));
      }
    } else {
      const bool gray = img.kind == PNMImage::GRAY;
      pixels.format = gray ? YALO_FORMAT_GRAY8 : YALO_FORMAT_RGB8;
      pixels.stride = size_t(w) * (gray ? 1 : 3);
      bytes.resize(pixels.stride * size_t(h));
      for (int y = 0; y < h; y++) {
        const GPixel *src = (*img.pixmap)[h - 1 - y];
        unsigned char *dst = bytes.data() + size_t(y) * pixels.stride;
        for (int x = 0; x < w; x++) {
          if (gray) {
            dst[x] = src[x].g;
          } else {
            dst[3 * x] = src[x].r;
            dst[3 * x + 1] = src[x].g;
            dst[3 * x + 2] = src[x].b;
          }
        }
      }
    }
    pixels.data = bytes.data();
  }
  Pixels &operator=(Pixels &&other) {
    bytes.swap(other.bytes);
    pixels = other.pixels;
    pixels.data = bytes.data();
    return *this;
  }
};

struct Encoder {
  yalo_encoder *e = nullptr;
  Encoder() {
    if (yalo_encoder_create(&e) != YALO_OK)
      G_THROW_AT(GException::outofmemory, unit_file, 0);
  }
  ~Encoder() { yalo_encoder_destroy(e); }
};

// A failure the library reports, as the program's two lines.
struct LibraryError {
  // Copies of the texts, not pointers: the encoder that owns them is destroyed while the exception
  // unwinds run, before main's handler prints them.
  std::string message, location;
  explicit LibraryError(const yalo_encoder *e)
      : message(yalo_encoder_error_message(e)), location(yalo_encoder_error_location(e)) {}
  void perror(const char *extra) const { g_report(message.c_str(), location.c_str(), extra); }
};

static int run(int argc, char **argv) {
  PageOptions opts;
  bool verbose = false;
  bool compound = false;
  const char *mask_name = nullptr;
  bool dpi_given = false, slices_given = false, bgred_given = false, fgred_given = false;
  bool fgslices_given = false, size_given = false;

  int i = 1;
  auto argument = [&](const char *opt) -> const char * {
    if (i + 1 >= argc)
      g_throw_format(unit_file, 103, "No argument for option '%s'", opt);
    // Moves i onto the argument, so the loop's own i++ then goes to the next option. The option's
    // name has to be saved in opt before this is called.
    return argv[++i];
  };
  auto once = [](bool &given, const char *opt) {
    if (given)
      g_throw_format(unit_file, 108, "Duplicate option '%s'", opt);
    given = true;
  };
  // A lone "-" has no second character, so it ends the options and counts as a file name for a
  // standard stream. The first name ends them too: an option placed after it is taken as a file
  // name.
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    const char *opt = argv[i];
    if (!std::strcmp(opt, "-h") || !std::strcmp(opt, "--help")) {
      std::string text = std::string(usage_text) + formats_text + "\n";
      print_and_exit(text);
    } else if (!std::strcmp(opt, "--version")) {
      print_and_exit(std::string("pnmtoyalo ") + yalo_version_string() + "\n");
    } else if (!std::strcmp(opt, "-v")) {
      verbose = true;
    } else if (!std::strcmp(opt, "-dpi")) {
      const char *arg = argument(opt);
      once(dpi_given, opt);
      // The range a decoder takes as a resolution; anything else reads as 300.
      opts.dpi = number_argument(opt, arg, 25, 6000);
    } else if (!std::strcmp(opt, "-slices")) {
      const char *arg = argument(opt);
      once(slices_given, opt);
      opts.slices = slices_argument(arg);
    } else if (!std::strcmp(opt, "-size")) {
      const char *arg = argument(opt);
      once(size_given, opt);
      opts.target_bytes = size_t(number_argument(opt, arg, 1, 0x7FFFFFFF));
    } else if (!std::strcmp(opt, "-bgred")) {
      const char *arg = argument(opt);
      once(bgred_given, opt);
      opts.bg_reduction = number_argument(opt, arg, 1, 12);
    } else if (!std::strcmp(opt, "-fgred")) {
      const char *arg = argument(opt);
      once(fgred_given, opt);
      opts.fg_reduction = number_argument(opt, arg, 1, 12);
    } else if (!std::strcmp(opt, "-fgslices")) {
      const char *arg = argument(opt);
      once(fgslices_given, opt);
      opts.fg_slices = number_argument(opt, arg, 1, 255);
    } else if (!std::strcmp(opt, "-mask")) {
      const char *arg = argument(opt);
      if (mask_name || compound)
        G_THROW_AT("Duplicate mask specification", unit_file, 143);
      mask_name = arg;
    } else if (!std::strcmp(opt, "-compound")) {
      if (mask_name || compound)
        G_THROW_AT("Duplicate mask specification", unit_file, 147);
      compound = true;
    } else {
      usage(std::string("Unknown option '") + opt + "'");
    }
  }
  if (argc - i > 2)
    usage(std::string("Too many file names (from '") + argv[i + 2] + "' on)");
  if (size_given && slices_given)
    G_THROW_AT("Options '-size' and '-slices' exclude each other", unit_file, 156);
  const char *in_name = i < argc ? argv[i] : "-";
  const char *out_name = i + 1 < argc ? argv[i + 1] : "-";

  PNMImage img;
  {
    StdioByteStream in(in_name, "rb");
    const std::vector<unsigned char> data = read_all(in, file_size(in_name));
    img = read_image(data.data(), data.size(), true);
  }

  // Everything is made in memory first, by the library: a failure leaves no
  // output file.
  yalo_encode_options options;
  // PHOTO is the starting kind and stays for a gray or colour image without a mask; the compound
  // and bilevel branches below replace it.
  yalo_encode_options_init(&options, YALO_ENCODE_PHOTO);
  options.dpi = opts.dpi;
  if (slices_given) {
    // Only a pointer is stored, so opts.slices must stay unchanged until yalo_encode has returned.
    // Without -slices the count stays 0, which encode reads as not given.
    options.slices = opts.slices.data();
    options.slice_chunks = int(opts.slices.size());
  }
  options.budget = opts.target_bytes;
  options.bg_reduction = opts.bg_reduction;
  options.fg_reduction = opts.fg_reduction;
  options.fg_slices = opts.fg_slices;
  options.gray = img.kind == PNMImage::GRAY;
  Pixels mask;
  MadeFile file;
  if (mask_name || compound) {
    if (img.kind == PNMImage::BILEVEL)
      G_THROW_AT("A compound page needs a PGM or PPM image (a PBM image makes a bilevel page)",
                 unit_file, 171);
    if (mask_name) {
      PNMImage m;
      {
        StdioByteStream min(mask_name, "rb");
        const std::vector<unsigned char> data = read_all(min, file_size(mask_name));
        m = read_image(data.data(), data.size(), true);
      }
      if (m.kind != PNMImage::BILEVEL)
        g_throw_format(unit_file, 180, "The mask must be a PBM image, not a %s image", m.kind_name());
      if (m.width != img.width || m.height != img.height)
        g_throw_format(unit_file, 182, "Mask size %dx%d differs from image size %dx%d", m.width,
                       m.height, img.width, img.height);
      mask = Pixels(m);
    }
    options.kind = YALO_ENCODE_COMPOUND;
    file.kind = "compound page";
  } else if (img.kind == PNMImage::BILEVEL) {
    options.kind = YALO_ENCODE_BILEVEL;
    file.kind = "bilevel page";
  } else {
    file.kind = img.kind == PNMImage::GRAY ? "gray photo" : "colour photo";
  }
  const Pixels image(img);  // img's packed rows are taken
  Encoder encoder;
  // The library gives no progress: a line before the long step tells that
  // the work has started.
  if (verbose) {
    std::fprintf(stderr, "Encoding a %s of %dx%d pixels...\n", file.kind.c_str(), img.width, img.height);
    std::fflush(stderr);
  }
  void *data = nullptr;
  size_t size = 0;
  // With -compound the mask pointer is null, and that is what makes encode look for the mask
  // itself.
  if (yalo_encode(encoder.e, &options, &image.pixels, mask_name ? &mask.pixels : nullptr, &data,
                  &size) != YALO_OK)
    throw LibraryError(encoder.e);
  // The block belongs to the caller once yalo_encode succeeds, so it is copied and then given back
  // through yalo_free, the library's own release call.
  file.bytes.assign(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + size);
  yalo_free(data);
  file.width = img.width;
  file.height = img.height;
  notes = yalo_encoder_notes(encoder.e);

  // A bilevel page is lossless and cannot be made smaller to fit.
  if (opts.target_bytes && file.bytes.size() > opts.target_bytes)
    g_throw_format(unit_file, 197, "The file takes %lu bytes, more than the %lu that '-size' allows",
                   (unsigned long)file.bytes.size(), (unsigned long)opts.target_bytes);
  if (verbose)
    report(file, img, opts);

  // Opened only now, when the encoding and the size check have passed; commit comes last, once
  // write_fully has returned without throwing.
  OutputFile out(out_name);
  out.stream().write_fully(file.bytes.data(), file.bytes.size());
  out.commit();
  return 0;
}

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const GException &exc) {
    exc.perror("Exception while executing PNMTOYALO");
    return 1;
  } catch (const LibraryError &exc) {
    exc.perror("Exception while executing PNMTOYALO");
    return 1;
  }
}
