// What the page benchmarks share: a file read whole, and a request rendered
// into an RGB buffer through the converter's road.
#ifndef BENCHPAGES_H
#define BENCHPAGES_H

#include <cstdio>
#include <string>
#include <vector>

#include "YaloImage.h"
#include "YaloRender.h"

inline std::vector<unsigned char> read_file(const std::string &path) {
  std::vector<unsigned char> b;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    return b;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

// The page decoded from bytes.
inline GP<YaloImage> decode_bytes(const std::vector<unsigned char> &bytes) {
  StaticByteStream in(bytes.data(), int(bytes.size()));
  GP<YaloImage> page = new YaloImage();
  page->decode(in);
  return page;
}

inline void render_into(const YaloImage &page, const YaloRequest &req,
                        std::vector<unsigned char> &buffer) {
  GRect all, seg;
  YaloRender::output_rect(page, req, all, seg);
  const size_t stride = 3 * size_t(seg.width());
  buffer.resize(stride * size_t(seg.height()));
  BufferSink sink(buffer.data(), buffer.size(), stride);
  YaloRender::render(page, req, sink);
}

#endif
