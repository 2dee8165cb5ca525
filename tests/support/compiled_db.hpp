// A database compiled in the test and the Database over it, for tests of the scan.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"
#include "kavex/compile.hpp"
#include "kavex/db.hpp"

namespace kavex::testing {

// A compiled image and the Database over it; the image never moves once parsed.
struct TestDb {
  Bytes image;
  std::optional<db::Database> db;
};

// Compiles `input`; a failure fails the test and gives a TestDb without a Database.
inline std::unique_ptr<TestDb> build(compile::CompileInput input) {
  auto out = compile::compile(std::move(input));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  auto t = std::make_unique<TestDb>();
  if (!out) return t;
  t->image = std::move(out->bytes);
  auto parsed = db::Database::parse(t->image);
  EXPECT_TRUE(parsed.has_value());
  if (parsed) t->db.emplace(*parsed);
  return t;
}

}  // namespace kavex::testing
