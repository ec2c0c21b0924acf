#include "ipu-driver/host_staging.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "support/arith.h"

namespace ipu_driver {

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

std::expected<void, DriverError> copy_input_slice(std::span<std::uint8_t> arena, const HostPageRanges& pages,
                                                  const ipu_package::HostSlice& slice,
                                                  std::span<const std::uint8_t> input) {
  auto first = host_slice_range(pages, slice);
  if (!first) return std::unexpected(std::move(first.error()));
  // The input length check keeps the data range inside the input.
  std::memcpy(arena.data() + *first, input.data() + slice.data_offset, slice.size);
  return {};
}

std::expected<void, DriverError> capture_output(std::span<const std::uint8_t> arena, const HostPageRanges& pages,
                                                std::span<const ipu_package::HostSlice> slices, HostCapture& capture) {
  // Bytes the device wrote before its mark was observed are read after it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const auto& slice : slices) {
    auto first = host_slice_range(pages, slice);
    if (!first) return std::unexpected(std::move(first.error()));
    std::memcpy(capture.buffer.data() + slice.data_offset, arena.data() + *first, slice.size);
    ++capture.captured;
  }
  return {};
}

}  // namespace ipu_driver
