#pragma once
// Where one logical element of a stored tensor lives within a shard, found
// without walking the shard's other elements.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "korvel/diagnostic/error.h"
#include "korvel/diagnostic/inputs.h"

namespace korvel::diagnostic {

// The inverse of `shard_elements`: gives the byte offset from the shard's
// first byte at which the shard stores a logical index, if it stores it.
class ShardLookup {
 public:
  static std::expected<ShardLookup, DiagnosticError> make(const DiagnosticTensor& description,
                                                          const DiagnosticShard& shard);
  std::optional<std::uint32_t> offset(std::uint64_t index) const;

 private:
  std::vector<std::uint64_t> dims_;   // of the axes the view covers
  std::vector<std::uint64_t> start_;  // the view's first coordinate per axis
  std::vector<std::uint64_t> size_;   // the view's extent per axis
  std::vector<std::uint64_t> span_starts_;  // byte offset of each span
  std::vector<std::uint64_t> span_firsts_;  // storage position of each span's first element
  std::uint64_t stored_ = 0;                // elements the spans hold
  std::uint32_t width_ = 1;
};

}  // namespace korvel::diagnostic
