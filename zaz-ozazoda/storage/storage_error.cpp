#include "zaz-ozazoda/storage/storage_error.h"

#include <fmt/format.h>

#include "support/debug.h"

namespace zaz_ozazoda::storage {

std::string StorageError::message() const {
  switch (kind) {
    case Kind::WrongShard: return "view does not refer to the supplied shard";
    case Kind::InvalidView: return "view extents are not a valid subset of the shard";
    case Kind::MatrixRank: return "matrix storage requires a tensor of rank at least two";
    case Kind::AmpBlock:
      return fmt::format("AMP {} storage dimensions are incompatible with its block shape", support::debug(role));
    case Kind::BlockMajorBlock:
      return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                         support::debug(order));
    case Kind::Overflow: return "tensor storage size overflowed";
  }
  return "tensor storage error";
}

void debug_write(std::string& out, const StorageError& error) {
  switch (error.kind) {
    case StorageError::Kind::WrongShard: out += "WrongShard"; return;
    case StorageError::Kind::InvalidView: out += "InvalidView"; return;
    case StorageError::Kind::MatrixRank: out += "MatrixRank"; return;
    case StorageError::Kind::AmpBlock: support::DebugStruct(out, "AmpBlock").field("role", error.role).finish(); return;
    case StorageError::Kind::BlockMajorBlock:
      support::DebugStruct(out, "BlockMajorBlock").field("order", error.order).finish();
      return;
    case StorageError::Kind::Overflow: out += "Overflow"; return;
  }
}

}  // namespace zaz_ozazoda::storage
