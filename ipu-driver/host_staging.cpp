#include "ipu-driver/host_staging.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "support/arith.h"
#include "support/parallel.h"

namespace ipu_driver {

namespace {

// One slice's bytes on their way between the caller's data and the pages.
struct Move {
  std::uint8_t* to = nullptr;
  const std::uint8_t* from = nullptr;
  std::uint64_t size = 0;
};

// Carries out the moves: side by side on the pool when no two targets share
// a byte, else in order. The bytes are those of the moves in order either
// way; a call's thousands of slices are otherwise one thread's copy.
void carry(std::span<const Move> moves) {
  std::vector<std::pair<const std::uint8_t*, const std::uint8_t*>> targets;
  targets.reserve(moves.size());
  for (const Move& m : moves) targets.emplace_back(m.to, m.to + m.size);
  std::ranges::sort(targets);
  bool apart = true;
  for (std::size_t i = 1; i < targets.size() && apart; ++i) apart = targets[i - 1].second <= targets[i].first;
  const auto one = [&](std::size_t i) { std::memcpy(moves[i].to, moves[i].from, moves[i].size); };
  if (apart) {
    support::parallel::for_each(moves.size(), one);
  } else {
    for (std::size_t i = 0; i < moves.size(); ++i) one(i);
  }
}

}  // namespace

std::uint64_t host_data_size(std::span<const ipu_package::HostSlice> slices) {
  std::uint64_t size = 0;
  for (const auto& slice : slices) {
    std::uint64_t end = 0;
    if (support::add_overflows(slice.data_offset, slice.size, end)) end = ~std::uint64_t{0};
    size = std::max(size, end);
  }
  return size;
}

std::expected<void, DriverError> validate_input(const ipu_package::HostCall& call, std::span<const std::uint8_t> input) {
  const std::uint64_t expected = host_data_size(call.inputs);
  if (input.size() != expected) {
    return std::unexpected(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, expected)));
  }
  return {};
}

std::pair<std::size_t, std::size_t> host_batch_range(std::span<const std::uint32_t> ends, std::size_t k) {
  return {k == 0 ? 0 : ends[k - 1], ends[k]};
}

std::expected<std::uint64_t, DriverError> host_slice_range(const HostPageRanges& pages,
                                                           const ipu_package::HostSlice& slice) {
  auto page = pages.find(slice.page);
  if (page == pages.end()) {
    return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", slice.page)));
  }
  std::uint64_t end = 0;
  if (support::add_overflows(slice.page_offset, slice.size, end) || end > page->second.size) {
    return std::unexpected(DriverError::invalid(fmt::format("host slice exceeds page {}", slice.page)));
  }
  return page->second.offset + slice.page_offset;
}

std::expected<void, DriverError> copy_input_slices(std::span<std::uint8_t> arena, const HostPageRanges& pages,
                                                   std::span<const ipu_package::HostSlice> slices,
                                                   std::span<const std::uint8_t> input) {
  std::vector<Move> moves;
  moves.reserve(slices.size());
  for (const auto& slice : slices) {
    auto first = host_slice_range(pages, slice);
    if (!first) return std::unexpected(std::move(first.error()));
    // The input length check keeps the data range inside the input.
    moves.push_back({arena.data() + *first, input.data() + slice.data_offset, slice.size});
  }
  carry(moves);
  return {};
}

std::expected<void, DriverError> capture_output(std::span<const std::uint8_t> arena, const HostPageRanges& pages,
                                                std::span<const ipu_package::HostSlice> slices, HostCapture& capture) {
  // Bytes the device wrote before its mark was observed are read after it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::vector<Move> moves;
  moves.reserve(slices.size());
  std::expected<void, DriverError> result;
  for (const auto& slice : slices) {
    auto first = host_slice_range(pages, slice);
    if (!first) {
      result = std::unexpected(std::move(first.error()));
      break;
    }
    moves.push_back({capture.buffer.data() + slice.data_offset, arena.data() + *first, slice.size});
  }
  // The slices before a bad one are captured, as a copy in order would have.
  carry(moves);
  capture.captured += moves.size();
  return result;
}

}  // namespace ipu_driver
