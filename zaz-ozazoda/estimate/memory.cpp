/*
 * Gives the two memory records a debug text and a JSON form. The debug writers spell out their
 * fields by hand, while the JSON codecs take theirs from one field list per type, which both
 * directions share. A field added to a record therefore has to be entered twice here: in its debug
 * writer and in its field list.
 */
#include "zaz-ozazoda/estimate/memory.h"

#include <tuple>

#include "support/debug.h"

namespace zaz_ozazoda::estimate::memory {

void debug_write(std::string& out, const MemoryUsage& usage) {
  support::DebugStruct(out, "MemoryUsage")
      .field("standard", usage.standard)
      .field("interleaved", usage.interleaved)
      .finish();
}

void debug_write(std::string& out, const MemoryPeaks& peaks) {
  support::DebugStruct(out, "MemoryPeaks")
      .field("standard", peaks.standard)
      .field("interleaved", peaks.interleaved)
      .field("total", peaks.total)
      .field("exchange_rows", peaks.exchange_rows)
      .field("maximum_standard_allocation", peaks.maximum_standard_allocation)
      .finish();
}

}  // namespace zaz_ozazoda::estimate::memory

namespace support::json {

using zaz_ozazoda::estimate::memory::MemoryPeaks;
using zaz_ozazoda::estimate::memory::MemoryUsage;

namespace {

// Pairs each JSON key with a member pointer, so that `write` and `read` cannot drift apart in key
// or order.
constexpr auto usage_fields() {
  return std::tuple{field("standard", &MemoryUsage::standard), field("interleaved", &MemoryUsage::interleaved)};
}

constexpr auto peak_fields() {
  return std::tuple{field("standard", &MemoryPeaks::standard), field("interleaved", &MemoryPeaks::interleaved),
                    field("total", &MemoryPeaks::total), field("exchange_rows", &MemoryPeaks::exchange_rows),
                    field("maximum_standard_allocation", &MemoryPeaks::maximum_standard_allocation)};
}

}  // namespace

Value Codec<MemoryUsage>::write(const MemoryUsage& usage) {
  // `std::apply` unpacks the tuple, turning each key and member pair into one argument of
  // `write_record`.
  return std::apply([&](auto... f) { return write_record(usage, f...); }, usage_fields());
}

Result<MemoryUsage> Codec<MemoryUsage>::read(const Value& v) {
  // Besides the fields, `read_record` takes the type's name as text, since it cannot be had from
  // the template argument.
  return std::apply([&](auto... f) { return read_record<MemoryUsage>(v, "struct MemoryUsage", f...); },
                    usage_fields());
}

Value Codec<MemoryPeaks>::write(const MemoryPeaks& peaks) {
  return std::apply([&](auto... f) { return write_record(peaks, f...); }, peak_fields());
}

Result<MemoryPeaks> Codec<MemoryPeaks>::read(const Value& v) {
  return std::apply([&](auto... f) { return read_record<MemoryPeaks>(v, "struct MemoryPeaks", f...); },
                    peak_fields());
}

}  // namespace support::json
