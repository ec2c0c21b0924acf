/*
 * Checks the placement profile from collection to the files on disk. Most collection tests build a
 * small graph with hand-picked addresses, project it into a program and pass it to collect with a
 * memory map and a fake application image, then look up allocations by start address or label. The
 * lane and page tests skip collection and fill a Profile by hand, so their expected counts depend
 * on nothing else. The file tests write into a temporary directory and read the results back.
 */
#include "zaz-ozazoda/place/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>

#include "ipu-package/application.h"
#include "ipu-target/ipu21/topology.h"
#include "support/debug.h"
#include "support/json.h"
#include "support/log.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/place/allocation.h"
#include "zaz-ozazoda/place/placement.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"

namespace zaz_ozazoda::place::profile {
namespace {

using namespace fixture;
using low::BlockValueId;

// The largest 32-bit step. As the last step of an allocation whose first step is 0, it marks
// storage held for the whole program.
constexpr std::uint32_t kWhole = 0xFFFFFFFF;

// Images are keyed by physical tile while the program counts logical ones, so a test must
// translate through the same topology table. The index is not checked and has to be a tile of that
// topology.
std::uint32_t physical_of(std::uint16_t logical) { return ipu_target::Topology::d600().physical_tiles()[logical]; }

ipu_package::Application images(std::vector<std::uint32_t> physical,
                                 std::vector<ipu_package::Segment> segments = {}) {
  ipu_package::Application app;
  for (const std::uint32_t p : physical) {
    // Each tile gets its own copy of the same segments, so a test with several tiles cannot give
    // them different image data here.
    app.tiles.push_back({p, memory::kEntryTrampoline.start, 0, memory::kCompletionWord, segments});
  }
  return app;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's parse or content check and not here.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One program tile with three stored values: a parameter input, a mid value
// and a staging buffer.
struct Program {
  low::TileGraph graph;
  Placement placement;
  memory::TileMemoryMap map;
  BlockValueId weight;
  BlockValueId activation;
  BlockValueId scratch;

  Program() {
    graph.tile_count = 1;
    mid::MidValue mid;
    mid.id = mid::MidValueId(0);
    mid.origin = graph::ValueId(5);
    graph.mid_values = {mid, mid};
    // Both mid values start as copies with origin 5; the second needs its own id, since the weight
    // and the input refer to value 1 and the activation to value 0.
    graph.mid_values[1].id = mid::MidValueId(1);
    weight = add_value(graph, {{axis(0, 64, 64), axis(1, 128, 128)}, tensor::Precision::f16(),
                               tensor::ElementOrder::row_major(), low::ShardDefinition::value(mid::MidValueId(1))});
    activation = add_value(graph, {{axis(0, 16, 16)}, tensor::Precision::f32(), tensor::ElementOrder::row_major(),
                                   low::ShardDefinition::value(mid::MidValueId(0))});
    scratch = add_bytes(graph, 256);
    // Being bound to a graph input is what sets the weight apart from the activation: both are
    // defined as mid values, yet the first is expected as a parameter under the input's name.
    graph.inputs = {{"w", mid::MidValueId(1), true}};
    graph.value_views = {{}, {whole(graph, weight)}};
    // The ranges must not overlap: the weight takes 64 * 128 * 2 = 0x4000 bytes up to 0x64000, the
    // activation 16 * 4 = 0x40 bytes up to 0x70040, and the scratch buffer 0x100 bytes up to
    // 0x70200.
    placement.addresses = {{weight, 0x60000}, {activation, 0x70000}, {scratch, 0x70100}};
    placement.auxiliary = {{{"stack", 0x90000, 0x400, 0, kWhole}}};
    // Gives every value an operation that touches it, so that none of the three is absent from the
    // schedule.
    for (const auto v : {weight, activation, scratch}) graph.schedule.operations.push_back(clear_padding(graph, v, 0, 8));
  }
  // Projects a copy of the graph, so changes to `graph` have to come before this call; later ones
  // do not reach the program already made.
  low::LowProgram program() const { return project(graph); }
};

// Returns the first match in allocation order, or null. The pointer leads into the tile's own
// vector and dies with the profile, and where several lifetimes share a start the later ones are
// not seen.
const Allocation* with_start(const Tile& tile, std::uint32_t start) {
  for (const auto& a : tile.allocations) {
    if (a.start == start) return &a;
  }
  return nullptr;
}

TEST(PlacementProfile, LabelsStorageRootsByWhatTheyHold) {
  Program p;
  p.graph.tile_count = 1;
  const auto program = p.program();
  const auto profile = collect(program, p.placement, p.map, images({physical_of(0)}));
  ASSERT_TRUE(profile) << profile.error().message();
  ASSERT_EQ(profile->tiles.size(), 1u);
  const Tile& tile = profile->tiles[0];
  EXPECT_EQ(tile.logical, 0u);
  EXPECT_EQ(tile.physical, physical_of(0));
  // Allocations hold an index into the shared label table, not the text itself; `at` makes a bad
  // index throw instead of reading past the table.
  const auto text = [&](const Allocation* a) { return profile->labels.texts.at(a->label); };
  const std::string f16 = support::debug(tensor::Precision::f16());
  const std::string standard = support::debug(tensor::MemoryClass::Ipu21Standard);

  const Allocation* w = with_start(tile, 0x60000);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->kind, "parameter");
  EXPECT_EQ(text(w), fmt::format("w\n{} [64, 128] · {}", f16, standard));
  // Two bytes per f16 element: 64 * 128 * 2 = 16384, so the payload ends at 0x64000.
  EXPECT_EQ(w->payload_end, 0x60000u + 64 * 128 * 2);
  EXPECT_EQ(w->shards, (std::vector<std::uint32_t>{p.weight.value}));

  const Allocation* a = with_start(tile, 0x70000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind, "activation");
  // Only the first line of the label is compared; for the weight above, the part after the line
  // break, with precision, shape and memory class, is checked too.
  EXPECT_EQ(text(a).substr(0, text(a).find('\n')), "value 0 · origin 5");

  const Allocation* s = with_start(tile, 0x70100);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, "scratch");
  EXPECT_EQ(text(s).substr(0, text(s).find('\n')), support::debug(low::ShardDefinition::staging()));

  const Allocation* stack = with_start(tile, 0x90000);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->kind, "support");
  EXPECT_EQ(stack->end, 0x90400u);
  EXPECT_TRUE(stack->shards.empty());

  // Allocations are sorted by first step before address, so the highest address need not come
  // last: an allocation that starts at a later step follows it. Hence the lookup by start when the
  // last entry is another one.
  const Allocation& tail = tile.allocations.back().start == memory::kProgramData.end
                               ? tile.allocations.back()
                               : *with_start(tile, memory::kProgramData.end);
  // A payload end equal to the start means that the range holds no data: it is padding throughout,
  // for the whole program.
  EXPECT_EQ(std::tie(tail.start, tail.end, tail.payload_end, tail.kind, tail.first, tail.last),
            std::make_tuple(memory::kProgramData.end, memory::kTileMemoryEnd, memory::kProgramData.end, std::string("padding"), 0u, kWhole));
  EXPECT_EQ(text(&tail), "Outside application load range");

  for (std::size_t i = 1; i < tile.allocations.size(); ++i) {
    const auto& x = tile.allocations[i - 1];
    const auto& y = tile.allocations[i];
    // Pins the order by first step, then start, then last step. Equal neighbours are allowed.
    EXPECT_LE(std::tie(x.first, x.start, x.last), std::tie(y.first, y.start, y.last));
  }
}

TEST(PlacementProfile, RepeatSequencesShowTheirStridePadding) {
  // Members of 16, 16 and 32 bytes iterated by one repeat: the stride is 32,
  // so the two smaller members are followed by padding up to the next one.
  low::TileGraph graph;
  graph.tile_count = 1;
  const auto a = add_bytes(graph, 16);
  const auto b = add_bytes(graph, 16);
  const auto c = add_bytes(graph, 32);
  const auto argument = add_bytes(graph, 16);
  auto binding = empty_binding(0);
  binding.iterated.push_back({{a, b, c}, argument});
  graph.schedule.operations.push_back(repeat(3, {clear_padding(graph, argument, 0, 8)}, {binding}));
  Placement placement;
  // The members sit 0x20 apart although the first two fill only 0x10 bytes. The argument shares
  // the address of the first member, and its 16 bytes must not hide or duplicate the gaps.
  placement.addresses = {{a, 0x60000}, {b, 0x60020}, {c, 0x60040}, {argument, 0x60000}};
  const auto program = project(std::move(graph));
  const auto profile = collect(program, placement, memory::TileMemoryMap(), images({physical_of(0)}));
  ASSERT_TRUE(profile) << profile.error().message();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> padding;
  for (const auto& e : profile->tiles[0].allocations) {
    if (profile->labels.texts[e.label] == "Repeat stride padding") {
      EXPECT_EQ(e.kind, "padding");
      EXPECT_EQ(e.payload_end, e.start);
      padding.emplace_back(e.start, e.end);
    }
  }
  // The first member ends at 0x60010 and the next starts at 0x60020; the second ends at 0x60030
  // and the third starts at 0x60040. The third fills its 32 bytes, so no gap follows it.
  EXPECT_EQ(padding, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x60010, 0x60020}, {0x60030, 0x60040}}));
}

TEST(PlacementProfile, HostExchangeAreaIsLentWhenPaddingIsCleared) {
  for (const bool load_time_padding : {false, true}) {
    Program p;
    // Has to be set before the graph is projected below, because the program is made from a copy.
    p.graph.load_time_padding = load_time_padding;
    ASSERT_TRUE(p.map.reserve("Host exchange", memory::kHostExchangeAperture.start, memory::kHostExchangeAperture.end));
    const auto program = p.program();
    const auto profile = collect(program, p.placement, p.map, images({physical_of(0)}));
    ASSERT_TRUE(profile) << profile.error().message();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lifetimes;
    for (const auto& a : profile->tiles[0].allocations) {
      if (profile->labels.texts[a.label] == "Host exchange") lifetimes.emplace_back(a.first, a.last);
    }
    if (load_time_padding) {
      EXPECT_EQ(lifetimes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, kWhole}}));
    } else {
      // Without load-time padding the area is held only at the first and the last step, as two
      // separate allocations, which leaves its addresses free for other storage in between.
      EXPECT_EQ(lifetimes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {kWhole, kWhole}}));
    }
  }
}

TEST(PlacementProfile, ImageDataNothingElseExplainsIsSupport) {
  Program p;
  // The segment overlaps the parameter at 0x60000: only the part below it is image data.
  const auto program = p.program();
  const auto profile =
      collect(program, p.placement, p.map, images({physical_of(0)}, {{0x5f000, 0x1100, 5, {}}}));
  ASSERT_TRUE(profile) << profile.error().message();
  const Allocation* image = with_start(profile->tiles[0], 0x5f000);
  ASSERT_NE(image, nullptr);
  // The segment runs from 0x5f000 for 0x1100 bytes, to 0x60100. Its last 0x100 bytes lie inside
  // the weight, which already accounts for them.
  EXPECT_EQ(image->end, 0x60000u);
  EXPECT_EQ(image->kind, "support");
  EXPECT_EQ(profile->labels.texts[image->label], "Per-tile image data / host descriptors");
}

TEST(PlacementProfile, RefusesTileNumbersBeyondSixteenBits) {
  Program p;
  const auto program = p.program();
  // 65536 is one more than 16 bits can hold. Cut down silently it would become tile 0, so collect
  // must return an error instead.
  const auto profile = collect(program, p.placement, p.map, images({65536}));
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message(), "integer conversion failed: out of range integral type conversion attempted");
}

Tile tile_of(std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> entries) {
  Tile t;
  // The payload fills the whole range and the label is index 0, so a profile made from such a tile
  // needs at least one interned label before its page data is written.
  for (const auto& [start, end, first, last] : entries) t.allocations.push_back({start, end, end, 0, "scratch", first, last, {}});
  return t;
}

TEST(PlacementProfile, LanesShowReusedAddresses) {
  // Ranges exclude their end: the first stops at 0x60100 where the second starts, so both fit in
  // one lane although they are live together. Lanes separate shared addresses, not shared time.
  EXPECT_EQ(allocation_lanes(tile_of({{0x60000, 0x60100, 0, 1}, {0x60100, 0x60200, 0, 1}})).size(), 1u);
  const Tile reused = tile_of({{0x60000, 0x60100, 0, 1}, {0x60000, 0x60100, 2, 3}});
  const auto lanes = allocation_lanes(reused);
  ASSERT_EQ(lanes.size(), 2u);
  // Lanes point into the tile they were made from, so `reused` must outlive them. The copy put
  // into the profile below has other addresses.
  EXPECT_EQ(lanes[1].front(), &reused.allocations[1]);

  Profile profile;
  profile.labels.intern("x");
  profile.tiles = {reused};
  const auto data = support::json::parse(page_data(profile, "placement-1.data"));
  ASSERT_TRUE(data);
  const auto& summary = data->find("tiles")->as_array().at(0);
  EXPECT_EQ(summary.find("lane_count")->as_uint(), 2u);
  EXPECT_EQ(summary.find("reused_count")->as_uint(), 1u);
  EXPECT_EQ(summary.find("allocation_count")->as_uint(), 2u);
}

TEST(PlacementProfile, PageDataIsSortedAndCannotCloseItsScript) {
  Profile profile;
  profile.labels.intern("</script>");
  const std::string data = page_data(profile, "placement-1.data");
  // Finding the text at position 0 is a prefix test. The keys of the page data come in
  // alphabetical order, whereas the index below begins with its schema version.
  EXPECT_EQ(data.rfind("{\"chunk_size\":16,\"directory\":\"placement-1.data\",\"end\":950272,\"labels\":", 0), 0u)
      << data;
  EXPECT_NE(data.find("\\u003c/script>"), std::string::npos);
  EXPECT_EQ(data.find('<'), std::string::npos);
  EXPECT_NE(data.find("\"region_boundaries\":[524288]"), std::string::npos);
  EXPECT_EQ(index_json(profile).rfind("{\"schema_version\":1,\"start\":311296,\"end\":950272,\"labels\":", 0), 0u);
}

class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart. Tests within one process share
    // the name, so the directory is removed both before and after each of them.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("placement-profile-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ProfileFiles, ChunksHoldSixteenTiles) {
  for (const std::size_t tiles : {64u, 65u}) {
    Profile profile;
    profile.tiles.resize(tiles);
    const auto html = dir_ / fmt::format("p{}", tiles) / "placement-1.html";
    std::filesystem::create_directories(html.parent_path());
    ASSERT_TRUE(write_html(profile, html));
    const auto data = html.parent_path() / "placement-1.data";
    // Rounds up: 64 tiles give 79 / 16 = 4 chunks, the last one full, and 65 give 80 / 16 = 5, the
    // last with a single tile. The file after the last chunk must not exist.
    const std::size_t chunks = (tiles + 15) / 16;
    for (std::size_t k = 0; k < chunks; ++k) EXPECT_TRUE(std::filesystem::exists(data / fmt::format("tiles-{}.json", k)));
    EXPECT_FALSE(std::filesystem::exists(data / fmt::format("tiles-{}.json", chunks)));
    const auto last = support::json::parse(read(data / fmt::format("tiles-{}.json", chunks - 1)));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->as_array().size(), tiles == 65 ? 1u : 16u);
    const std::string page = read(html);
    EXPECT_NE(page.find("<title>IPU memory placement</title>"), std::string::npos);
    EXPECT_NE(page.find("id=\"data\""), std::string::npos);
    // A leftover placeholder would mean that the page was written without its data.
    EXPECT_EQ(page.find("__PROFILE_JSON__"), std::string::npos);
  }
}

TEST_F(ProfileFiles, WritesIndexPageAndEvent) {
  Program p;
  const auto program = p.program();
  support::log::Capture capture;
  // Neither `a` nor `b` exists yet, so the write has to create the whole path. The log capture is
  // already in place by then, or the event would be missed.
  const auto written = write(dir_ / "a" / "b", program, p.placement, p.map, images({physical_of(0)}));
  ASSERT_TRUE(written) << written.error().message();
  const std::string stem = fmt::format("placement-{}", ::getpid());
  const auto index = support::json::parse(read(dir_ / "a" / "b" / (stem + ".json")));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->find("tiles")->as_array().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a" / "b" / (stem + ".data") / "tiles-0.json"));
  const auto events = capture.find("wrote exact tile placement profile");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("path"), (dir_ / "a" / "b" / (stem + ".html")).string());

  // A file where the directory should be: an I/O error, and the files written stay.
  std::ofstream(dir_ / "file") << "x";
  const auto blocked = write(dir_ / "file" / "sub", program, p.placement, p.map, images({physical_of(0)}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("I/O error: ", 0), 0u) << blocked.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a" / "b" / (stem + ".json")));
}

}  // namespace
}  // namespace zaz_ozazoda::place::profile
