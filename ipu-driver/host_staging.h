#pragma once
// The byte movements of a host call: checking the caller's input, placing
// input slices into the host pages and copying output slices out of them.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "ipu-driver/error.h"
#include "ipu-package/application.h"
#include "support/parallel.h"

namespace ipu_driver {

// Where one host page lies in the session's page arena.
struct HostPageRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const HostPageRange&) const = default;
};

using HostPageRanges = std::map<std::uint32_t, HostPageRange>;

// A call's output bytes. Outputs run to many megabytes, and a buffer made
// zero on one thread spends most of its time in first-touch page faults, so
// it is made zero by the pool instead (`support::parallel::zeroed`).
using HostBytes = support::parallel::Buffer<std::uint8_t>;

// The output bytes of the call in progress and how many output slices are in.
struct HostCapture {
  HostBytes buffer;
  std::size_t captured = 0;
};

// The largest data_offset + size over the slices (saturating), 0 when empty.
std::uint64_t host_data_size(std::span<const ipu_package::HostSlice> slices);
// `Invalid` "{call} expects {n} bytes" unless the input has the call's input data size.
std::expected<void, DriverError> validate_input(const ipu_package::HostCall& call, std::span<const std::uint8_t> input);
// Slice positions [start, end) of batch `k`.
std::pair<std::size_t, std::size_t> host_batch_range(std::span<const std::uint32_t> ends, std::size_t k);
// The slice's bytes in the page arena: [first, first + size).
std::expected<std::uint64_t, DriverError> host_slice_range(const HostPageRanges& pages,
                                                           const ipu_package::HostSlice& slice);
// Copies the slices' input bytes into the pages, as copies in order would
// (side by side where no two share a page byte); nothing moves when a slice
// is outside its page.
std::expected<void, DriverError> copy_input_slices(std::span<std::uint8_t> arena, const HostPageRanges& pages,
                                                   std::span<const ipu_package::HostSlice> slices,
                                                   std::span<const std::uint8_t> input);
// Copies the slices into the capture, as copies in order would, counting
// them; the slices before the first bad one are captured.
std::expected<void, DriverError> capture_output(std::span<const std::uint8_t> arena, const HostPageRanges& pages,
                                                std::span<const ipu_package::HostSlice> slices, HostCapture& capture);

}  // namespace ipu_driver
