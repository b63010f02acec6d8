// Writes the seed corpora of the fuzz targets from our encoders:
//   make_fuzz_seeds DIR   ->  DIR/iff, DIR/jb2, DIR/iw44, DIR/page
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "GException.h"
#include "SamplePages.h"

using samples::Bytes;

// Set from the command line in main before the first save(), which builds its paths from it. The
// two counters below grow with each stored seed and feed the closing line.
static std::string out_dir;
static int written = 0;
static size_t total = 0;

// Makes the subdirectory on every call and ignores the result, since it already exists from the
// second seed on. A file that cannot be opened is reported and left out of the totals, and the run
// goes on.
static void save(const std::string &sub, const std::string &name, const Bytes &bytes) {
  std::string dir = out_dir + "/" + sub;
  mkdir(dir.c_str(), 0777);
  std::string path = dir + "/" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  written++;
  total += bytes.size();
}

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 2;
  }
  out_dir = argv[1];
  mkdir(out_dir.c_str(), 0777);
  try {
    save("jb2", "all-records-end", samples::jb2_all_records(90, 80));
    save("jb2", "all-records-stop", samples::jb2_all_records(64, 70, JB2RecordWriter::STOP_RECORD));
    save("jb2", "text-page", samples::jb2_page(160, 100));
    {
      JB2RecordWriter jb;
      // Zero width and height with no records between start and end.
      jb.start(0, 0);
      jb.end();
      save("jb2", "unsized", jb.finish());
    }
    {
      JB2RecordWriter jb;
      jb.start(40, 30);
      // The blank bitmap is refined against itself and then copied through the index that
      // new_shape returned, so blank shapes pass through three kinds of record.
      GP<GBitmap> empty = new GBitmap(4, 6, 0);
      int l = jb.new_shape(JB2RecordWriter::NEW_SHAPE, *empty, 2, 2); // no ink: box 0,0,0,0
      jb.refined_shape(JB2RecordWriter::REFINED_SHAPE, l, *empty, 10, 10);
      jb.library_copy(l, 20, 5, false);
      jb.end();
      save("jb2", "blank-shapes", jb.finish());
    }

    for (const samples::IWSample &s : samples::iw_samples())
      save("iw44", s.name, samples::framed(s.chunks));

    // A whole page file serves both the page target and the chunk walk.
    for (const samples::NamedFile &f : samples::page_samples()) {
      save("page", f.name, f.bytes);
      save("iff", f.name, f.bytes);
    }
  } catch (const GException &e) {
    e.perror("while making the seeds");
    return 1;
  }
  std::printf("%d seeds, %zu bytes, in %s\n", written, total, out_dir.c_str());
  return 0;
}
