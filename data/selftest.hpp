// The self-test's rule pack: the exact text of data/selftest.kavex, embedded into the
// executable when it is built, so the self-test reads nothing from disk. It is stored under
// the embedded-data mask (mask.hpp) and unmasked before main (don't read it from a static
// initializer); the text lives for the whole program.
#pragma once

#include <string_view>

namespace kavex::data {

extern const std::string_view SELFTEST_RULES;

}  // namespace kavex::data
