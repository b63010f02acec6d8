// OutputFile: where a program writes its one output file, so that a failure
// never leaves a partial image in the file's place.
#ifndef OUTPUTFILE_H
#define OUTPUTFILE_H

#include <memory>
#include <string>

#include "ByteStream.h"

// A named output that is a regular file (or not there yet) is written to a
// temporary file in the same folder and renamed over the name once it is
// complete; on a failure, or when the process is stopped by SIGTERM, SIGINT
// or SIGHUP, the temporary file is removed and an old file of that name
// stays as it was. Standard output ("-"), devices, pipes and links are
// written directly. Every write, flush and close is checked.
class OutputFile {
public:
  explicit OutputFile(const char *name);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // The stream, opened on the first call: "Cannot open" fails here.
  ByteStream &stream();
  bool opened() const { return out != nullptr; }
  // Flushes and closes the stream and puts the file in its place; any
  // failure is thrown. Without it, destruction throws nothing away but the
  // temporary file.
  void commit();

private:
  std::string name;
  std::string temporary;  // empty when written directly
  std::unique_ptr<StdioByteStream> out;

  void discard();
};

#endif
