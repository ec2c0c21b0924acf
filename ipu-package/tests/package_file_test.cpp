#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "fixtures.h"
#include "ipu-package/codec.h"
#include "support/log.h"

namespace ipu_package {
namespace {

namespace fs = std::filesystem;
using testing::small_application;

// A package using every record and non-default value the format carries.
Application full_application() {
  Application app = small_application();
  app.compiler_version = "korvel 0.1.0 — test";
  app.tiles[0].reserved = 0xdeadbeef;
  app.tiles[1].segments.push_back(testing::runtime_state());
  app.tiles[1].segments.push_back(testing::segment(testing::tile_memory::kTileMemoryEnd, 0));
  app.weights = {testing::binding("weight.0", {{0, 0x70000, 0, 64}}, "f8f143")};
  app.weights[0].shape = {4, 4, 4};
  app.outputs.push_back(testing::binding("empty", {}, "u32"));
  app.outputs.back().shape.clear();
  HostCall init = testing::call("initialize", 1, 0);
  init.outputs = {{1, 0, 0, 4}, {1, 4, 4, 4}};
  init.output_batch_ends = {1, 2};
  init.command = 1;
  init.phases = 2;
  init.invocations = 3;
  app.host_exchange.calls.insert(app.host_exchange.calls.begin(), init);
  app.host_exchange.calls.back().command = 2;
  app.host_exchange.command_offset = 8;
  app.entry_points.push_back({"other", 7, 9});
  profile::ProfileStep step;
  step.operation = "operation.3";
  step.label = "exchange";
  step.metadata = {{"phase", "1"}, {"rows", ""}};
  step.exchange = {{10, 20, 3, profile::ExchangeActivityKind::PartnerBusy, true},
                   {0, 5, 1, profile::ExchangeActivityKind::Receive, false}};
  step.work = profile::kExchangePhaseWork | 1;
  step.repeat = 2;
  step.exchange_cycles = 77;
  step.kind = profile::ProfileStepKind::Exchange;
  profile::ProfileStep idle;
  idle.index = 1;
  idle.label = "idle";
  idle.kind = profile::ProfileStepKind::Idle;
  app.profile_tiles = {{7, {step, idle}}, {0, {}}};
  app.debug_symbols = {{"tavrin_static_start", 0x4c100}};
  app.debug_regions = {{"runtime", kEveryTile, 0x4c010, 0x100}, {"program", 7, 0x60000, 4}};
  return app;
}

class PackageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("korvel-package-{}-{}", ::getpid(),
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir;
};

std::string error_of(const std::expected<Application, PackageError>& r) {
  return r ? std::string("read") : r.error().message();
}

std::vector<std::uint8_t> framed(capnp::MessageBuilder& message) { return codec::framed_bytes(message); }

TEST_F(PackageFile, WriteThenReadGivesAnEqualApplication) {
  const Application app = full_application();
  ASSERT_TRUE(app.validate());
  support::log::Capture capture;
  const fs::path path = dir / "app.pkg";
  ASSERT_TRUE(app.write_file(path));
  auto back = Application::read_file(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, app);
  EXPECT_EQ(entries(), std::vector<fs::path>{"app.pkg"});

  auto writing = capture.find("writing application package");
  ASSERT_EQ(writing.size(), 1u);
  EXPECT_EQ(writing[0].target, "ipu_package");
  EXPECT_EQ(writing[0].field("tiles"), "2");
  EXPECT_EQ(capture.find("application package written").size(), 1u);
  EXPECT_EQ(capture.find("reading application package").size(), 1u);
  auto read = capture.find("application package read");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].field("compiler"), app.compiler_version);

  // The open-file forms write the same bytes the path form does.
  const fs::path other = dir / "fd.pkg";
  {
    support::UniqueFd fd(::open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ASSERT_TRUE(app.write(fd.get()));
  }
  EXPECT_EQ(contents(other), contents(path));
  auto encoded = app.encode();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(std::string(encoded->begin(), encoded->end()), contents(path));
  EXPECT_EQ(Application::read(support::UniqueFd(::open(other.c_str(), O_RDONLY))).value(), app);

  // The default application with one tile: empty lists everywhere.
  Application empty;
  empty.tiles = {testing::tile(1)};
  auto bytes = empty.encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Application::decode(*bytes).value(), empty);
}

TEST_F(PackageFile, BytesFollowTheFormatTables) {
  const Application app = full_application();
  auto bytes = app.encode().value();
  kj::ArrayInputStream stream(kj::arrayPtr(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()));
  capnp::InputStreamMessageReader message(stream, codec::reader_options());
  auto root = message.getRoot<capnp::AnyStruct>();
  auto data = root.getDataSection();
  ASSERT_EQ(data.size(), 16u);
  EXPECT_EQ(root.getPointerSection().size(), 13u);
  auto u32 = [](kj::ArrayPtr<const kj::byte> d, std::size_t at) {
    return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
           std::uint32_t{d[at + 3]} << 24;
  };
  EXPECT_EQ(u32(data, 0), 5u);
  EXPECT_EQ(u32(data, 4), testing::tile_memory::kTileMemoryStart);
  EXPECT_EQ(u32(data, 8), testing::tile_memory::kTileMemoryEnd - testing::tile_memory::kTileMemoryStart);
  EXPECT_EQ(u32(data, 12), 1u);  // a SHA-256 digest is recorded
  // The digest, in pointer 12, is the SHA-256 of the file with its own bytes zero.
  auto digest = root.getPointerSection()[12].getAs<capnp::Data>();
  ASSERT_EQ(digest.size(), 32u);
  const std::vector<std::uint8_t> recorded(digest.begin(), digest.end());
  auto cleared = bytes;
  const auto at = std::search(cleared.begin(), cleared.end(), recorded.begin(), recorded.end());
  ASSERT_NE(at, cleared.end());
  std::fill_n(at, 32, 0);
  const std::span<const std::uint8_t> whole(cleared);
  const auto hash = codec::sha256(std::span(&whole, 1));
  EXPECT_EQ(recorded, std::vector<std::uint8_t>(hash.begin(), hash.end()));

  auto typed = message.getRoot<schema::Application>();
  auto calls = typed.getHostExchange().getCalls();
  ASSERT_EQ(calls.size(), 2u);
  auto init = capnp::AnyStruct::Reader(calls[0]).getDataSection();
  auto run = capnp::AnyStruct::Reader(calls[1]).getDataSection();
  ASSERT_EQ(run.size(), 16u);
  EXPECT_EQ(u32(init, 0), 1u);
  EXPECT_EQ(u32(init, 4), 2u);
  EXPECT_EQ(u32(init, 8), 3u ^ 1u);  // stored XOR the default
  EXPECT_EQ(u32(run, 8), 0u);        // one invocation is stored as 0

  auto step = typed.getProfileTiles()[0].getSteps()[1];
  auto step_data = capnp::AnyStruct::Reader(step).getDataSection();
  ASSERT_EQ(step_data.size(), 24u);
  EXPECT_EQ(u32(step_data, 0), 1u);  // index
  EXPECT_EQ(step_data[12], 3);       // kind Idle, a UInt16 at 12
  EXPECT_EQ(step_data[13], 0);
  auto activity = capnp::AnyStruct::Reader(typed.getProfileTiles()[0].getSteps()[0].getExchange()[0]).getDataSection();
  EXPECT_EQ(activity[0], 2);    // PartnerBusy
  EXPECT_EQ(activity[2], 3);    // destinations
  EXPECT_EQ(u32(activity, 4), 10u);
  EXPECT_EQ(u32(activity, 8), 20u);
  EXPECT_EQ(activity[12], 1);   // paired

  auto slice = capnp::AnyStruct::Reader(typed.getInputs()[0].getSlices()[1]).getDataSection();
  ASSERT_EQ(slice.size(), 24u);
  EXPECT_EQ(u32(slice, 0), 7u);
  EXPECT_EQ(u32(slice, 4), 0x60000u);
  EXPECT_EQ(u32(slice, 8), 16u);
  EXPECT_EQ(u32(slice, 16), 16u);
}

// Tile bytes, profile texts and activities copied side by side once the
// message is laid out give the bytes of filling them in order, whatever the
// sizes (texts empty, filling a word, or spilling into the next).
TEST_F(PackageFile, DeferredFillsGiveTheBytesOfFillingInOrder) {
  Application app = full_application();
  for (std::uint32_t i = 0; i < 40; ++i) {
    std::vector<std::uint8_t> data(i % 7 == 0 ? 0 : 4 * i + 3);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(i * 31 + k);
    app.tiles[i % 2].segments.push_back(testing::segment(0x60000 + 0x1000 * i, 0x1000, std::move(data)));
    profile::ProfileStep step = app.profile_tiles[0].steps[0];
    // One step with over a mebibyte of activities, so that the fills run on the pool.
    step.exchange.resize(i % 5 == 0 ? 0 : i == 13 ? 100000 : i, {i, 2 * i, static_cast<std::uint16_t>(i % 3), profile::ExchangeActivityKind::Receive, i % 2 == 0});
    step.operation = i % 4 == 0 ? std::string() : fmt::format("operation.{}", i * 37);
    step.label = std::string(i % 11, static_cast<char>('a' + i % 26));
    step.metadata.clear();
    for (std::uint32_t m = 0; m < i % 4; ++m)
      step.metadata.push_back({std::string(m + i % 9, 'k'), std::string((i + m) % 17, static_cast<char>('0' + m))});
    step.index = static_cast<std::uint32_t>(app.profile_tiles[i % 2].steps.size());
    app.profile_tiles[i % 2].steps.push_back(std::move(step));
  }
  const auto built = [&](bool deferring) {
    capnp::MallocMessageBuilder message(16);
    auto root = message.initRoot<schema::Application>();
    codec::DeferredFills deferred;
    codec::DeferredFills* fills = deferring ? &deferred : nullptr;
    codec::write_tiles(root.initTiles(static_cast<unsigned>(app.tiles.size())), app.tiles, fills);
    codec::write_profile_tiles(root.initProfileTiles(static_cast<unsigned>(app.profile_tiles.size())),
                               app.profile_tiles, fills);
    deferred.run();
    return framed(message);
  };
  const std::vector<std::uint8_t> in_order = built(false);
  EXPECT_EQ(built(true), in_order);
  capnp::MallocMessageBuilder message(16);
  codec::build_application(app, message);
  auto back = Application::decode(framed(message));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->tiles, app.tiles);
  EXPECT_EQ(back->profile_tiles, app.profile_tiles);
}

TEST_F(PackageFile, HostCallWithoutDataReadsDefaults) {
  capnp::MallocMessageBuilder message;
  Application app = small_application();
  codec::build_application(app, message);
  auto exchange = message.getRoot<schema::Application>().getHostExchange();
  // Replace the calls by a list whose one element has no data section.
  auto calls = capnp::AnyStruct::Builder(kj::cp(exchange)).getPointerSection()[2].initAsListOfAnyStruct(0, 5, 1);
  calls[0].getPointerSection()[0].setAs<capnp::Text>("run");
  auto back = Application::decode(framed(message));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->host_exchange.calls.size(), 1u);
  const HostCall& call = back->host_exchange.calls[0];
  EXPECT_EQ(call.name, "run");
  EXPECT_EQ(call.command, 0u);
  EXPECT_EQ(call.phases, 0u);
  EXPECT_EQ(call.invocations, 1u);
}

TEST_F(PackageFile, HeaderIsCheckedBeforeAnyRecord) {
  auto with_root = [](unsigned data_words, auto fill) {
    capnp::MallocMessageBuilder message;
    auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, 12);
    fill(root);
    return codec::framed_bytes(message);
  };
  auto put_u32 = [](capnp::AnyStruct::Builder& s, std::size_t at, std::uint32_t v) {
    auto d = s.getDataSection();
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<kj::byte>(v >> (8 * i));
  };
  auto good_header = [&](capnp::AnyStruct::Builder& s) {
    put_u32(s, 0, 5);
    put_u32(s, 4, testing::tile_memory::kTileMemoryStart);
    if (s.getDataSection().size() >= 12) {
      put_u32(s, 8, testing::tile_memory::kTileMemoryEnd - testing::tile_memory::kTileMemoryStart);
    }
    s.getPointerSection()[1].setAs<capnp::Text>("ipu21");
  };
  const std::string header = "invalid package: incompatible package header";

  EXPECT_EQ(error_of(Application::decode(with_root(1, good_header))), header);
  EXPECT_EQ(error_of(Application::decode(with_root(0, [](auto&) {}))), header);
  // A format version of 4 fails before the target is looked at, even if it is not UTF-8.
  EXPECT_EQ(error_of(Application::decode(with_root(2, [&](capnp::AnyStruct::Builder& s) {
              good_header(s);
              put_u32(s, 0, 4);
              s.getPointerSection()[1].setAs<capnp::Data>(kj::arrayPtr(reinterpret_cast<const kj::byte*>("\xff\xfe"), 2));
            }))),
            header);
  EXPECT_EQ(error_of(Application::decode(with_root(2, [&](capnp::AnyStruct::Builder& s) {
              good_header(s);
              s.getPointerSection()[1].setAs<capnp::Text>("ipu21x");
            }))),
            header);
  EXPECT_EQ(error_of(Application::decode(with_root(2, [&](capnp::AnyStruct::Builder& s) {
              good_header(s);
              put_u32(s, 8, 0x9c004);
            }))),
            header);
  // A target that is not UTF-8 is a UTF-8 error once the version matches.
  auto bad_target = Application::decode(with_root(2, [&](capnp::AnyStruct::Builder& s) {
    good_header(s);
    s.getPointerSection()[1].setAs<capnp::Text>("ipu\xff");
  }));
  ASSERT_FALSE(bad_target);
  EXPECT_TRUE(bad_target.error().is<PackageError::Utf8>());
  EXPECT_EQ(bad_target.error().message(), "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3");
  // A good header with no tiles reaches validation.
  EXPECT_EQ(error_of(Application::decode(with_root(2, good_header))), "invalid package: application has no tiles");
}

TEST_F(PackageFile, BrokenFilesAndTextsFailWithTheirCase) {
  const fs::path empty = dir / "empty.pkg";
  std::ofstream(empty).flush();
  auto r = Application::read_file(empty);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<PackageError::Capnp>());
  EXPECT_EQ(r.error().message().rfind("Cap'n Proto error: ", 0), 0u) << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);

  auto missing = Application::read_file(dir / "missing.pkg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");

  // A truncated message is a Cap'n Proto error too.
  auto bytes = small_application().encode().value();
  bytes.resize(bytes.size() / 2);
  EXPECT_TRUE(Application::decode(bytes).error().is<PackageError::Capnp>());

  // A binding name that is not UTF-8.
  capnp::MallocMessageBuilder message;
  codec::build_application(small_application(), message);
  auto name = message.getRoot<schema::Application>().getOutputs()[0].getName();
  name[0] = static_cast<char>(0xc3);
  name[1] = static_cast<char>(0x28);
  auto utf8 = Application::decode(framed(message));
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().message(), "invalid UTF-8 text: at outputs[0].name: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(PackageFile, AFailedValidationOrWriteLeavesTheOldFile) {
  const fs::path path = dir / "app.pkg";
  std::ofstream(path) << "previous package";
  Application broken = small_application();
  broken.tiles.push_back(broken.tiles[0]);
  support::log::Capture capture;
  auto r = broken.write_file(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid package: duplicate physical tile 0");
  EXPECT_TRUE(capture.find("writing application package").empty());
  EXPECT_EQ(contents(path), "previous package");
  EXPECT_EQ(entries(), std::vector<fs::path>{"app.pkg"});

  // The target is a directory: the write fails at the rename and nothing is left behind.
  fs::create_directories(dir / "taken" / "x");
  auto io = small_application().write_file(dir / "taken");
  ASSERT_FALSE(io);
  EXPECT_TRUE(io.error().is<PackageError::Io>());
  EXPECT_EQ(entries(), (std::vector<fs::path>{"app.pkg", "taken"}));

  // The open-file form writes nothing for an invalid package.
  support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  EXPECT_FALSE(broken.write(fd.get()));
  EXPECT_EQ(contents(path), "previous package");
}

TEST_F(PackageFile, AWriteThatFailsPartWayLeavesTheOldFile) {
  const fs::path path = dir / "app.pkg";
  std::ofstream(path) << "previous package";
  const Application app = full_application();
  const std::size_t size = app.encode().value().size();
  ASSERT_GT(size, 64u);
  // A child whose files may not grow past half the package: the write stops
  // part-way with an error instead of the signal.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{size / 2, size / 2};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto written = app.write_file(path);
    ::_exit(!written && written.error().is<PackageError::Io>() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contents(path), "previous package");
  EXPECT_EQ(entries(), std::vector<fs::path>{"app.pkg"});
}

TEST_F(PackageFile, FramedPiecesAreTheLibrarysFramingForAnySegmentCount) {
  // Small fixed segments split the message into many; the table pads to a
  // whole word for an even segment count only.
  const Application app = full_application();
  bool odd = false, even = false;
  for (const unsigned words : {0u, 8u, 16u, 24u, 40u, 64u, 100u, 256u}) {
    std::optional<capnp::MallocMessageBuilder> message;
    if (words == 0) message.emplace();
    else message.emplace(words, capnp::AllocationStrategy::FIXED_SIZE);
    codec::build_application(app, *message);
    const std::size_t segments = message->getSegmentsForOutput().size();
    (segments % 2 != 0 ? odd : even) = true;
    const kj::Array<capnp::word> flat = capnp::messageToFlatArray(*message);
    const auto expected = flat.asBytes();
    std::string joined;
    for (const auto& piece : codec::framed_pieces(*message).pieces) joined.append(piece.begin(), piece.end());
    EXPECT_EQ(joined, std::string(expected.begin(), expected.end())) << words << " words, " << segments << " segments";
    const std::vector<std::uint8_t> bytes = codec::framed_bytes(*message);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), joined);
  }
  EXPECT_TRUE(odd && even);
}

TEST_F(PackageFile, AMessageCannotRebuildMoreThanItHolds) {
  // A few words that claim half a billion empty tile images: without a traversal limit
  // only the read budget stops the reader from building them all.
  capnp::MallocMessageBuilder message;
  codec::build_application(small_application(), message);
  auto root = capnp::AnyStruct::Builder(message.getRoot<schema::Application>());
  root.getPointerSection()[2].initAsListOfAnyStruct(0, 0, (1u << 29) - 1);
  auto r = Application::decode(framed(message));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cap'n Proto error: at tiles: message refers to more data than it holds");
}

// The stream framing of damaged files: each is refused from its segment
// table, before anything the table declares is allocated, with one line.
TEST_F(PackageFile, DamagedFramingIsRefusedBeforeAnythingIsAllocated) {
  const std::vector<std::uint8_t> valid = small_application().encode().value();
  auto set_u32 = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
  };
  auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  std::vector<std::uint8_t> flipped = valid;
  flipped[0] ^= 0xff;  // 256 segments
  std::vector<std::uint8_t> longer = valid;
  longer.resize(valid.size() + 8);
  const std::string n = std::to_string(valid.size());
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"first segment of 2^29-1 words", set_u32(valid, 4, (1u << 29) - 1),
       fmt::format("package is truncated: {} bytes declared, {} present", 8 + 8 * ((1ull << 29) - 1), n)},
      {"first byte flipped", flipped, ""},
      {"one segment of 13 GiB in 8 bytes", {0, 0, 0, 0, 0, 0, 0, 0x68},
       "package is truncated: 13958643720 bytes declared, 8 present"},
      {"cut at half", cut(valid, valid.size() / 2),
       fmt::format("package is truncated: {} bytes declared, {} present", n, valid.size() / 2)},
      {"cut inside the segment table", cut(valid, 6), "package is truncated: 8 bytes declared, 6 present"},
      {"three bytes", cut(valid, 3), "package is truncated: 8 bytes declared, 3 present"},
      {"2^32 segments", set_u32(valid, 0, 0xffffffffu), "package declares 4294967296 segments, more than 512"},
      {"bytes after the message", longer, "package has 8 bytes after its message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "damaged.pkg";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    support::log::Capture events;  // the program's own log is not what is looked for here
    ::testing::internal::CaptureStderr();
    auto from_file = Application::read_file(path);
    auto from_bytes = Application::decode(c.bytes);
    // The library prints nothing of its own.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(from_file);
    ASSERT_FALSE(from_bytes);
    EXPECT_TRUE(from_file.error().is<PackageError::Capnp>());
    EXPECT_EQ(from_file.error().message(), from_bytes.error().message());
    if (!c.message.empty()) EXPECT_EQ(from_file.error().message(), "Cap'n Proto error: " + c.message);
    else EXPECT_TRUE(from_file.error().message().starts_with("Cap'n Proto error: package is truncated: "))
        << from_file.error().message();
  }
}

// An error text is one printable line of UTF-8, whatever bytes it quotes.
bool printable_line(const std::string& text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return codec::check_utf8(bytes).has_value() &&
         std::ranges::none_of(bytes, [](std::uint8_t b) { return b < 0x20 || b == 0x7f; });
}

// An application's message as packages without a digest hold it.
std::vector<std::uint8_t> without_digest(const Application& app) {
  capnp::MallocMessageBuilder message;
  codec::build_application(app, message);
  return codec::framed_bytes(message);
}

// Seeded random damage of a package using every record: each mutant is
// refused with one printable line or read as an application that survives a
// write and a read unchanged; nothing crashes or reads outside the bytes (the
// sanitizer build watches). The package has no digest, so the damage reaches
// the record reader.
TEST_F(PackageFile, RandomlyDamagedPackagesAreRefusedOrReadWhole) {
  const std::vector<std::uint8_t> valid = without_digest(full_application());
  std::mt19937 random(20261213);
  std::size_t refused = 0;
  for (int round = 0; round < 3000; ++round) {
    auto bytes = valid;
    std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
    switch (round % 3) {
      case 0:  // one byte anywhere
        bytes[at(random)] ^= static_cast<std::uint8_t>(1 + random() % 255);
        break;
      case 1: {  // a word overwritten: pointers, counts and the segment table
        const std::size_t i = at(random) & ~std::size_t{3};
        const std::uint32_t value = random();
        for (std::size_t k = 0; k < 4 && i + k < bytes.size(); ++k) bytes[i + k] = static_cast<std::uint8_t>(value >> (8 * k));
        break;
      }
      default:  // cut short
        bytes.resize(at(random));
    }
    support::log::Capture events;
    auto read = Application::decode(bytes);
    if (!read) {
      ++refused;
      EXPECT_FALSE(read.error().is<PackageError::Io>()) << read.error().message();
      EXPECT_TRUE(printable_line(read.error().message())) << read.error().message();
      continue;
    }
    auto again = read->encode();
    ASSERT_TRUE(again) << again.error().message();
    auto back = Application::decode(*again);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *read);
  }
  EXPECT_GT(refused, 0u);
}

// A text whose terminating zero byte was changed: the library's refusal is
// shown whole, its raw bytes escaped, after the record it was reading.
TEST_F(PackageFile, LibraryRefusalsAreOnePrintableLineNamingTheRecord) {
  capnp::MallocMessageBuilder message;
  codec::build_application(full_application(), message);
  auto root = message.getRoot<schema::Application>();
  auto name = root.getOutputs()[0].getName();
  name.begin()[name.size()] = static_cast<char>(0xff);
  auto unterminated = Application::decode(framed(message));
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().message(),
            "Cap'n Proto error: at outputs[0].name: expected cptr[unboundedSize] == '\\0' [\\xff == \\0]; "
            "Message contains text that is not NUL-terminated.");
  // A segment list pointer turned into a struct pointer, deep in a tile.
  capnp::MallocMessageBuilder second;
  codec::build_application(full_application(), second);
  auto tile = capnp::AnyStruct::Builder(second.getRoot<schema::Application>().getTiles()[0]);
  tile.getPointerSection()[0].initAsAnyStruct(1, 0);
  auto mismatch = Application::decode(framed(second));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with("Cap'n Proto error: at tiles[0].segments: "))
      << mismatch.error().message();
  EXPECT_TRUE(printable_line(mismatch.error().message())) << mismatch.error().message();
}

// A package records the SHA-256 of its content: every byte of it changed, in
// any of three ways, is refused before a record is built. A package written
// without a digest is read as before, and equal applications give equal bytes.
TEST_F(PackageFile, EveryChangedByteOfAPackageWithADigestIsRefused) {
  const Application app = full_application();
  const std::vector<std::uint8_t> valid = app.encode().value();
  EXPECT_EQ(Application(app).encode().value(), valid);
  ASSERT_TRUE(Application::decode(valid));
  std::size_t by_digest = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (const std::uint8_t change : {0x01, 0x80, 0xff}) {
      auto bytes = valid;
      bytes[i] ^= change;
      support::log::Capture events;
      auto read = Application::decode(bytes);
      ASSERT_FALSE(read) << "byte " << i << " changed by 0x" << std::hex << int{change} << " is read";
      EXPECT_TRUE(printable_line(read.error().message())) << read.error().message();
      if (read.error().message().find("digest") != std::string::npos) ++by_digest;
    }
  }
  // Most changes leave a message the library reads: only the digest finds them.
  EXPECT_GT(by_digest, valid.size());

  const std::vector<std::uint8_t> older = without_digest(app);
  EXPECT_LT(older.size(), valid.size());
  auto read = Application::decode(older);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, app);
  // The kind word without the digest, or a digest of the wrong size, is no older package.
  capnp::MallocMessageBuilder kind_only;
  codec::build_application(app, kind_only);
  kind_only.getRoot<schema::Application>().setContentDigestKind(codec::kDigestSha256);
  EXPECT_EQ(error_of(Application::decode(framed(kind_only))), "invalid package: package digest is 0 bytes, not 32");
  capnp::MallocMessageBuilder other_kind;
  codec::build_application(app, other_kind);
  other_kind.getRoot<schema::Application>().setContentDigestKind(2);
  EXPECT_EQ(error_of(Application::decode(framed(other_kind))), "invalid package: package digest of unknown kind 2");
}

// Any text the reader accepts, zero bytes included, is written back whole.
TEST_F(PackageFile, TextsWithZeroBytesAreWrittenBackWhole) {
  using namespace std::string_literals;
  const std::string zero = "a\0b"s;
  Application app = full_application();
  app.compiler_version += zero;
  app.inputs[0].name += zero;
  app.outputs[0].element_type += zero;
  app.host_exchange.calls[0].name += zero;
  app.entry_points[1].name = zero;
  app.profile_tiles[0].steps[0].operation += zero;
  app.profile_tiles[0].steps[0].label += zero;
  app.profile_tiles[0].steps[0].metadata[0].key += zero;
  app.profile_tiles[0].steps[0].metadata[1].value = zero;
  app.debug_symbols[0].name += zero;
  app.debug_regions[1].name = "\0"s;
  ASSERT_TRUE(app.validate());
  const auto bytes = app.encode().value();
  auto back = Application::decode(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, app);
  EXPECT_EQ(back->encode().value(), bytes);
}

TEST(Utf8Check, FollowsTheStandardRules) {
  auto check = [](std::string_view s) {
    return codec::check_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_TRUE(check("plain ascii"));
  EXPECT_TRUE(check("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_EQ(check("ab\xc0\x80").error(), (Utf8Error{2, 1}));        // overlong
  EXPECT_EQ(check("\xed\xa0\x80").error(), (Utf8Error{0, 1}));      // surrogate
  EXPECT_EQ(check("x\xe2\x82").error(), (Utf8Error{1, std::nullopt}));  // cut short
  EXPECT_EQ(check("\xf4\x90\x80\x80").error(), (Utf8Error{0, 1}));  // above U+10FFFF
  EXPECT_EQ(check("\xe2\x82\x41").error(), (Utf8Error{0, 2}));
}

}  // namespace
}  // namespace ipu_package
