/*
 * Drives the JSON layer from text to typed values and back, and pins the exact wording of its
 * errors. Text is first parsed into a Value, then a codec reads the typed value out of it; writing
 * runs the other way. Options and Mode, given a codec and a name table here, stand for records and
 * enums throughout. The later tests feed deep nesting, floats out of range, broken UTF-8 and huge
 * strings, and require a short, readable error each time.
 */
#include "support/json.h"

#include <atomic>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/log.h"
#include "support/parallel.h"
#include <string>
#include <utility>

namespace json = support::json;

namespace {

// The initial values matter: a defaulted or optional field missing from the input leaves them in
// place. The codec below lists the fields in this same order.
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
// A temporary string would be destroyed while the field still held a view of its characters, so it
// must not compile. A literal or a named string lives on.
static_assert(!FieldName<std::string>);
template <class Document>
concept TaggedFrom = requires(Document&& document) { json::read_tagged(std::forward<Document>(document)); };
static_assert(TaggedFrom<const json::Value&>);
// For the same reason a document must have a name before it is read as tagged; the tests below
// keep theirs in local variables.
static_assert(!TaggedFrom<json::Value>);

enum class Mode { Complete, Streamed };

}  // namespace

// A specialization has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed first.
template <>
struct json::EnumNames<Mode> {
  // Positions match the enumerator values: Complete is 0, Streamed is 1. Reordering one without
  // the other would swap the names in the text.
  static constexpr std::array<std::string_view, 2> names{"Complete", "Streamed"};
};

// Both directions list the same fields in the same order. That order fixes the order of written
// keys and also the positions in the array form, so moving a field changes which arrays can be
// read.
template <>
struct json::Codec<Options> {
  static Value write(const Options& o) {
    return write_record(o, field("rows", &Options::rows), field("transpose", &Options::transpose),
                        field("limit", &Options::limit), defaulted_field("scale", &Options::scale));
  }
  // The text "struct Options" goes into the messages for a wrong type or length.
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
  // Wrong kind and wrong range are told apart: 1.5 is an invalid type for u16, while 70000 and -1
  // are integers and so invalid values. In the array form `limit` needs its place, if only as
  // null, so `[3,true]` is too short; the trailing `scale` may be left off, so `[3,true,null]`
  // reads.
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
      // Stops the test here, since asking a successful result for its error is not allowed.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    } else {
      // The text after << is evaluated only if the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    }
  }
}

TEST(JsonRecord, ReadsValuesFromEitherForm) {
  auto a = json::from_string<Options>(R"({"scale":-3,"limit":9,"transpose":true,"rows":12})");
  ASSERT_TRUE(a);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*a, (Options{12, true, 9u, -3}));
  auto b = json::from_string<Options>(R"([12,true,9,-3])");
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
}

TEST(JsonRecord, WritesCompactInDeclarationOrder) {
  // An absent optional is written as null, not left out, so the output has every key.
  EXPECT_EQ(json::to_string(Options{5, true, std::nullopt, -1}), R"({"rows":5,"transpose":true,"limit":null,"scale":-1})");
  // Each number sits at an end of its type's range: the largest u16 and u32 and the smallest i8.
  const Options o{65535, false, 4294967295u, -128};
  auto back = json::from_string<Options>(json::to_string(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
}

TEST(JsonEnum, ExternallyTagged) {
  EXPECT_EQ(json::to_string(Mode::Streamed), R"("Streamed")");
  EXPECT_EQ(json::from_string<Mode>(R"("Complete")").value(), Mode::Complete);
  // A variant without content may also come as a map from its name to null, though it is written
  // as a plain string.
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
  // Two names are joined by "or", as above; from three on the message lists them after "one of".
  const std::string_view three[] = {"A", "B", "C"};
  EXPECT_EQ(json::unknown_variant("D", three).message(), "unknown variant `D`, expected one of `A`, `B`, `C`");
}

TEST(JsonTagged, ContentKinds) {
  // Named and kept alive because the tagged value refers to the name inside it.
  const auto batched = json::parse(R"("Batched")").value();
  auto unit = json::read_tagged(batched).value();
  EXPECT_EQ(json::newtype_content(unit).error().message(), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(json::struct_content(unit).error().message(), "invalid type: unit variant, expected struct variant");
  auto doc = json::parse(R"({"Gemm":5})").value();
  auto gemm = json::read_tagged(doc).value();
  EXPECT_EQ(json::struct_content(gemm).error().message(), "invalid type: integer `5`, expected struct variant");
  // The same content 5 that is refused as a struct is fine here: a newtype takes the value under
  // the tag and leaves its kind to a later reader.
  EXPECT_EQ(json::newtype_content(gemm).value()->as_uint(), 5u);
  EXPECT_EQ(json::dump(json::tagged("Batched", 4)), R"({"Batched":4})");
}

TEST(JsonDocument, PlainModeSortsAndKeepsLastRepeated) {
  auto v = json::parse(R"({"b":1,"a":{"y":1,"x":2},"b":3})").value();
  EXPECT_EQ(v.as_object().size(), 3u);  // the strict view keeps the repetition
  // Of the repeated key the later value is found, the one that plain() keeps as well.
  EXPECT_EQ(v.find("b")->as_uint(), 3u);
  // Sorting reaches the inner object too: y before x in the text comes out as x before y.
  EXPECT_EQ(json::dump(v.plain()), R"({"a":{"x":2,"y":1},"b":3})");
}

TEST(JsonDocument, TextRoundTrip) {
  // Chosen to come back byte for byte: 2.0 must not turn into 2, the largest 64-bit unsigned
  // integer must not pass through a double, the control character stays escaped and é stays raw.
  const char* text = R"({"s":"a\"b\\c\n\u0001é","f":1.5,"g":2.0,"n":-7,"u":18446744073709551615,"e":[],"o":{}})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), text);
  // Input that breaks off, a trailing comma and empty text are all errors, not partial values.
  EXPECT_FALSE(json::parse("{\"a\":").has_value());
  EXPECT_FALSE(json::parse("[1,]").has_value());
  EXPECT_FALSE(json::parse("").has_value());
}

TEST(JsonContainers, SequencesPairsAndArrays) {
  // A pair is written as an array of two, not as an object.
  EXPECT_EQ(json::to_string(std::vector<std::pair<std::uint32_t, std::string>>{{1, "a"}}), R"([[1,"a"]])");
  EXPECT_EQ((json::from_string<std::array<std::uint8_t, 2>>("[1,2,3]").error().message()),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(json::from_string<std::vector<std::uint8_t>>("{}").error().message(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(json::from_string<std::vector<std::uint8_t>>("[1,256]").error().message(),
            "invalid value: integer `256`, expected u8");
}

// ---- hostile input ------------------------------------------------------------

namespace {

// Arrays stand at even levels and objects at odd ones, so depth 3 gives `[{"a":[0]}]`. The closers
// are added from the innermost level outwards; the test i-- > 0 ends the countdown without an
// unsigned index going below zero.
std::string nested(std::size_t depth, bool closed) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? R"({"a":)" : "[";
  if (!closed) return text;
  text += "0";
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
  return text;
}

// Valid UTF-8 is exactly what the parser accepts inside a string.
bool valid_utf8(const std::string& text) { return json::parse(json::dump(json::Value(text))).has_value(); }

}  // namespace

TEST(JsonHostile, NestingIsBoundedOnEveryThread) {
  for (const char* doc : {"[", "{"}) {
    SCOPED_TRACE(doc);
    std::string ok(json::kMaxNesting, doc[0]);
    std::string close(json::kMaxNesting, doc[0] == '[' ? ']' : '}');
    if (doc[0] == '{') {
      ok.clear();
      // An object needs a key before the next level, so every level but the last is `{"k":` and
      // the last is a bare brace that closes empty.
      for (std::size_t i = 0; i < json::kMaxNesting; ++i) ok += i + 1 < json::kMaxNesting ? R"({"k":)" : "{";
    }
    EXPECT_TRUE(json::parse(ok + close)) << json::parse(ok + close).error().message();
  }
  EXPECT_TRUE(json::parse(nested(128, true)));
  EXPECT_TRUE(json::parse_plain(nested(128, true)));
  // 64 arrays of one character and 64 objects of five take 384 columns, so the opener of level 129
  // is at column 385.
  EXPECT_EQ(json::parse(nested(129, true)).error().message(), "recursion limit exceeded at line 1 column 385");
  EXPECT_EQ(json::parse("[\n  " + std::string(200, '[')).error().message(),
            "recursion limit exceeded at line 2 column 130");
  // Brackets inside strings do not nest.
  EXPECT_TRUE(json::parse(R"([")" + std::string(300, '[') + R"(\"[{"])"));

  // Far deeper than any stack allows, closed or not, through every reader.
  const std::string deep = nested(100'000, true);
  const std::string open(100'000, '[');
  // True only if the parser, its plain mode and a typed read all refuse the text with the nesting
  // error. The column differs between the two texts, so just the start is compared.
  auto refuse = [&](const std::string& text) {
    for (auto r : {json::parse(text), json::parse_plain(text)}) {
      if (r || !r.error().message().starts_with("recursion limit exceeded at line 1 column ")) return false;
    }
    auto record = json::from_string<std::vector<json::Value>>(text);
    return !record && record.error().message().starts_with("recursion limit exceeded");
  };
  EXPECT_TRUE(refuse(deep));
  EXPECT_TRUE(refuse(open));
  std::atomic<int> refused{0};
  // Odd items take the closed text and even ones the open text; each adds one if it was refused,
  // so 8 means that no run differed.
  support::parallel::for_each(8, [&](std::size_t i) { refused += refuse(i % 2 ? deep : open); });
  EXPECT_EQ(refused.load(), 8);
}

TEST(JsonHostile, FloatsOutsideTheFloatRangeAreInvalid) {
  // The third is an integer too long for 64 bits, so it is reported as a floating point number.
  // The last lies just past the point up to which text still rounds to the largest float.
  for (const char* text : {"1e39", "-1e39", "1234567890123456789012345678901234567890", "3.4028236e38"}) {
    auto r = json::from_string<float>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("invalid value: floating point `")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("`, expected f32")) << r.error().message();
  }
  EXPECT_EQ(json::from_string<float>("1e39").error().message(), "invalid value: floating point `1e+39`, expected f32");
  // The shortest text of the largest float is a little above it and still reads as it.
  EXPECT_EQ(json::from_string<float>("3.4028235e38").value(), std::numeric_limits<float>::max());
  // The range belongs to the target type: the same text is fine as a double.
  EXPECT_EQ(json::from_string<double>("1e39").value(), 1e39);
  for (float f : {std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                  std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::min(), 0.1f, -0.0f, 16777217.0f}) {
    auto back = json::from_string<float>(json::to_string(f));
    ASSERT_TRUE(back) << json::to_string(f) << ": " << back.error().message();
    EXPECT_EQ(*back, f) << json::to_string(f);
    // -0.0 equals 0.0, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(*back), std::signbit(f));
  }
  EXPECT_EQ(json::from_string<float>("3.4028234663852886e38").value(), std::numeric_limits<float>::max());
  EXPECT_EQ(json::from_string<float>("1.401298464324817e-45").value(), std::numeric_limits<float>::denorm_min());
}

TEST(JsonHostile, ErrorTextsAreValidUtf8AndShort) {
  // Invalid UTF-8 inside a string, outside one, and cut mid-sequence.
  for (std::string text : {std::string("[\"ab\xff\"]"), std::string("[\xc3\x28]"), std::string("\"\xe2\x82"),
                           std::string("\xf0\x9f\x98\x80garbage"), std::string("[1,\x01\x7f\xc2\x85]")}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r);
    const std::string message = r.error().message();
    // The message quotes bytes of the broken input, so this fails if one gets through unescaped.
    EXPECT_TRUE(valid_utf8(message)) << message;
    EXPECT_TRUE(message.starts_with("parse error at line 1, column ")) << message;
    const support::log::Event event{support::log::Level::Error, "support::json", "read failed", {{"error", message}},
                                    {}};
    const std::string line = support::log::render_json(event);
    auto back = json::parse(line);
    ASSERT_TRUE(back) << line;
    // Sent through a log line and parsed again, the message must be unchanged: neither step may
    // drop or alter its escapes.
    EXPECT_EQ(back->find("fields")->find("error")->as_string(), message);
  }
  // The bracket, the quote and two letters take columns 1 to 4, so the bad byte is at 5. It is
  // shown as the four characters `\xff`.
  EXPECT_EQ(json::parse("[\"ab\xff\"]").error().message(),
            "parse error at line 1, column 5: syntax error while parsing value - invalid string: ill-formed UTF-8 "
            "byte; last read: '\"ab\\xff'");

  // Values the readers quote: escaped and cut after 256 characters.
  const std::string huge(50'000'000, 'V');
  // Goes in as a Value, past the parser, so the cut must come from the reader's own message.
  const std::string unknown = json::from_value<Mode>(json::Value(huge)).error().message();
  EXPECT_LT(unknown.size(), 400u);
  EXPECT_EQ(unknown, "unknown variant `" + std::string(256, 'V') + "...`, expected `Complete` or `Streamed`");
  EXPECT_LT(json::from_value<std::uint8_t>(json::Value(huge)).error().message().size(), 400u);
  // The parser's own messages quote what it last read: an unterminated
  // string, a number too large for a double.
  const std::string large(100'000, 'a');
  EXPECT_LT(json::parse("\"" + large).error().message().size(), 400u);
  EXPECT_LT(json::parse("[\"" + large + "\x01\"]").error().message().size(), 512u);
  // A one with 100,000 zeros and an exponent on top is too large for a double, and the message
  // must not repeat all its digits.
  EXPECT_LT(json::parse("[1" + std::string(100'000, '0') + "e999]").error().message().size(), 400u);
  EXPECT_LT(json::from_string<Mode>("\"" + large + "\"").error().message().size(), 400u);
  // The parser decodes the escapes first, so the reader meets the real characters. The null and
  // the direction override are escaped again, while é shows as itself.
  const std::string odd = json::from_string<Mode>("\"\\u0000\\u202e\\u00e9x\"").error().message();
  EXPECT_EQ(odd, "unknown variant `\\0\\u{202e}\xc3\xa9x`, expected `Complete` or `Streamed`");
  // A string of the wrong type is quoted in debug form, so its own quotes and line break appear
  // escaped inside the outer quotes.
  EXPECT_EQ(json::from_string<bool>(R"("say \"hi\"\n")").error().message(),
            R"(invalid type: string "say \"hi\"\n", expected a boolean)");
}
