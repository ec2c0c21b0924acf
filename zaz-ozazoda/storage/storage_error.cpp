/*
 * Turns a storage error into text in two forms: `message` gives a sentence for people,
 * `debug_write` the case name with its payload for debug output. Both visit the held alternative
 * with one lambda per case and no catch-all, so a new case needs a lambda in each.
 */
#include "zaz-ozazoda/storage/storage_error.h"

#include <fmt/format.h>

#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::storage {

std::string StorageError::message() const {
  // The lambdas spell out `std::string` because the visitor's cases must agree on one return type;
  // a bare literal would return `const char*` while the formatted cases return a string.
  return visit(support::Overloaded{
      [](const WrongShard&) -> std::string { return "view does not refer to the supplied shard"; },
      [](const InvalidView&) -> std::string { return "view extents are not a valid subset of the shard"; },
      [](const MatrixRank&) -> std::string { return "matrix storage requires a tensor of rank at least two"; },
      [](const AmpBlock& e) {
        return fmt::format("AMP {} storage dimensions are incompatible with its block shape", support::debug(e.role));
      },
      [](const BlockMajorBlock& e) {
        return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                           support::debug(e.order));
      },
      [](const Overflow&) -> std::string { return "tensor storage size overflowed"; },
  });
}

void debug_write(std::string& out, const StorageError& error) {
  error.visit(support::Overloaded{
      [&](const StorageError::WrongShard&) { out += "WrongShard"; },
      [&](const StorageError::InvalidView&) { out += "InvalidView"; },
      [&](const StorageError::MatrixRank&) { out += "MatrixRank"; },
      [&](const StorageError::AmpBlock& e) { support::DebugStruct(out, "AmpBlock").field("role", e.role).finish(); },
      [&](const StorageError::BlockMajorBlock& e) {
        support::DebugStruct(out, "BlockMajorBlock").field("order", e.order).finish();
      },
      [&](const StorageError::Overflow&) { out += "Overflow"; },
  });
}

}  // namespace zaz_ozazoda::storage
