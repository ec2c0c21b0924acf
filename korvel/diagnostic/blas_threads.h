#pragma once
// How the host reference chooses the BLAS worker-thread count.
#include <cstdint>
#include <optional>

namespace korvel::diagnostic {

// The address space each BLAS thread, the calling one included, takes when
// it starts: its work buffer and a worker's stack.
inline constexpr std::uint64_t kBlasThreadAddressSpace = std::uint64_t{144} << 20;

// The count to set, or none when the user chose one through
// OPENBLAS_NUM_THREADS or OMP_NUM_THREADS (present, even empty).
// `hardware_threads` is 0 when unknown. Under an address-space limit
// (`spare_address_space`: what is left under it) the threads take at most
// half of what is left, and at least one runs.
std::optional<int> blas_thread_choice(bool openblas_variable_present, bool omp_variable_present,
                                      unsigned hardware_threads,
                                      std::optional<std::uint64_t> spare_address_space = std::nullopt);

}  // namespace korvel::diagnostic
