/*
 * Destroys reference-counted objects, throwing if count is still nonzero; the destructor stays
 * silent during stack unwinding, where another escaping exception would terminate the program.
 */
#include "GSmartPointer.h"

#include <exception>

#include "GException.h"

static const char unit_file[] = "..\\source\\GSmartPointer.cpp";
static const char suspicious[] = "Suspicious destruction of referenced GPEnabled object";

GPEnabled::~GPEnabled() noexcept(false) {
  if (count != 0 && std::uncaught_exceptions() == 0)
    G_THROW_AT(suspicious, unit_file, 39);
}

void GPEnabled::destroy() {
  if (count != 0)
    G_THROW_AT(suspicious, unit_file, 46);
  delete this;
}
