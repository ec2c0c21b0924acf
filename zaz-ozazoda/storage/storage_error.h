#pragma once
// The error of the byte geometry of stored views.
#include <cstdint>
#include <string>

#include "zaz-ozazoda/tensor/element_order.h"

namespace zaz_ozazoda::storage {

struct StorageError {
  enum class Kind : std::uint8_t { WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow };

  Kind kind = Kind::InvalidView;
  tensor::AmpOrder role = tensor::AmpOrder::Left;  // AmpBlock only
  tensor::BlockMajorOrder order{};                 // BlockMajorBlock only

  static StorageError wrong_shard() { return {Kind::WrongShard}; }
  static StorageError invalid_view() { return {Kind::InvalidView}; }
  static StorageError matrix_rank() { return {Kind::MatrixRank}; }
  static StorageError amp_block(tensor::AmpOrder role) { return {Kind::AmpBlock, role}; }
  static StorageError block_major_block(tensor::BlockMajorOrder order) {
    return {Kind::BlockMajorBlock, tensor::AmpOrder::Left, order};
  }
  static StorageError overflow() { return {Kind::Overflow}; }

  bool operator==(const StorageError&) const = default;
  std::string message() const;
};

void debug_write(std::string& out, const StorageError& error);

}  // namespace zaz_ozazoda::storage
