#pragma once
// How the host reference chooses the BLAS worker-thread count.
#include <optional>

namespace korvel::diagnostic {

// The count to set, or none when the user chose one through
// OPENBLAS_NUM_THREADS or OMP_NUM_THREADS (present, even empty).
// `hardware_threads` is 0 when unknown.
std::optional<int> blas_thread_choice(bool openblas_variable_present, bool omp_variable_present,
                                      unsigned hardware_threads);

}  // namespace korvel::diagnostic
