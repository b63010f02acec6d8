/*
 * Checks the text an exception prints, who owns its message, and how failed allocations and
 * uncaught errors are reported. Ordinary messages are copied with each exception, while the
 * out-of-memory text is one shared string recognised by its address, so several tests compare
 * pointers rather than words. Both operator new and GOS::get_buffer must fail with that shared
 * text and the same source line.
 */
#include "GException.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "GOS.h"

#if defined(__SANITIZE_ADDRESS__)
#define YALO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a compiler without __has_feature could not parse
// the call, even behind a defined() check in the same condition.
#define YALO_ASAN 1
#endif
#endif

namespace {

const char zp_file[] = "..\\source\\ZPCodec.cpp";

// Standard error is redirected between the two calls, so perror must run inside the pair; the
// captured text is returned whole, newlines included.
std::string report(const GException &exc, const char *extra) {
  testing::internal::CaptureStderr();
  exc.perror(extra);
  return testing::internal::GetCapturedStderr();
}

struct ReportCase {
  // Becomes part of the test's name, so it must be unique in the table and use letters, digits and
  // underscores.
  const char *name;
  const char *cause;
  const char *file;
  int line;
  const char *func;
  const char *extra;
  const char *expected;
};

// The cause comes first, or a fixed text when it is null. A file adds a second line with the
// place, which shows the line number if that is above zero and takes the extra text; without a
// file the extra text stays on the first line. A function name follows on a line of its own.
const ReportCase report_cases[] = {
    {"full", "EOF", zp_file, 645, nullptr, "Exception while executing YALOTOPNM",
     "*** EOF\n*** (..\\source\\ZPCodec.cpp:645) Exception while executing YALOTOPNM\n"},
    {"default", nullptr, nullptr, 0, nullptr, nullptr, "*** Invalid exception\n"},
    {"null_cause_with_place", nullptr, zp_file, 7, nullptr, nullptr,
     "*** Invalid exception\n*** (..\\source\\ZPCodec.cpp:7)\n"},
    {"file_line_zero", "EOF", zp_file, 0, nullptr, "X", "*** EOF\n*** (..\\source\\ZPCodec.cpp) X\n"},
    {"file_line_negative", "EOF", zp_file, -3, nullptr, nullptr,
     "*** EOF\n*** (..\\source\\ZPCodec.cpp)\n"},
    {"no_file_keeps_extra_on_first_line", "EOF", nullptr, 645, nullptr, "X", "*** EOF X\n"},
    {"no_extra", "EOF", zp_file, 645, nullptr, nullptr, "*** EOF\n*** (..\\source\\ZPCodec.cpp:645)\n"},
    {"func_last", "EOF", zp_file, 645, "ZPCodec::refill", "X",
     "*** EOF\n*** (..\\source\\ZPCodec.cpp:645) X\n*** ZPCodec::refill\n"},
    {"percent_is_not_a_format", "100% %s", nullptr, 0, nullptr, "%d", "*** 100% %s %d\n"},
};

class ReportFormat : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportFormat, WritesExactText) {
  const ReportCase &c = GetParam();
  GException exc(c.cause, c.file, c.line, c.func);
  EXPECT_EQ(report(exc, c.extra), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportFormat, testing::ValuesIn(report_cases),
                         [](const testing::TestParamInfo<ReportCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(GException, KeepsItsOwnCopyOfTheMessage) {
  char text[] = "Illegal GArray subscript";
  GException exc(text, zp_file, 3);
  // Changing the caller's buffer after construction shows that the exception does not point into
  // it.
  text[0] = 'X';
  EXPECT_STREQ(exc.get_cause(), "Illegal GArray subscript");
  EXPECT_NE(exc.get_cause(), text);
  EXPECT_EQ(exc.get_file(), zp_file);  // static text: kept, not copied
  EXPECT_EQ(exc.get_line(), 3);
  EXPECT_EQ(exc.get_function(), nullptr);
}

TEST(GException, CopiesDuplicateOrdinaryMessages) {
  // Allocated with new so that it can be destroyed while its copies are alive. Had they shared its
  // text, reading them afterwards would touch freed memory.
  GException *first = new GException("EOF", zp_file, 645);
  GException copy(*first);
  EXPECT_NE(copy.get_cause(), first->get_cause());
  GException assigned("old text");
  assigned = copy;
  EXPECT_NE(assigned.get_cause(), copy.get_cause());
  delete first;  // the copies stay intact
  EXPECT_STREQ(copy.get_cause(), "EOF");
  EXPECT_STREQ(assigned.get_cause(), "EOF");
  EXPECT_EQ(assigned.get_file(), zp_file);
  EXPECT_EQ(assigned.get_line(), 645);
  GException &same = assigned;
  assigned = same;  // self-assignment keeps the text
  EXPECT_STREQ(assigned.get_cause(), "EOF");
}

TEST(GException, SharesTheOutOfMemoryTextByIdentity) {
  GException oom(GException::outofmemory, "f", 164);
  // EXPECT_EQ on two char pointers compares addresses, which is the point here: the text must be
  // the shared one, through construction, copy and assignment. Equal words at another address do
  // not count, as the lookalike below shows.
  EXPECT_EQ(oom.get_cause(), GException::outofmemory);
  GException copy(oom);
  EXPECT_EQ(copy.get_cause(), GException::outofmemory);
  GException assigned;
  assigned = copy;
  EXPECT_EQ(assigned.get_cause(), GException::outofmemory);
  // The same words from elsewhere are an ordinary message.
  GException lookalike("Out of memory");
  EXPECT_NE(lookalike.get_cause(), GException::outofmemory);
  // With parentheses in place of the braces this line would declare a function.
  GException null_copy{GException()};
  EXPECT_EQ(null_copy.get_cause(), nullptr);
}

TEST(GException, ThrowFormatBuildsTheMessage) {
  try {
    g_throw_format("..\\source\\ByteStream.cpp", 234, "Cannot open '%s': %s", "x.yalo", "No such file");
    // Reached if g_throw_format returns, which it must not do.
    FAIL();
  } catch (const GException &exc) {
    EXPECT_STREQ(exc.get_cause(), "Cannot open 'x.yalo': No such file");
    EXPECT_STREQ(exc.get_file(), "..\\source\\ByteStream.cpp");
    EXPECT_EQ(exc.get_line(), 234);
  }
}

// Kept out of the optimiser's reach so that the allocation really happens.
volatile size_t huge_size = size_t(1) << 60;
char *volatile allocation_sink = nullptr;

TEST(GException, FailedAllocationRaisesOutOfMemory) {
#ifdef YALO_ASAN
  GTEST_SKIP() << "the address sanitizer's allocator aborts instead of calling the new handler";
#else
  try {
    allocation_sink = new char[huge_size];
    // Runs just when the allocation unexpectedly succeeds, so that the failing test does not also
    // leak.
    delete[] allocation_sink;
    FAIL() << "an allocation of 2^60 bytes succeeded";
  } catch (const GException &exc) {
    EXPECT_EQ(exc.get_cause(), GException::outofmemory);
    EXPECT_STREQ(exc.get_file(), "..\\source\\GException.cpp");
    // The place is where the allocation failure is turned into an exception, not the line that
    // asked for memory, so every failed new reports the same one.
    EXPECT_EQ(exc.get_line(), 164);
    EXPECT_EQ(report(exc, "Exception while executing YALOTOPNM"),
              "*** Out of memory\n*** (..\\source\\GException.cpp:164) Exception while executing YALOTOPNM\n");
  }
#endif
}

// Working buffers small and large (these from a mapping of their own) hold
// every byte; one that cannot be had fails as an allocation with new does.
TEST(GOS, BuffersHoldTheirBytesAndFailAsNewDoes) {
  // The odd 3 bytes in the last size make it no multiple of a page, so the check of the final byte
  // also covers a partly used page.
  for (size_t n : {size_t(100), size_t(1) << 20, (size_t(5) << 20) + 3}) {
    unsigned char *p = static_cast<unsigned char *>(GOS::get_buffer(n));
    std::memset(p, 0xA5, n);
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[n - 1], 0xA5);
    // Release takes the size as well as the pointer, and it must be the size that was requested. A
    // null pointer with size 0 is accepted, as checked after the loop.
    GOS::release_buffer(p, n);
  }
  GOS::release_buffer(nullptr, 0);
  try {
    void *p = GOS::get_buffer(size_t(1) << 60);
    GOS::release_buffer(p, size_t(1) << 60);
    FAIL() << "a buffer of 2^60 bytes was had";
  } catch (const GException &exc) {
    EXPECT_EQ(exc.get_cause(), GException::outofmemory);
    EXPECT_EQ(exc.get_line(), 164);
  }
}

[[noreturn]] void throw_eof() { throw GException("EOF", zp_file, 645); }
// No catch site outside a noexcept function: the error goes straight to terminate.
void escape_every_catch_site() noexcept { throw_eof(); }

TEST(GExceptionDeathTest, UnhandledErrorIsReportedThenAborts) {
  // The statement runs in a child process, and the pattern is matched against what that process
  // writes to standard error. Stars, dots, parentheses and backslashes are escaped for the regular
  // expression and again for the C++ string. "Unhandled exception" stands where the extra text
  // goes in a normal report.
  EXPECT_DEATH(escape_every_catch_site(),
               "\\*\\*\\* EOF\n\\*\\*\\* \\(\\.\\.\\\\source\\\\ZPCodec\\.cpp:645\\) Unhandled exception\n");
}

}  // namespace
