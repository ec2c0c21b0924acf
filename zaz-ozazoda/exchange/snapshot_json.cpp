// Implements zaz-ozazoda/exchange/snapshot.h.
// The snapshot's JSON codec, kept out of the scheduler headers.
#include <algorithm>
#include <limits>
#include <string>

#include "support/json.h"
#include "zaz-ozazoda/exchange/snapshot.h"

namespace support::json {

using namespace zaz_ozazoda::exchange;

// The codecs stand from the innermost record outwards. C++ wants an explicit specialization
// declared before the first use that would instantiate it, so a codec must not be moved below the
// record that holds its type.
template <>
struct Codec<ExchangeScheduleDestination> {
  using T = ExchangeScheduleDestination;
  // The key texts are the file format. Writing and reading must name the same ones, or a written
  // snapshot no longer reads back.
  static Value write(const T& v) {
    return write_record(v, field("tile", &T::tile), field("address", &T::address));
  }
  static Result<T> read(const Value& v) {
    return read_record<T>(v, "struct ExchangeScheduleDestination", field("tile", &T::tile),
                          field("address", &T::address));
  }
};

// The fields are listed by hand, once for each direction. One added to the struct but not to both
// lists would be dropped, and after a round trip the struct's == would differ wherever the field
// did not hold its default.
template <>
struct Codec<ExchangeScheduleTransfer> {
  using T = ExchangeScheduleTransfer;
  static Value write(const T& v) {
    return write_record(v, field("source", &T::source), field("source_addresses", &T::source_addresses),
                        field("destinations", &T::destinations), field("words", &T::words),
                        field("width", &T::width));
  }
  static Result<T> read(const Value& v) {
    return read_record<T>(v, "struct ExchangeScheduleTransfer", field("source", &T::source),
                          field("source_addresses", &T::source_addresses), field("destinations", &T::destinations),
                          field("words", &T::words), field("width", &T::width));
  }
};

template <>
struct Codec<ExchangeScheduleProblem> {
  using T = ExchangeScheduleProblem;
  static Value write(const T& v) { return write_record(v, field("phase", &T::phase), field("transfers", &T::transfers)); }
  static Result<T> read(const Value& v) {
    return read_record<T>(v, "struct ExchangeScheduleProblem", field("phase", &T::phase),
                          field("transfers", &T::transfers));
  }
};

template <>
struct Codec<ExchangeTrafficSummary> {
  using T = ExchangeTrafficSummary;
  static Value write(const T& v) {
    return write_record(v, field("logical_transfers", &T::logical_transfers),
                        field("transmitted_bytes", &T::transmitted_bytes), field("received_bytes", &T::received_bytes),
                        field("source_tiles", &T::source_tiles), field("destination_tiles", &T::destination_tiles));
  }
  static Result<T> read(const Value& v) {
    return read_record<T>(v, "struct ExchangeTrafficSummary", field("logical_transfers", &T::logical_transfers),
                          field("transmitted_bytes", &T::transmitted_bytes),
                          field("received_bytes", &T::received_bytes), field("source_tiles", &T::source_tiles),
                          field("destination_tiles", &T::destination_tiles));
  }
};

// Phase-keyed maps are objects named by the decimal phase numbers, ascending.
template <class V>
Value write_phase_map(const std::map<std::uint32_t, V>& m) {
  // The map is walked by number, so phase 2 is appended before phase 10; sorting by the key texts
  // would turn them round.
  Object out;
  for (const auto& [phase, value] : m) out.emplace_back(std::to_string(phase), Codec<V>::write(value));
  return out;
}

// Takes digits only, which rules out the signs and leading spaces that stoull would accept. Ten
// digits are the length of 4294967295, so the length limit also keeps stoull from ever throwing
// for range. A key such as "4294967296" passes the first check and is caught by the second. Text
// that is no number is reported as a wrong type, a number too large as a wrong value.
Result<std::uint32_t> read_phase_key(const std::string& key) {
  const bool digits = !key.empty() && key.size() <= 10 &&
                      std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::unexpected(invalid_type_text("string \"" + key + "\"", "u32"));
  const std::uint64_t value = std::stoull(key);
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid_value_text("integer `" + key + "`", "u32"));
  }
  return static_cast<std::uint32_t>(value);
}

// Reads with text keys first (the later of repeated names wins), then
// turns the keys into phase numbers.
template <class V>
struct PhaseMap {
  // The wrapper gives the map a type of its own, so that the codec below applies to it and not to
  // every map with 32-bit keys.
  std::map<std::uint32_t, V> map;
};

template <class V>
struct Codec<PhaseMap<V>> {
  static Value write(const PhaseMap<V>& m) { return write_phase_map(m.map); }
  static Result<PhaseMap<V>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    PhaseMap<V> out;
    // The key is checked before its value is read, and the first error of either kind ends the
    // read; the entries gathered so far are dropped.
    for (const auto& [key, value] : v.as_object()) {
      auto phase = read_phase_key(key);
      if (!phase) return std::unexpected(phase.error());
      auto r = Codec<V>::read(value);
      if (!r) return std::unexpected(r.error());
      // Different texts can mean the same phase: "7" and "07" both become 7, and the one met later
      // replaces the other.
      out.map.insert_or_assign(*phase, std::move(*r));
    }
    return out;
  }
};

// The snapshot as the reader sees it.
struct SnapshotRecord {
  std::uint32_t schema_version = 0;
  std::uint16_t tile_count = 0;
  std::vector<ExchangeScheduleProblem> phases;
  // These two differ in type from the snapshot's plain maps, which makes the reader go through the
  // PhaseMap codec and its key checks. The maps are taken out of their wrappers once the whole
  // record has been read.
  PhaseMap<std::string> phase_labels;
  PhaseMap<std::map<std::string, ExchangeTrafficSummary>> phase_traffic;
};

template <>
struct Codec<ExchangeScheduleSnapshot> {
  using T = ExchangeScheduleSnapshot;
  // Put together by hand instead of with write_record, because the two maps may be absent. The
  // phases are written even when there are none, since the reader lists them as a plain field and
  // not as a defaulted one.
  static Value write(const T& v) {
    Object out;
    out.emplace_back("schema_version", Codec<std::uint32_t>::write(v.schema_version));
    out.emplace_back("tile_count", Codec<std::uint16_t>::write(v.tile_count));
    out.emplace_back("phases", Codec<std::vector<ExchangeScheduleProblem>>::write(v.phases));
    // Empty maps are left out; a reader defaults them.
    if (!v.phase_labels.empty()) out.emplace_back("phase_labels", write_phase_map(v.phase_labels));
    if (!v.phase_traffic.empty()) out.emplace_back("phase_traffic", write_phase_map(v.phase_traffic));
    return out;
  }
  static Result<T> read(const Value& v) {
    using R = SnapshotRecord;
    auto r = read_record<R>(v, "struct ExchangeScheduleSnapshot", field("schema_version", &R::schema_version),
                            field("tile_count", &R::tile_count), field("phases", &R::phases),
                            defaulted_field("phase_labels", &R::phase_labels),
                            defaulted_field("phase_traffic", &R::phase_traffic));
    if (!r) return std::unexpected(r.error());
    // The values are matched to the snapshot's members by position, so this list has to follow the
    // order in which the struct declares them.
    return T{r->schema_version, r->tile_count, std::move(r->phases), std::move(r->phase_labels.map),
             std::move(r->phase_traffic.map)};
  }
};

}  // namespace support::json

namespace zaz_ozazoda::exchange {

std::string write_snapshot(const ExchangeScheduleSnapshot& snapshot) { return support::json::to_string(snapshot); }

std::expected<ExchangeScheduleSnapshot, std::string> read_snapshot(std::string_view text) {
  auto snapshot = support::json::from_string<ExchangeScheduleSnapshot>(text);
  if (!snapshot) return std::unexpected(snapshot.error().message());
  // Without the move, dereferencing would give an lvalue and the whole snapshot, with all its
  // transfers, would be copied into the result.
  return std::move(*snapshot);
}

}  // namespace zaz_ozazoda::exchange
