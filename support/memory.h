#pragma once
// Memory figures of this process, for sizing work that holds much memory at
// once. Each is empty where the system does not say.
#include <cstdint>
#include <optional>

namespace support::memory {

// Bytes of this process resident now.
std::optional<std::uint64_t> resident_bytes();
// The most bytes this process has held resident so far.
std::optional<std::uint64_t> peak_resident_bytes();
// The address space left under the process's limit; none without a limit.
std::optional<std::uint64_t> spare_address_space();

}  // namespace support::memory
