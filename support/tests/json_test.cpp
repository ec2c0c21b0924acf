#include "support/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace json = support::json;

namespace {

struct Options {
  std::uint16_t rows = 0;
  bool transpose = false;
  std::optional<std::uint32_t> limit;
  std::int8_t scale = 0;
  bool operator==(const Options&) const = default;
};

// A field keeps its name as a view, and a tagged value the name inside its document.
template <class Name>
concept FieldName = requires(Name&& name) { json::field(std::forward<Name>(name), &Options::rows); };
static_assert(FieldName<const char (&)[5]>);
static_assert(FieldName<const std::string&>);
static_assert(!FieldName<std::string>);
template <class Document>
concept TaggedFrom = requires(Document&& document) { json::read_tagged(std::forward<Document>(document)); };
static_assert(TaggedFrom<const json::Value&>);
static_assert(!TaggedFrom<json::Value>);

enum class Mode { Complete, Streamed };

}  // namespace

template <>
struct json::EnumNames<Mode> {
  static constexpr std::array<std::string_view, 2> names{"Complete", "Streamed"};
};

template <>
struct json::Codec<Options> {
  static Value write(const Options& o) {
    return write_record(o, field("rows", &Options::rows), field("transpose", &Options::transpose),
                        field("limit", &Options::limit), defaulted_field("scale", &Options::scale));
  }
  static Result<Options> read(const Value& v) {
    return read_record<Options>(v, "struct Options", field("rows", &Options::rows),
                                field("transpose", &Options::transpose), field("limit", &Options::limit),
                                defaulted_field("scale", &Options::scale));
  }
};

TEST(JsonRecord, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"transpose":true,"rows":3})", nullptr},                     // any order, optional absent
      {R"({"rows":3,"transpose":false,"other":[1,{"x":2}]})", nullptr},  // unknown keys skipped
      {R"([3,true,null])", nullptr},                                    // array form, default left
      {R"([3,true,7,-2])", nullptr},
      {R"({"rows":3,"rows":4,"transpose":true})", "duplicate field `rows`"},
      {R"({"rows":3})", "missing field `transpose`"},
      {R"({"rows":70000,"transpose":true})", "invalid value: integer `70000`, expected u16"},
      {R"({"rows":-1,"transpose":true})", "invalid value: integer `-1`, expected u16"},
      {R"({"rows":1.5,"transpose":true})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"rows":"3","transpose":true})", "invalid type: string \"3\", expected u16"},
      {R"({"rows":3,"transpose":true,"scale":-129})", "invalid value: integer `-129`, expected i8"},
      {R"({"rows":3,"transpose":1})", "invalid type: integer `1`, expected a boolean"},
      {R"([3])", "invalid length 1, expected struct Options with 4 elements"},
      {R"([3,true])", "invalid length 2, expected struct Options with 4 elements"},
      {R"([3,true,null,0,9])", "invalid length 5, expected fewer elements in array"},
      {R"("rows")", "invalid type: string \"rows\", expected struct Options"},
      {R"(null)", "invalid type: null, expected struct Options"},
  };
  for (const auto& c : cases) {
    auto r = json::from_string<Options>(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    }
  }
}

TEST(JsonRecord, ReadsValuesFromEitherForm) {
  auto a = json::from_string<Options>(R"({"scale":-3,"limit":9,"transpose":true,"rows":12})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Options{12, true, 9u, -3}));
  auto b = json::from_string<Options>(R"([12,true,9,-3])");
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
}

TEST(JsonRecord, WritesCompactInDeclarationOrder) {
  EXPECT_EQ(json::to_string(Options{5, true, std::nullopt, -1}), R"({"rows":5,"transpose":true,"limit":null,"scale":-1})");
  const Options o{65535, false, 4294967295u, -128};
  auto back = json::from_string<Options>(json::to_string(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
}

TEST(JsonEnum, ExternallyTagged) {
  EXPECT_EQ(json::to_string(Mode::Streamed), R"("Streamed")");
  EXPECT_EQ(json::from_string<Mode>(R"("Complete")").value(), Mode::Complete);
  EXPECT_EQ(json::from_string<Mode>(R"({"Streamed":null})").value(), Mode::Streamed);
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"("Batched")", "unknown variant `Batched`, expected `Complete` or `Streamed`"},
      {R"({"Complete":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"Complete":null,"Streamed":null})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = json::from_string<Mode>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  const std::string_view three[] = {"A", "B", "C"};
  EXPECT_EQ(json::unknown_variant("D", three).message(), "unknown variant `D`, expected one of `A`, `B`, `C`");
}

TEST(JsonTagged, ContentKinds) {
  const auto batched = json::parse(R"("Batched")").value();
  auto unit = json::read_tagged(batched).value();
  EXPECT_EQ(json::newtype_content(unit).error().message(), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(json::struct_content(unit).error().message(), "invalid type: unit variant, expected struct variant");
  auto doc = json::parse(R"({"Gemm":5})").value();
  auto gemm = json::read_tagged(doc).value();
  EXPECT_EQ(json::struct_content(gemm).error().message(), "invalid type: integer `5`, expected struct variant");
  EXPECT_EQ(json::newtype_content(gemm).value()->as_uint(), 5u);
  EXPECT_EQ(json::dump(json::tagged("Batched", 4)), R"({"Batched":4})");
}

TEST(JsonDocument, PlainModeSortsAndKeepsLastRepeated) {
  auto v = json::parse(R"({"b":1,"a":{"y":1,"x":2},"b":3})").value();
  EXPECT_EQ(v.as_object().size(), 3u);  // the strict view keeps the repetition
  EXPECT_EQ(v.find("b")->as_uint(), 3u);
  EXPECT_EQ(json::dump(v.plain()), R"({"a":{"x":2,"y":1},"b":3})");
}

TEST(JsonDocument, TextRoundTrip) {
  const char* text = R"({"s":"a\"b\\c\n\u0001é","f":1.5,"g":2.0,"n":-7,"u":18446744073709551615,"e":[],"o":{}})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), text);
  EXPECT_FALSE(json::parse("{\"a\":").has_value());
  EXPECT_FALSE(json::parse("[1,]").has_value());
  EXPECT_FALSE(json::parse("").has_value());
}

TEST(JsonContainers, SequencesPairsAndArrays) {
  EXPECT_EQ(json::to_string(std::vector<std::pair<std::uint32_t, std::string>>{{1, "a"}}), R"([[1,"a"]])");
  EXPECT_EQ((json::from_string<std::array<std::uint8_t, 2>>("[1,2,3]").error().message()),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(json::from_string<std::vector<std::uint8_t>>("{}").error().message(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(json::from_string<std::vector<std::uint8_t>>("[1,256]").error().message(),
            "invalid value: integer `256`, expected u8");
}
