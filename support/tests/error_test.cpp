/*
 * Builds small errors by hand and checks how their text, causes and cases come out of the support
 * templates. An error offers message() and, where it wraps another, cause(); the chain follows
 * these from the outermost error inwards and its report drops what a parent's text already ends
 * with. The last tests cover capped and checked arithmetic and the debug forms.
 */
#include "support/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/arith.h"
#include "support/debug.h"
#include "support/overloaded.h"

namespace {

struct Inner {
  std::string message() const { return "inner failure"; }
};
struct Outer {
  Inner inner;
  std::string message() const { return fmt::format("package error: {}", inner); }
  // The pointer leads into this object, so it is good only while the Outer lives.
  const Inner* cause() const { return &inner; }
};

struct Id {
  std::uint32_t value;
};
// Lives in the namespace of Id, where argument-dependent lookup finds it. The printed name comes
// from this literal, not from the type.
void debug_write(std::string& out, const Id& id) { support::DebugTuple(out, "ValueId").field(id.value).finish(); }

// A component error with a unit case, a case with fields and a case that wraps a cause.
struct ReadError : support::VariantError<ReadError> {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Missing {
    std::string name;
    bool operator==(const Missing&) const = default;
  };
  struct Io {
    Inner source;
    // Inner has no comparison, so a defaulted one would be deleted here; two Io cases count as
    // equal whatever they wrap.
    bool operator==(const Io&) const { return true; }
  };
  using Variant = std::variant<Empty, Missing, Io>;
  // Not explicit, so a bare case converts to the error. The constraint turns away types that are
  // not alternatives of Variant.
  template <support::ErrorCase<Variant> C>
  ReadError(C c) : variant(std::move(c)) {}
  Variant variant;

  std::string message() const {
    return visit(support::Overloaded{
        [](const Empty&) { return std::string("empty document"); },
        [](const Missing& m) { return fmt::format("missing field `{}`", m.name); },
        [](const Io& io) { return fmt::format("read failed: {}", io.source); },
    });
  }
  const Inner* cause() const {
    // get gives null when another case is held, which makes the unit and field cases end the
    // chain.
    const auto* io = get<Io>();
    return io ? &io->source : nullptr;
  }
  // Needs a comparison in each alternative, which is why all three cases declare one.
  bool operator==(const ReadError&) const = default;
};


}  // namespace

TEST(VariantError, TellsCasesApart) {
  const ReadError unit(ReadError::Empty{});
  const ReadError fields(ReadError::Missing{"shape"});
  const ReadError wrapped(ReadError::Io{Inner{}});

  EXPECT_TRUE(unit.is<ReadError::Empty>());
  EXPECT_FALSE(unit.is<ReadError::Missing>());
  EXPECT_EQ(unit.get<ReadError::Io>(), nullptr);
  EXPECT_EQ(unit.message(), "empty document");
  EXPECT_EQ(unit.cause(), nullptr);

  ASSERT_NE(fields.get<ReadError::Missing>(), nullptr);
  EXPECT_EQ(fields.get<ReadError::Missing>()->name, "shape");
  // The index follows the order in Variant: Empty is 0, Missing 1, Io 2.
  EXPECT_EQ(fields.index(), 1u);
  EXPECT_EQ(fmt::format("{}", fields), "missing field `shape`");

  EXPECT_TRUE(wrapped.is<ReadError::Io>());
  ASSERT_NE(wrapped.cause(), nullptr);
  // The cause is already the end of its parent's text: shown once.
  EXPECT_EQ(support::ErrorChain::from(wrapped).report(), "Error: read failed: inner failure");

  EXPECT_EQ(fields, ReadError(ReadError::Missing{"shape"}));
  EXPECT_NE(fields, ReadError(ReadError::Missing{"dims"}));
  EXPECT_NE(fields, unit);
  // Only the error's own cases can be asked for or built from.
  static_assert(!std::is_constructible_v<ReadError, Inner>);
  static_assert(support::ErrorCase<ReadError::Empty, ReadError::Variant>);
  static_assert(!support::ErrorCase<Inner, ReadError::Variant>);
}

TEST(ErrorChain, ContextAndCauses) {
  // The temporary Outer is gone after this line, so the chain cannot lean on its cause() pointer
  // later.
  auto chain = support::ErrorChain::from(Outer{}).context("read package.bin");
  EXPECT_EQ(chain.message(), "read package.bin");
  EXPECT_EQ(chain.report(),
            "Error: read package.bin\n\nCaused by:\n    package error: inner failure");
  EXPECT_EQ(chain.messages().size(), 3u);  // the chain itself keeps every level
  auto distinct = support::ErrorChain("inner failure").context("middle").context("top");
  // "middle" does not end with "inner failure", so both causes are shown, and with more than one
  // they are numbered from 0.
  EXPECT_EQ(distinct.report(), "Error: top\n\nCaused by:\n    0: middle\n    1: inner failure");
  EXPECT_EQ(support::ErrorChain("alone").report(), "Error: alone");
  std::expected<int, Inner> failed = std::unexpected(Inner{});
  auto wrapped = support::with_context(failed, "create x");
  EXPECT_EQ(wrapped.error().report(), "Error: create x\n\nCaused by:\n    inner failure");
}

TEST(ErrorChain, OsErrorForm) {
  support::OsError e{"open IPU device", ENOENT};
  EXPECT_EQ(e.message(), "open IPU device: No such file or directory (os error 2)");
}

TEST(Arith, SaturatesAndChecks) {
  EXPECT_EQ(support::sat_add(support::kSaturated - 1, 5), support::kSaturated);
  EXPECT_EQ(support::sat_mul(1ull << 40, 1ull << 30), support::kSaturated);
  // Zero wins over the cap: nothing times a saturated count is still nothing.
  EXPECT_EQ(support::sat_mul(0, support::kSaturated), 0u);
  EXPECT_EQ(support::checked_add(0xffffffffu, 1u), std::nullopt);
  EXPECT_EQ(support::checked_mul(65536u, 65536u), std::nullopt);
  // 65535 * 65537 is 2^32 - 1, the largest value that fits; 65536 * 65536 above is one more and
  // gives nothing.
  EXPECT_EQ(support::checked_mul(65535u, 65537u), 0xffffffffu);
}

TEST(DebugText, Forms) {
  EXPECT_EQ(support::debug(Id{7}), "ValueId(7)");
  EXPECT_EQ(support::debug(std::optional<Id>(Id{3})), "Some(ValueId(3))");
  EXPECT_EQ(support::debug(std::optional<int>()), "None");
  EXPECT_EQ(support::debug(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(support::debug(std::string("a\"b\n")), "\"a\\\"b\\n\"");
  // A whole float keeps its ".0", which tells it from an integer.
  EXPECT_EQ(support::debug(1.0f), "1.0");
  std::string out;
  support::DebugStruct(out, "Gemm").field("m", 4u).field("name", std::string("x")).finish();
  EXPECT_EQ(out, "Gemm { m: 4, name: \"x\" }");
}
