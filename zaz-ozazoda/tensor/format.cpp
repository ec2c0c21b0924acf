/*
 * Decides whether two tensor formats can trade data panel by panel, and gives formats and tensor
 * types their debug and JSON forms. The decision reduces each element order to one of two panel
 * orientations, or to none, and compares the results.
 */
#include "zaz-ozazoda/tensor/format.h"

#include "support/debug.h"

namespace zaz_ozazoda::tensor {

namespace {

// The panel orientation of the orders micro-panel exchange can serve.
enum class Orientation { A, B };

// Block-major orders are tested first: the Matrix kind gives A and every other kind gives B. An
// order that is neither block-major nor AMP falls through to nullopt.
std::optional<Orientation> orientation(const ElementOrder& order) {
  if (auto b = order.block_major_order())
    return b->kind == BlockMajorOrder::Kind::Matrix ? Orientation::A : Orientation::B;
  if (auto a = order.amp_order()) {
    switch (*a) {
      case AmpOrder::TransposedLeft: return Orientation::A;
      case AmpOrder::Left:
      case AmpOrder::TransposedRight: return Orientation::B;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool TensorFormat::supports_micro_panel_exchange(const TensorFormat& a, const TensorFormat& b) {
  // Precisions are known to be equal once the first test passes, so checking F32 on `a` alone
  // covers both.
  if (a.precision != b.precision || a.precision.kind() == Precision::Kind::F32) return false;
  const auto oa = orientation(a.layout.order);
  // The `oa &&` test is needed because two empty optionals compare equal; without it two Output
  // orders would count as exchangeable.
  return oa && oa == orientation(b.layout.order);
}

void debug_write(std::string& out, const TensorFormat& v) {
  support::DebugStruct(out, "TensorFormat").field("precision", v.precision).field("layout", v.layout).finish();
}

void debug_write(std::string& out, const TensorType& v) {
  support::DebugStruct(out, "TensorType").field("shape", v.shape).field("format", v.format).finish();
}

}  // namespace zaz_ozazoda::tensor

namespace support::json {

using zaz_ozazoda::tensor::TensorFormat;

Value Codec<TensorFormat>::write(const TensorFormat& v) {
  return write_record(v, field("precision", &TensorFormat::precision), field("layout", &TensorFormat::layout));
}

Result<TensorFormat> Codec<TensorFormat>::read(const Value& v) {
  return read_record<TensorFormat>(v, "struct TensorFormat", field("precision", &TensorFormat::precision),
                                   field("layout", &TensorFormat::layout));
}

}  // namespace support::json
