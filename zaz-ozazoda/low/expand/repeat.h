#pragma once
// The proof that a repeat's body can update each carried value in place.
#include <span>

#include "zaz-ozazoda/mid/operation.h"

namespace zaz_ozazoda::low::expand::repeat {

// Whether `value` can occupy the storage of `target`: it is the target, or
// a kernel or product computes it through a chain of output aliases from it.
bool value_can_alias(mid::MidValueId value, mid::MidValueId target, std::span<const mid::MidOperation> operations);

// Whether the body can produce `yield` in the storage of `argument`: by
// aliasing, or because nothing reads the argument (or what takes over its
// storage) from the operation producing the yield on.
bool repeat_yield_can_alias(mid::MidValueId yield, mid::MidValueId argument,
                            std::span<const mid::MidOperation> operations);

}  // namespace zaz_ozazoda::low::expand::repeat
