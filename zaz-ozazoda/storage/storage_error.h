/*
 * Defines the error value that byte geometry calls return through `std::expected`. Each failure is
 * its own small struct held in a variant, so callers can test for a case by type and the two block
 * cases can carry the order they concern. The static factories build the cases by name, and
 * equality compares them.
 */
#pragma once
// The error of the byte geometry of stored views.
#include <cstdint>
#include <string>
#include <variant>

#include "support/error.h"

#include "zaz-ozazoda/tensor/element_order.h"

namespace zaz_ozazoda::storage {

struct StorageError : support::VariantError<StorageError> {
  struct WrongShard {
    bool operator==(const WrongShard&) const = default;
  };
  struct InvalidView {
    bool operator==(const InvalidView&) const = default;
  };
  struct MatrixRank {
    bool operator==(const MatrixRank&) const = default;
  };
  struct AmpBlock {
    tensor::AmpOrder role = tensor::AmpOrder::Left;
    bool operator==(const AmpBlock&) const = default;
  };
  struct BlockMajorBlock {
    tensor::BlockMajorOrder order{};
    bool operator==(const BlockMajorBlock&) const = default;
  };
  struct Overflow {
    bool operator==(const Overflow&) const = default;
  };

  using Variant = std::variant<WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow>;
  // Deliberately not explicit: the factories below return a bare case and rely on this conversion.
  // The constraint ties the accepted types to the cases of `Variant`.
  template <support::ErrorCase<Variant> C>
  StorageError(C c) : variant(std::move(c)) {}
  Variant variant;

  static StorageError wrong_shard() { return WrongShard{}; }
  static StorageError invalid_view() { return InvalidView{}; }
  static StorageError matrix_rank() { return MatrixRank{}; }
  static StorageError amp_block(tensor::AmpOrder role) { return AmpBlock{role}; }
  static StorageError block_major_block(tensor::BlockMajorOrder order) { return BlockMajorBlock{order}; }
  static StorageError overflow() { return Overflow{}; }

  // Two errors are equal when they hold the same case with equal payload, so two `AmpBlock` errors
  // with different roles differ.
  bool operator==(const StorageError&) const = default;
  std::string message() const;
};

void debug_write(std::string& out, const StorageError& error);

}  // namespace zaz_ozazoda::storage
