#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand-ins/sdk/elf_writer.h"
#include "stand-ins/sdk/expander.h"
#include "stand-ins/sdk/extract.h"
#include "stand-ins/sdk/routine.h"
#include "support/json.h"

namespace stand_ins::sdk {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path kSdk = KORVEL_STAND_IN_SDK_DIR;
const fs::path kDevice = KORVEL_STAND_IN_DEVICE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes, lowest first. The step through std::uint8_t matters because char may be
// signed, and a byte from 0x80 up would otherwise fill the upper bits with ones. The caller makes
// sure that at + 4 lies within the text.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  return v;
}

// Gives each test a directory of its own and removes it afterwards, also when an ASSERT leaves the
// test early.
class ToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running at the same time, the counter the tests
    // within one process.
    dir_ = fs::temp_directory_path() / fmt::format("stand-in-sdk-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  // Runs one tool to its end through the shell and returns what it printed. The environment text
  // goes in front of the command as NAME=value assignments, so it holds for this run alone.
  // Arguments reach the shell as they are, so a caller quotes whatever the shell would expand. The
  // next run overwrites the files out and err, but their text is already in the Result.
  Result run(const std::string& tool, const std::string& arguments, const std::string& environment = "") {
    auto out = dir_ / "out", err = dir_ / "err";
    std::string command = fmt::format("{} {} {} >{} 2>{}", environment, (kSdk / "bin" / tool).string(), arguments,
                                      out.string(), err.string());
    int raw = std::system(command.c_str());
    // std::system gives a wait status, so the exit code has to be unpacked; a shell that did not
    // exit normally counts as -1, which matches no expected status.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
  }
  // Creates missing parent folders, so a name such as inc/good.inc works. The temporary stream
  // closes at the end of its statement, so the text is in the file before a tool reads it.
  fs::path write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }

  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(ToolRun, SdkDirectoryIsLaidOutLikeARealOne) {
  EXPECT_EQ(::access((kSdk / "bin/tile-cc").c_str(), X_OK), 0);
  EXPECT_EQ(::access((kSdk / "bin/tile-objdump").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::is_regular_file(kSdk / "device/static_runtime.S"));

  std::string elf = read_text(kSdk / "bin/ipu/tile_bootloader_cc_ipu21.elf");
  ASSERT_GE(elf.size(), sizeof(Elf32_Ehdr));
  EXPECT_EQ(elf.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(elf[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(elf[EI_DATA], ELFDATA2LSB);
  // In a 32-bit ELF header e_phoff sits at byte 28 and e_phnum at byte 44. The latter has 16 bits,
  // so the mask drops e_shentsize, which shares the word.
  std::uint32_t phoff = le32(elf, 28);
  std::uint32_t phnum = le32(elf, 44) & 0xffff;
  int loads = 0;
  for (std::uint32_t i = 0; i < phnum; ++i) {
    std::size_t at = phoff + i * sizeof(Elf32_Phdr);
    if (le32(elf, at) != PT_LOAD) continue;
    ++loads;
    EXPECT_EQ(le32(elf, at + 8), 0x4C000u);       // p_vaddr
    EXPECT_LE(le32(elf, at + 16), 4096u);          // p_filesz
    EXPECT_GT(le32(elf, at + 20), 0u);             // p_memsz
  }
  EXPECT_EQ(loads, 1);
}

TEST_F(ToolRun, CompileThenExtractBothOutputs) {
  auto gp = dir_ / "kernel.gp";
  // The single quotes keep the shell from expanding $m3, $m4 and $m2, which would change the
  // define before the tool sees it.
  auto r = run("tile-cc", fmt::format("--target ipu21 -I {} -O2 -DWORKER_CALL_SYMBOL=add_f16 "
                                      "-DWORKER_CODELET_SYMBOL=__runCodelet_AddF16 '-DWORKER_ARGUMENTS=$m3,$m4,$m2' "
                                      "-DWORKER_FRAME_BYTES=16 {} -o {}",
                                      kDevice.string(), (kDevice / "worker_call.S").string(), gp.string()));
  ASSERT_EQ(r.status, 0) << r.err;

  auto object = run("tile-objdump", "extract ipu21 " + gp.string());
  ASSERT_EQ(object.status, 0) << object.err;
  ASSERT_GE(object.out.size(), 20u);
  EXPECT_EQ(object.out.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(object.out[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(object.out[EI_DATA], ELFDATA2LSB);
  // The word at byte 16 holds e_type in its low half and e_machine in its high half.
  EXPECT_EQ(le32(object.out, 16) >> 16, 0xf8u);  // e_machine
  EXPECT_EQ(le32(object.out, 16) & 0xffff, ET_REL);

  auto metadata = run("tile-objdump", "metadata ipu21 " + gp.string());
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  auto doc = support::json::parse(metadata.out);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->find("symbols")->as_array().at(0).as_string(), "add_f16");
  // Index 2 because the defines keep command-line order and -O2 is not one of them.
  EXPECT_EQ(doc->find("defines")->as_array().at(2).as_string(), "WORKER_ARGUMENTS=$m3,$m4,$m2");
  EXPECT_EQ(doc->find("source")->as_string(), (kDevice / "worker_call.S").string());
}

TEST_F(ToolRun, FailuresExitWithOneLineOnStandardError) {
  write("inc/good.inc", ".set NAME from_include\n");
  auto bad_directive = write("bad.S", ".frobnicate x\n");
  auto missing_include = write("missing.S", "#include \"nowhere.inc\"\n");
  auto needs_macro = write("needs.S", ".function ${SYMBOL}\n.end\n");
  // The two unsupported-target cases also pass a file that is wrong in itself, so they show that
  // the target is checked first. The relative name x.gp needs no clean-up, as each tile-cc case
  // fails before its output is written.
  struct Case {
    std::string tool;
    std::string arguments;
    std::string message;
  } cases[] = {
      {"tile-cc", "--target ipu9 " + bad_directive.string() + " -o x.gp", "unsupported target"},
      {"tile-cc", "--target ipu21 " + (dir_ / "absent.S").string() + " -o x.gp", "cannot read source"},
      {"tile-cc", "--target ipu21 " + missing_include.string() + " -o x.gp", "cannot find include"},
      {"tile-cc", "--target ipu21 " + bad_directive.string() + " -o x.gp", "unknown directive .frobnicate"},
      {"tile-cc", "--target ipu21 " + needs_macro.string() + " -o x.gp", "macro SYMBOL is required"},
      {"tile-cc", "--target ipu21 -DWORKER_CALL_SYMBOL=f " + (kDevice / "worker_call.S").string() + " -o x.gp",
       "macro WORKER_CODELET_SYMBOL is required"},
      {"tile-objdump", "extract ipu9 " + bad_directive.string(), "unsupported target"},
      {"tile-objdump", "extract ipu21 " + (dir_ / "absent.gp").string(), "cannot read"},
      {"tile-objdump", "metadata ipu21 " + bad_directive.string(), "not a graph program"},
  };
  for (const auto& c : cases) {
    auto r = run(c.tool, c.arguments);
    EXPECT_EQ(r.status, 1) << c.arguments;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.arguments;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(ToolRun, RunsAreLoggedWhenAsked) {
  auto log = dir_ / "runs.log";
  auto source = write("k.S", ".function k\n.end\n");
  auto gp = dir_ / "k.gp";
  std::string env = "KORVEL_STAND_IN_SDK_LOG=" + log.string();
  ASSERT_EQ(run("tile-cc", "--target ipu21 " + source.string() + " -o " + gp.string(), env).status, 0);
  ASSERT_EQ(run("tile-objdump", "extract ipu21 " + gp.string(), env).status, 0);
  // run waits for each tool, so the order of the lines is fixed, and the exact comparison also
  // catches a run logged twice.
  EXPECT_EQ(read_text(log), fmt::format("tile-cc --target ipu21 {} -o {}\ntile-objdump extract ipu21 {}\n",
                                        source.string(), gp.string(), gp.string()));
}

TEST(Expander, IncludesConditionsAndSections) {
  auto dir = fs::temp_directory_path() / fmt::format("stand-in-expand-{}", ::getpid());
  fs::create_directories(dir / "first");
  std::ofstream(dir / "first/names.inc") << ".set TARGET from_first\n";
  std::ofstream(dir / "names.inc") << ".set TARGET from_source_dir\n";
  // With WIDE defined and NARROW not, NAME is set to wide and then to wider, so the later .set
  // wins. Both folders hold a names.inc with different targets, which reveals the search order:
  // the -I folder comes before the source's own.
  std::ofstream(dir / "k.S") << "#include \"names.inc\"\n"
                                "  // comment\n"
                                ".ifdef WIDE\n.set NAME wide\n.ifndef NARROW\n.set NAME wider\n.endif\n"
                                ".else\n.set NAME narrow\n.endif\n"
                                ".section .text\n.function ${NAME}_entry\n.call ${TARGET}\n.word abs\n.end\n"
                                ".function second\n.branch ${NAME}_entry\n.end\n"
                                ".section\n.function third\n.end\n";
  CompileRequest request{"ipu21", {dir / "first"}, {"-O2"}, {"WIDE", "K=3"}, dir / "k.S"};
  auto program = expand(request);
  ASSERT_TRUE(program.has_value()) << program.error();
  ASSERT_EQ(program->functions.size(), 3u);
  EXPECT_EQ(program->functions[0],
            (GraphFunction{"wider_entry", ".text",
                           {{ReferenceKind::Call, "from_first"}, {ReferenceKind::Address, "abs"}}}));
  // A named .section holds for the functions after it until a bare .section returns to one section
  // per function, here .text.third.
  EXPECT_EQ(program->functions[1].section, ".text");
  EXPECT_EQ(program->functions[2].section, ".text.third");
  EXPECT_THAT(program->defines, ElementsAre("WIDE", "K=3"));

  // Without -I the include is found beside the source.
  request.include_directories.clear();
  request.defines = {};
  program = expand(request);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->functions[0].name, "narrow_entry");
  EXPECT_EQ(program->functions[0].references[0].symbol, "from_source_dir");
  fs::remove_all(dir);
}

TEST(Expander, MalformedSourcesFail) {
  auto dir = fs::temp_directory_path() / fmt::format("stand-in-malformed-{}", ::getpid());
  fs::create_directories(dir);
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {".function a\n", "has no .end"},
      {".ifdef X\n", "unterminated .ifdef"},
      {".endif\n", ".endif without .ifdef"},
      {".call a\n", ".call outside a function"},
      {".function a\n.end\n.function a\n.end\n", "defined twice"},
      {"mov r1, r2\n", "unexpected text"},
      {"#define X 1\n", "unknown directive #define"},
      {"#include <x.h>\n", "quoted file name"},
      {"#include \"self.S\"\n", "nested too deeply"},
  };
  for (const auto& c : cases) {
    // Every case is written to the same name, so the last one includes itself and runs into the
    // nesting limit.
    std::ofstream(dir / "self.S") << c.text;
    auto r = expand({"ipu21", {}, {}, {}, dir / "self.S"});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error(), HasSubstr(c.message)) << c.text;
  }
  fs::remove_all(dir);
}

TEST(Routine, EncodesAndDecodesWithPatchedWords) {
  RoutineBody body{"gemm_f16_init_small_rows_k64_c32_r16_r32",
                   {"GEMM_SMALL_ROWS=16", "GEMM_SINGLE_ROWS"},
                   {{ReferenceKind::Call, "gemm_f16_dispatch"}, {ReferenceKind::Address, "x"}}};
  auto encoded = encode_routine(body);
  EXPECT_EQ(encoded.bytes.size() % 4, 0u);
  ASSERT_EQ(encoded.reference_offsets.size(), 2u);
  // The linker patches the call word with a target of 0x5c040.
  auto& b = encoded.bytes;
  // 0x5c040 / 4 is 0x17010, so the patched word is 0x18A17010.
  std::uint32_t call = 0x18A00000 | (0x5c040 >> 2);
  for (int i = 0; i < 4; ++i) b[encoded.reference_offsets[0] + i] = static_cast<std::uint8_t>(call >> (8 * i));
  b.push_back(0xAA);  // whatever follows the body in memory
  auto decoded = decode_routine(b);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->body, body);
  EXPECT_EQ(decoded->size, b.size() - 1);
  EXPECT_EQ(reference_target(ReferenceKind::Call, decoded->reference_words[0]), 0x5c040u);
  // Truncated or unmarked memory is no routine.
  EXPECT_FALSE(decode_routine(std::span(b).first(b.size() - 8)).has_value());
  // Flips one bit in the marker's lowest byte, which is stored first.
  b[0] ^= 1;
  EXPECT_FALSE(decode_routine(b).has_value());
}

TEST(Extract, OneSectionPerNameAndRelaPerReference) {
  // f calls g, which the program defines, and outside, which it does not; only the latter may be
  // listed as undefined. g has no references and so gets no RELA section.
  GraphProgram program{"ipu21", "k.S", {}, {"A=1"},
                       {{"f", ".text.f", {{ReferenceKind::Call, "g"}, {ReferenceKind::Call, "outside"}}},
                        {"g", ".text.g", {}}}};
  auto bytes = extract_object(program);
  std::string text(bytes.begin(), bytes.end());
  // Section names: the two text sections and one RELA section for f.
  EXPECT_NE(text.find(".text.f"), std::string::npos);
  EXPECT_NE(text.find(".rela.text.f"), std::string::npos);
  EXPECT_EQ(text.find(".rela.text.g"), std::string::npos);
  auto metadata = support::json::parse(extract_metadata(program));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->find("undefined")->as_array().size(), 1u);
  EXPECT_EQ(metadata->find("undefined")->as_array()[0].as_string(), "outside");
}

}  // namespace
}  // namespace stand_ins::sdk
