// Checks that a call fails with the error of one throw site: its message,
// its file as the build names it, and its line.
#ifndef EXPECTERROR_H
#define EXPECTERROR_H

#include <gtest/gtest.h>

#include <string>

#include "GException.h"

template <class F>
void expect_thrown(F f, const char *file, const std::string &message, int line) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const GException &exc) {
    EXPECT_EQ(std::string(exc.get_cause() ? exc.get_cause() : "(null)"), message);
    EXPECT_STREQ(exc.get_file(), file);
    EXPECT_EQ(exc.get_line(), line);
  }
}

#endif
