// The command line as a user sees it: options, their conflicts, the usage
// text, the licence notice and the error reports, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProcessRunner.h"

namespace {

// Compared with the whole of standard error, so tabs, spacing and the closing blank line count; a
// change to the tool's text has to be repeated here.
const std::string usage_text =
    "YALOTOPNM -- Yalo decompression utility\n"
    "\tyalotopnm 0.1 -- converts Yalo pages and IW44 photos to PNM\n"
    "\tUse option '-license' for more information\n"
    "\n"
    "Usage: yalotopnm [options] [<yalofile> [<pnmfile>]]\n"
    "\n"
    "Options:\n"
    "  -v                  Prints various informational messages.\n"
    "  -scale N            Selects display scale (default: 100%).\n"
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
    "\n";

// For errors raised by the tool's own source; line is the place the report is expected to name.
std::string cli_error(const std::string &message, int line) {
  return error_report(message, "yalotopnm.cpp", line);
}

// Every accepted command line below names this file, which does not exist:
// reaching the attempt to open it shows that the options were taken.
std::string cannot_open() {
  return error_report("Cannot open 'nofile': No such file or directory", "ByteStream.cpp", 234);
}

// One run of the tool. The name becomes part of the test name, so it must be unique and made of
// letters, digits or underscores. Standard output needs no field because it is expected to stay
// empty in each case.
struct Case {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, StatusAndMessages) {
  const Case &c = GetParam();
  // A fresh directory per case, so that a file found afterwards can only come from this run.
  ScratchDir dir;
  ProcessResult r = run_process(YALOTOPNM_BIN, c.args, dir.path);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(dir.files().empty());
}

// The cases also fix the order of checks. In "UsageBeforeDuplicate" the scale is accepted and the
// unknown letter then brings the usage text. "SegmentEdgeBeyondInt" has a width that fits, but
// width plus offset is 2147483648, one more than an int holds. A negative scale counts as not
// given, so a second scale or a factor may follow it. In "DashEndsOptions" the dash is the input
// name, which makes "-x" the output name; the run then fails on empty standard input.
const Case cases[] = {
    // Usage errors: the usage text and status 1, nothing converted.
    {"Zero", {"-0"}, 1, usage_text},
    {"UnknownLetter", {"-x"}, 1, usage_text},
    {"UnknownWord", {"-verbose", "nofile"}, 1, usage_text},
    {"DigitsThenLetter", {"-12a"}, 1, usage_text},
    {"FactorBeyondInt", {"-99999999999", "nofile"}, 1, usage_text},
    {"ThreeNames", {"a", "b", "c"}, 1, usage_text},
    {"UsageBeforeDuplicate", {"-scale", "50", "-x"}, 1, usage_text},
    // Option errors, each with its own line.
    {"ScaleLast", {"-scale"}, 1, cli_error("No argument for option '-scale'", 285)},
    {"ScaleAfterN", {"-2", "-scale", "50"}, 1, cli_error("Duplicate scaling specification", 287)},
    {"ScaleTwice", {"-scale", "50", "-scale", "60"}, 1,
     cli_error("Duplicate scaling specification", 287)},
    {"ScaleDoublePercent", {"-scale", "50%%"}, 1,
     cli_error("Illegal argument for option '-scale'", 293)},
    {"ScaleTrailingLetter", {"-scale", "5x"}, 1,
     cli_error("Illegal argument for option '-scale'", 293)},
    {"SizeLast", {"-v", "-size"}, 1, cli_error("No argument for option '-size'", 298)},
    {"SizeAfterScale", {"-scale", "50", "-size", "100x100"}, 1,
     cli_error("Duplicate scaling specification", 300)},
    {"SizeWithOffset", {"-size", "100x200+1+0"}, 1, cli_error("Illegal size specification", 305)},
    {"SizeZeroWidth", {"-size", "0x10"}, 1, cli_error("Syntax error in geometry specification", 258)},
    {"SizeCapitalX", {"-size", "10X10"}, 1, cli_error("Syntax error in geometry specification", 258)},
    {"SizeNoHeight", {"-size", "10x"}, 1, cli_error("Syntax error in geometry specification", 258)},
    {"SizeBadTail", {"-size", "10x10*"}, 1, cli_error("Syntax error in geometry specification", 258)},
    {"SizeBeyondInt", {"-size", "99999999999x10"}, 1,
     cli_error("Syntax error in geometry specification", 258)},
    {"SegmentEdgeBeyondInt", {"-segment", "2147483647x1+1"}, 1,
     cli_error("Syntax error in geometry specification", 258)},
    {"SegmentOffsetTail", {"-segment", "10x10+5+"}, 1,
     cli_error("Syntax error in geometry specification", 258)},
    {"SegmentThreeOffsets", {"-segment", "10x10+1+2+3"}, 1,
     cli_error("Syntax error in geometry specification", 258)},
    {"SegmentLast", {"-segment"}, 1, cli_error("No argument for option '-segment'", 310)},
    {"SegmentTwice", {"-segment", "1x1", "-segment", "1x1"}, 1,
     cli_error("Duplicate segment specification", 312)},
    {"BlackAfterMode", {"-foreground", "-black"}, 1,
     cli_error("Duplicate rendering mode specification", 320)},
    {"ForegroundAfterMode", {"-black", "-foreground"}, 1,
     cli_error("Duplicate rendering mode specification", 326)},
    {"BackgroundTwice", {"-background", "-background"}, 1,
     cli_error("Duplicate rendering mode specification", 332)},
    {"FactorAfterScale", {"-scale", "50", "-3"}, 1, cli_error("Duplicate scaling specification", 340)},
    {"FactorAfterSize", {"-size", "10x10", "-3"}, 1, cli_error("Duplicate scaling specification", 340)},
    // Accepted command lines: they get as far as opening the input.
    {"Percent", {"-scale", "50%", "nofile"}, 1, cannot_open()},
    {"NegativeScaleIsNotGiven", {"-scale", "-5", "-scale", "20", "nofile"}, 1, cannot_open()},
    {"NegativeScaleThenFactor", {"-scale", "-5", "-4", "nofile"}, 1, cannot_open()},
    {"SizeZeroOffset", {"-size", "100x200+0+0", "nofile"}, 1, cannot_open()},
    {"SegmentForms", {"-segment", "10x10+5", "-2", "nofile"}, 1, cannot_open()},
    {"SegmentNegative", {"-segment", "10x10-5-7", "nofile"}, 1, cannot_open()},
    {"AllOptions", {"-v", "-v", "-12", "-segment", "1x1", "-black", "nofile", "out"}, 1,
     cannot_open()},
    {"OptionAfterNameIsAName", {"nofile", "-v"}, 1, cannot_open()},
    {"DashEndsOptions", {"-", "-x"}, 1, error_report("EOF", "YaloImage.cpp", 728)},
    {"NoArgumentsReadStdin", {}, 1, error_report("EOF", "YaloImage.cpp", 728)},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// The notice is printed to standard output before any option is looked at,
// wherever it stands and however many dashes it has.
TEST(CommandLineLicence, AnyPositionAnyDashes) {
  // Each line but the first three also holds something the option parser would stumble over or
  // take as a name. "-scale" would even swallow "-license" as its argument if the notice were not
  // looked for first.
  const std::vector<std::vector<std::string>> lines = {
      {"-license"}, {"--license"}, {"license"}, {"in", "out", "-license"}, {"-x", "---license"},
      {"-scale", "-license"}};
  // The first run supplies the reference, so the wording of the notice is not repeated here; the
  // runs only have to agree with each other.
  std::string first;
  for (const auto &args : lines) {
    ScratchDir dir;
    ProcessResult r = run_process(YALOTOPNM_BIN, args, dir.path);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.err, "");
    // Stops the test on empty output, since front() and back() are undefined on an empty string.
    ASSERT_GT(r.out.size(), 2u);
    EXPECT_EQ(r.out.front(), '\n');
    EXPECT_EQ(r.out.back(), '\n');
    if (first.empty())
      first = r.out;
    EXPECT_EQ(r.out, first);
  }
  ScratchDir dir;
  // The other spelling is not recognised and goes to the option parser, which answers with the
  // usage text.
  EXPECT_EQ(run_process(YALOTOPNM_BIN, {"-licence"}, dir.path).err, usage_text);
}

// "-" names standard input and output; the output file named after a failed
// input is never created.
TEST(CommandLineFiles, FailedConversionLeavesNoOutput) {
  ScratchDir dir;
  // The last argument is what the tool reads from standard input. Decoding fails on it before the
  // output is opened.
  ProcessResult r = run_process(YALOTOPNM_BIN, {"-", "out.pnm"}, dir.path, "not an IFF file");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(dir.files().empty());
  // Only the start of the report is compared, which keeps this test independent of the decoder's
  // exact message.
  EXPECT_EQ(r.err.substr(0, 4), "*** ");
}

}  // namespace
