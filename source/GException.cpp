/*
 * Carries an error as a cause text plus an optional place, prints it to stderr, and routes failed
 * allocations and std::terminate through the same type. An exception owns a heap copy of its
 * cause, except that null and the shared out-of-memory text are held by pointer and not freed.
 * Constructors, assignment and destructor all rely on the copy and free helpers agreeing on that
 * exception.
 */
#include "GException.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

const char GException::outofmemory[] = "Out of memory";

static const char unit_file[] = "..\\source\\GException.cpp";

static const char *copy_cause(const char *cause) {
  // Compares addresses, not text: a separate string reading "Out of memory" is still duplicated.
  if (!cause || cause == GException::outofmemory)
    return cause;
  size_t n = std::strlen(cause) + 1;
  char *s = static_cast<char *>(std::malloc(n));
  if (!s)  // keep the error rather than lose it: fall back to the shared text
    return GException::outofmemory;
  std::memcpy(s, cause, n);
  return s;
}

static void free_cause(const char *cause) {
  if (cause && cause != GException::outofmemory)
    std::free(const_cast<char *>(cause));
}

// Only cause is duplicated; file and func are kept as bare pointers, so they must outlive the
// exception and its copies.
GException::GException(const char *cause, const char *file, int line, const char *func)
    : cause(copy_cause(cause)), file(file), func(func), line(line) {}

GException::GException(const GException &exc)
    : cause(copy_cause(exc.cause)), file(exc.file), func(exc.func), line(exc.line) {}

GException &GException::operator=(const GException &exc) {
  // Without this test, self-assignment would free the cause and then copy from the freed memory.
  if (this != &exc) {
    free_cause(cause);
    cause = copy_cause(exc.cause);
    file = exc.file;
    func = exc.func;
    line = exc.line;
  }
  return *this;
}

GException::~GException() { free_cause(cause); }

void GException::perror(const char *extra) const {
  // A null stream flushes all open output streams, so earlier buffered output comes out ahead of
  // the error.
  std::fflush(nullptr);
  std::fprintf(stderr, "*** %s", cause ? cause : "Invalid exception");
  if (file && line >= 1)
    std::fprintf(stderr, "\n*** (%s:%d)", file, line);
  else if (file)
    std::fprintf(stderr, "\n*** (%s)", file);
  if (extra)
    std::fprintf(stderr, " %s", extra);
  if (func)
    std::fprintf(stderr, "\n*** %s", func);
  std::fprintf(stderr, "\n");
}

void g_report(const char *cause, const char *place, const char *extra) {
  std::fflush(nullptr);
  std::fprintf(stderr, "*** %s", cause ? cause : "Invalid exception");
  if (place && *place)
    std::fprintf(stderr, "\n*** %s", place);
  if (extra)
    std::fprintf(stderr, " %s", extra);
  std::fprintf(stderr, "\n");
}

void g_throw_format(const char *file, int line, const char *fmt, ...) {
  char buffer[4096];
  std::va_list args;
  va_start(args, fmt);
  // Longer messages are cut to 4095 characters plus the terminator.
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  // The constructor duplicates buffer, which is gone once the stack unwinds.
  throw GException(buffer, file, line);
}

// The allocator calls this when it cannot satisfy a request. The exception
// carries the shared static text, so nothing is allocated on this path.
static void out_of_memory_handler() {
  throw GException(GException::outofmemory, unit_file, 164);
}

// An error that escapes every catch site is still reported before we abort.
static void unhandled_handler() {
  // Null when terminate was called with no exception in flight; then it aborts without a message.
  if (std::exception_ptr p = std::current_exception()) {
    try {
      std::rethrow_exception(p);
    } catch (const GException &exc) {
      exc.perror("Unhandled exception");
    } catch (...) {
    }
  }
  std::abort();
}

namespace {
// The constructor of the static object below sets both handlers during static initialisation.
struct InstallHandlers {
  InstallHandlers() {
    std::set_new_handler(out_of_memory_handler);
    std::set_terminate(unhandled_handler);
  }
} install_handlers;
}  // namespace
