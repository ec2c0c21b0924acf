#pragma once
// How tile memory placement fails.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "support/error.h"
#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/tensor/layout.h"

namespace zaz_ozazoda::place {

struct PlacementError : support::VariantError<PlacementError> {
  // A shard's byte geometry failed; shown with the storage error's own text.
  struct Storage {
    zaz_ozazoda::storage::StorageError error;
    bool operator==(const Storage&) const = default;
  };
  struct InvalidAlias {
    std::uint32_t shard = 0;
    bool operator==(const InvalidAlias&) const = default;
  };
  struct IncompatibleAlias {
    bool operator==(const IncompatibleAlias&) const = default;
  };
  struct IteratedOverlap {
    bool operator==(const IteratedOverlap&) const = default;
  };
  struct IteratedStride {
    bool operator==(const IteratedStride&) const = default;
  };
  // A value the tile held when it ran out: a program input by its name,
  // anything else by its kind.
  struct HeldValue {
    std::string name;
    std::uint32_t bytes = 0;
    bool operator==(const HeldValue&) const = default;
  };
  struct OutOfMemory {
    std::uint16_t tile = 0;
    tensor::MemoryClass memory_class = tensor::MemoryClass::Ipu21Standard;
    std::uint32_t bytes = 0;
    // What the tile held then, for the message only (not compared): its
    // largest free range, the bytes taken while the request would live and
    // the largest values placed and live beside it.
    std::uint32_t largest_free = 0;
    std::uint64_t held_bytes = 0;
    std::vector<HeldValue> largest_held;
    bool operator==(const OutOfMemory& o) const {
      return tile == o.tile && memory_class == o.memory_class && bytes == o.bytes;
    }
  };
  struct Overflow {
    bool operator==(const Overflow&) const = default;
  };

  using Variant =
      std::variant<Storage, InvalidAlias, IncompatibleAlias, IteratedOverlap, IteratedStride, OutOfMemory, Overflow>;

  template <support::ErrorCase<Variant> C>
  PlacementError(C c) : variant(std::move(c)) {}
  PlacementError(zaz_ozazoda::storage::StorageError e) : variant(Storage{e}) {}

  Variant variant;

  // A wrapped storage error shows its own message as this one, so it is not
  // reported again as a cause.
  std::string message() const;
  bool operator==(const PlacementError& other) const { return variant == other.variant; }
};

void debug_write(std::string& out, const PlacementError& error);

}  // namespace zaz_ozazoda::place
