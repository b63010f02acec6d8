// The one error type of the system: a message, the throw site's file and line.
#ifndef GEXCEPTION_H
#define GEXCEPTION_H

class GException {
public:
  // The one shared "Out of memory" text. It is recognised by identity, never
  // copied or freed, so that raising and reporting it needs no allocation.
  static const char outofmemory[];

  GException(const char *cause = nullptr, const char *file = nullptr,
             int line = 0, const char *func = nullptr);
  GException(const GException &exc);
  GException &operator=(const GException &exc);
  virtual ~GException();

  const char *get_cause() const { return cause; }
  const char *get_file() const { return file; }
  const char *get_function() const { return func; }
  int get_line() const { return line; }

  // Writes the two-line report to stderr (see GException.cpp for the format).
  void perror(const char *extra = nullptr) const;

private:
  const char *cause;
  const char *file;
  const char *func;
  int line;
};

// The same two-line report for a failure known only by its texts, as the
// library hands them over: the cause, then its place ("(file:line)") when
// there is one, followed by extra.
void g_report(const char *cause, const char *place, const char *extra);

// Throw sites name the unit's file the way the build names it and carry the
// stable line that identifies each error; they do not follow the code around.
#define G_THROW_AT(msg, file, line) throw GException((msg), (file), (line))

// Formats a message (printf-style) into a fixed buffer and throws it.
[[noreturn]] void g_throw_format(const char *file, int line, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

#endif
