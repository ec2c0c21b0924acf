#pragma once
// Two steps of one phase run side by side on the pool.
#include <cstddef>

#include "support/log.h"
#include "support/parallel.h"

namespace zaz_ozazoda::exchange {

// Runs first() on this thread and second() alongside when a thread is free
// (after first() otherwise), both inside the caller's log spans. While it
// waits for second(), this thread takes no unrelated work: a long task taken
// then would hold the phase up after second() is done.
template <class First, class Second>
void side_by_side(First&& first, Second&& second) {
  const support::log::SpanContext caller = support::log::SpanContext::current();
  auto both = [&] {
    support::parallel::for_each(2, [&](std::size_t which) {
      support::log::EnteredSpans entered(caller);
      if (which == 0) {
        first();
      } else {
        second();
      }
    });
  };
  support::parallel::isolate(both);
}

}  // namespace zaz_ozazoda::exchange
