#pragma once
// The memo of copy shapes and copy geometries shared by every expansion of
// one compilation. It only accelerates: a disabled cache computes the same
// answers.
#include <memory>

namespace zaz_ozazoda::low::expand {

class ExpansionCache {
 public:
  explicit ExpansionCache(bool enabled) : enabled_(enabled) {}
  // The form every holder shares.
  static std::shared_ptr<ExpansionCache> make(bool enabled) { return std::make_shared<ExpansionCache>(enabled); }

  ExpansionCache(const ExpansionCache&) = delete;
  ExpansionCache& operator=(const ExpansionCache&) = delete;

  bool enabled() const { return enabled_; }

 private:
  bool enabled_ = true;
};

}  // namespace zaz_ozazoda::low::expand
