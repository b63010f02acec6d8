/*
 * Checks string construction, formatting, resizing, sharing, subscripts and comparison. Two
 * properties run through the tests: copies share one text until one of them changes, which shares
 * makes visible, and empty strings all use a single common representation. The length is stored
 * apart from the terminator, so after rebuffer a string may hold zero bytes, and bytes_of reads by
 * length to show them.
 */
#include "GString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GException.h"

namespace {

std::string bytes_of(const GString &s) { return std::string(s.c_str(), size_t(s.length())); }

TEST(GString, BuffersStopAtTheFirstNulOrTheMaximum) {
  const char with_nul[] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(GString(with_nul, 4).length(), 2);
  EXPECT_STREQ(GString(with_nul, 4), "ab");
  const char letters[] = {'a', 'b', 'c', 'd'};  // no NUL at all
  GString two(letters, 2);
  EXPECT_EQ(two.length(), 2);
  EXPECT_STREQ(two, "ab");
  EXPECT_EQ(GString(letters, 4).length(), 4);
  EXPECT_EQ(GString(nullptr, 4).length(), 0);
  EXPECT_EQ(GString(letters, 0).length(), 0);
  EXPECT_EQ(GString(nullptr).length(), 0);
}

TEST(GString, FormatGivesPrintfText) {
  GString s;
  s.format("P%c\n%d %d\n", '4', 640, 480);
  EXPECT_EQ(s.length(), 11);
  EXPECT_EQ(bytes_of(s), "P4\n640 480\n");

  // 4095 characters and the terminator make 4096 bytes, the longest result that still fits.
  std::string longest(4095, 'x');
  s.format("%s", longest.c_str());
  EXPECT_EQ(s.length(), 4095);
  s.format("%s", "");
  EXPECT_EQ(s.length(), 0);
  // An empty result has to return to the common empty representation instead of owning an empty
  // buffer.
  EXPECT_TRUE(s.shares(GString()));
}

TEST(GStringDeathTest, FormatLongerThanTheBufferAborts) {
  std::string too_long(4096, 'x');
  // The empty pattern accepts whatever the dying process prints.
  EXPECT_DEATH(GString().format("%s", too_long.c_str()), "");
}

struct Rebuffer {
  const char *text;
  int n;
  int length;
  std::string bytes;
};

TEST(GString, RebufferKeepsTheTextUpToItsNul) {
  // A longer size pads with zero bytes, a shorter one cuts, and -1 sets the length from the first
  // NUL.
  const Rebuffer cases[] = {
      {"abcde", 3, 3, "abc"},
      {"ab", 7, 7, std::string("ab\0\0\0\0\0", 7)},
      {"ab", -1, 2, "ab"},
      {"ab", 0, 0, ""},
      {"", 4, 4, std::string(4, '\0')},
  };
  for (const Rebuffer &c : cases) {
    GString s(c.text);
    // Shares the text with s, so rebuffer has to give s a buffer of its own before the caller
    // writes to it.
    GString before(s);
    char *p = s.rebuffer(c.n);
    EXPECT_EQ(p, s.c_str());
    EXPECT_EQ(s.length(), c.length) << c.text << " " << c.n;
    EXPECT_EQ(bytes_of(s), c.bytes) << c.text << " " << c.n;
    EXPECT_EQ(s.c_str()[s.length()], 0);
    EXPECT_STREQ(before, c.text);  // a string that shared the old text keeps it
  }
}

TEST(GString, RebufferThenCutAtTheFirstNul) {
  // How a comment of known length is read and then trimmed.
  GString s("old");
  s.clear();
  char *p = s.rebuffer(6);
  std::memcpy(p, "hi\0xyz", 6);
  // Writing through the pointer does not change the length; only the next rebuffer finds the NUL
  // after "hi".
  EXPECT_EQ(s.length(), 6);
  s.rebuffer(-1);
  EXPECT_EQ(s.length(), 2);
  EXPECT_EQ(s, "hi");
}

TEST(GString, EmptyStringsShareOneRepresentation) {
  const char *empty_text = GString().c_str();
  {
    // Six ways to become empty: by default, from an empty literal, with a maximum of 0, by clear,
    // by rebuffer(0) and by joining two empty strings.
    GString a, b(""), c("xyz", 0);
    GString d("abc");
    d.clear();
    GString e("abc");
    e.rebuffer(0);
    GString f = GString() + GString("");
    for (const GString *s : {&b, &c, &d, &e, &f}) {
      EXPECT_TRUE(a.shares(*s));
      EXPECT_EQ(s->length(), 0);
    }
    EXPECT_EQ(a.c_str(), empty_text);
  }
  // Every holder above has let go; the representation is still the same one.
  EXPECT_EQ(GString().c_str(), empty_text);
  EXPECT_STREQ(GString().c_str(), "");
}

TEST(GString, CopiesShareSeparateConstructionsDoNot) {
  GString a("INFO"), b("INFO");
  EXPECT_FALSE(a.shares(b));
  GString c(a);
  EXPECT_TRUE(c.shares(a));
  GString d;
  d = a;
  EXPECT_TRUE(d.shares(a));
  // Equality goes by content, although a and b hold separate texts.
  EXPECT_TRUE(a == b);
}

TEST(GString, SubscriptIsBoundsTested) {
  GString s("abc");
  EXPECT_EQ(s[0], 'a');
  EXPECT_EQ(s[2], 'c');
  // Index 3 would reach the terminator, and that is refused as well.
  for (int n : {-1, 3}) {
    try {
      (void)s[n];
      ADD_FAILURE() << n;
    } catch (const GException &exc) {
      EXPECT_STREQ(exc.get_cause(), "Illegal bound in GString subscript");
      EXPECT_STREQ(exc.get_file(), "..\\include\\GString.h");
      EXPECT_EQ(exc.get_line(), 331);
    }
  }
  EXPECT_THROW((void)GString()[0], GException);
}

TEST(GString, ConcatenatesAndComparesByBytes) {
  GString ab("ab");
  GString s = ab + GString("cde");
  EXPECT_EQ(s.length(), 5);
  EXPECT_EQ(s, "abcde");
  EXPECT_EQ(ab + GString(), "ab");
  EXPECT_EQ(GString() + ab, "ab");
  EXPECT_TRUE(GString("FORM:YALO") == "FORM:YALO");
  char id[] = "Sjbz";  // not the literal's address: must compare by content
  EXPECT_TRUE(id == GString("Sjbz"));
  EXPECT_FALSE(id != GString("Sjbz"));
  EXPECT_TRUE(GString("Sjbz") != "BG44");
  // One text is a prefix of the other, so a comparison stopping at the shorter length would call
  // them equal.
  EXPECT_TRUE(GString("BG44") != GString("BG4"));
}

}  // namespace
