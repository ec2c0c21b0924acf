// Text and JSON forms of layouts and resolved layouts.
#include "zaz-ozazoda/tensor/layout.h"

#include "support/debug.h"

namespace zaz_ozazoda::tensor {

// The enumerator's value indexes the JSON name table, so debug and JSON text agree. The table must
// keep the enumerators' order and gain an entry with each new one, or the lookup gives a wrong
// name or reads past the end.
void debug_write(std::string& out, MemoryClass v) {
  out += support::json::EnumNames<MemoryClass>::names[static_cast<std::size_t>(v)];
}

void debug_write(std::string& out, const Layout& v) {
  support::DebugStruct(out, "Layout")
      .field("order", v.order)
      .field("tiling", v.tiling)
      .field("memory_class", v.memory_class)
      .finish();
}

void debug_write(std::string& out, const ResolvedAxis& v) {
  support::DebugStruct(out, "ResolvedAxis").field("extents", v.extents).field("tile_stride", v.tile_stride).finish();
}

void debug_write(std::string& out, const TileShard& v) {
  support::DebugStruct(out, "TileShard").field("tile", v.tile).field("extents", v.extents).finish();
}

void debug_write(std::string& out, const ResolvedLayout& v) {
  support::DebugStruct(out, "ResolvedLayout")
      .field("padded_shape", v.padded_shape)
      .field("shape", v.shape)
      .field("axes", v.axes)
      .field("linear_block", v.linear_block)
      .field("tile_count", v.tile_count)
      .field("replicas", v.replicas)
      .finish();
}

}  // namespace zaz_ozazoda::tensor

namespace support::json {

using zaz_ozazoda::tensor::Layout;

namespace {
// Hands one shared list of field descriptors to `with`, so `write` and `read` cannot drift apart
// in names or order. A new Layout member that belongs in JSON is added here once. The callable
// takes a pack because each descriptor has its own member type.
template <class F>
auto layout_fields(F&& with) {
  return with(field("order", &Layout::order), field("tiling", &Layout::tiling),
              field("memory_class", &Layout::memory_class));
}
}  // namespace

Value Codec<Layout>::write(const Layout& v) {
  return layout_fields([&](const auto&... f) { return write_record(v, f...); });
}

// Names the record type explicitly, since no Layout value exists yet to deduce it from as in
// `write`.
Result<Layout> Codec<Layout>::read(const Value& v) {
  return layout_fields([&](const auto&... f) { return read_record<Layout>(v, "struct Layout", f...); });
}

}  // namespace support::json
