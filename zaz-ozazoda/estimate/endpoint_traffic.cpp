/*
 * Collects per-tile exchange loads and turns them into a cycle count. Senders and receivers are
 * recorded separately through one shared helper, which grows the arrays on demand and accumulates
 * repeated updates to a tile. The pricing function then reads both arrays together, because a
 * tile's control work spans both directions.
 */
#include "zaz-ozazoda/estimate/endpoint_traffic.h"

#include <algorithm>

#include "support/arith.h"
#include "support/debug.h"

namespace zaz_ozazoda::estimate::traffic {

namespace {

void add_load(std::vector<ExchangeEndpointLoad>& loads, std::uint16_t tile, std::uint64_t bytes,
              std::uint64_t fragments, std::uint64_t controls) {
  // An all-zero update must not grow the array, or equality and the empty test in pricing would
  // see tiles that carry nothing.
  if (bytes == 0 && fragments == 0 && controls == 0) return;
  if (loads.size() <= tile) loads.resize(std::size_t{tile} + 1);
  // Taken after the resize, which may move the elements. A first update for tile 5 leaves six
  // entries, the first five zero.
  ExchangeEndpointLoad& load = loads[tile];
  load.bytes = support::sat_add(load.bytes, bytes);
  load.fragments = support::sat_add(load.fragments, fragments);
  load.controls = support::sat_add(load.controls, controls);
}

}  // namespace

void ExchangeEndpointTraffic::add_outgoing(std::uint16_t tile, std::uint64_t bytes, std::uint64_t fragments) {
  add_load(outgoing, tile, bytes, fragments, support::sat_mul(2, fragments));
}

void ExchangeEndpointTraffic::add_receive(std::uint16_t tile, std::uint64_t bytes, std::uint64_t fragments,
                                          std::uint64_t extra_controls) {
  // 3 fragments with 4 extra controls add 10 control cycles.
  add_load(incoming, tile, bytes, fragments, support::sat_add(extra_controls, support::sat_mul(2, fragments)));
}

void debug_write(std::string& out, const ExchangeEndpointLoad& v) {
  support::DebugStruct(out, "ExchangeEndpointLoad")
      .field("bytes", v.bytes)
      .field("fragments", v.fragments)
      .field("controls", v.controls)
      .finish();
}

void debug_write(std::string& out, const ExchangeEndpointTraffic& v) {
  support::DebugStruct(out, "ExchangeEndpointTraffic")
      .field("outgoing", v.outgoing)
      .field("incoming", v.incoming)
      .finish();
}

}  // namespace zaz_ozazoda::estimate::traffic

namespace zaz_ozazoda::estimate::cycles {

std::uint64_t exchange_endpoint_cycles(const traffic::ExchangeEndpointTraffic& traffic, std::uint64_t phases) {
  const auto& out = traffic.outgoing;
  const auto& in = traffic.incoming;
  if (out.empty() && in.empty()) return 0;
  std::uint64_t payload = 0;
  for (const auto& load : out) payload = std::max(payload, load.bytes);
  for (const auto& load : in) payload = std::max(payload, load.bytes);
  // Control cycles without any payload are not priced either.
  if (phases == 0 || payload == 0) return 0;
  std::uint64_t controls = 0;
  // The arrays may differ in length, so a missing side counts as zero.
  for (std::size_t i = 0; i < std::max(out.size(), in.size()); ++i) {
    const std::uint64_t sent = i < out.size() ? out[i].controls : 0;
    const std::uint64_t received = i < in.size() ? in[i].controls : 0;
    controls = std::max(controls, support::sat_add(sent, received));
  }
  // With 4096 bytes at the busiest endpoint, and a tile spending 300 control cycles sending and
  // 900 receiving, one phase costs max(1024, 1200) + 600 = 1800.
  return support::sat_add(std::max(support::div_ceil(payload, 4), controls), support::sat_mul(600, phases));
}

}  // namespace zaz_ozazoda::estimate::cycles
