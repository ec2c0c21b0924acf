/*
 * Translates between the in-memory package and its Cap'n Proto message, and builds the message of
 * a profile report. Writing lays out the whole message first, then lets DeferredFills copy the
 * bulk bytes in, and seal hashes the framed result into a digest field of its own. Reading goes
 * the other way: read_words and framed_message yield one exact frame, read_application checks
 * header and digest, then copies the records out and validates them. While records are read, a
 * ReadBudget limits how much may be copied, and nested Within objects on the stack record the
 * place that errors report.
 */
#include "ipu-package/codec.h"

#include <capnp/serialize.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "support/parallel.h"
#include "support/sha256.h"

namespace ipu_package::codec {

// Binds the value of an expected or returns its error from the enclosing function.
#define IPU_PACKAGE_TRY(var, expr)                                  \
  auto var##_result = (expr);                                       \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

// ---- where the reader is ----

namespace {
// Head of this thread's chain of live Within objects, linked from inner to outer through outer_.
// It lets place() name the current position without a path being passed through the readers.
thread_local Within* innermost_within = nullptr;

// Fields joined by dots, elements in brackets: "tiles[3].segments[1]".
void append_piece(std::string& path, std::string_view piece) {
  // An element piece attaches straight to its list's name; only field names get a dot, and the
  // first piece gets none.
  if (!path.empty() && !piece.starts_with('[')) path += '.';
  path += piece;
}
}  // namespace

// Each object pushes itself here and the destructor pops it, so they must end in the reverse order
// of their creation. Keep them as local variables: the scope of the variable is the scope of the
// place.
Within::Within(std::string_view field) : field_(field), outer_(innermost_within) { innermost_within = this; }
Within::Within(std::size_t element) : element_(element), outer_(innermost_within) { innermost_within = this; }
Within::~Within() noexcept(false) { innermost_within = outer_; }

// An empty field_ is what marks an element level, so a field must not be given an empty name.
std::string Within::piece() const { return field_.empty() ? fmt::format("[{}]", element_) : std::string(field_); }

// Walks the chain from the inside out and joins it in reverse. This serves the errors the codec
// returns itself; those the library raises collect their path through wrap instead.
std::string Within::place() {
  std::vector<const Within*> chain;
  for (const Within* w = innermost_within; w != nullptr; w = w->outer_) chain.push_back(w);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) append_piece(path, (*it)->piece());
  return path;
}

// The library calls these before the stack unwinds, innermost first: each
// level adds its piece, so the exception arrives with the whole place.
void Within::wrap(kj::Exception& exception) const {
  const std::string p = piece();
  // The piece is copied to the heap because the exception outlives this local string.
  exception.wrapContext(__FILE__, __LINE__, kj::heapString(p.data(), p.size()));
}

// Handing the exception on to `next` is what lets the enclosing levels add their pieces in turn;
// without it the path would end at the innermost one.
void Within::onRecoverableException(kj::Exception&& exception) {
  wrap(exception);
  next.onRecoverableException(kj::mv(exception));
}

void Within::onFatalException(kj::Exception&& exception) {
  wrap(exception);
  next.onFatalException(kj::mv(exception));
}

// Outside any Within the text stands alone, without an empty "at" in front.
std::string at_place(std::string_view what) {
  const std::string place = Within::place();
  if (place.empty()) return std::string(what);
  return fmt::format("at {}: {}", place, what);
}

// Rebuilds the path from the contexts that wrap added, then puts it before the library's own
// description. An exception raised outside any Within has no context and gives the description
// alone.
std::string describe(const kj::Exception& e) {
  // The outermost piece is the newest context: the chain reads outside in.
  std::string path;
  const kj::Exception::Context* context = nullptr;
  KJ_IF_MAYBE(head, e.getContext()) { context = head; }
  while (context != nullptr) {
    append_piece(path, std::string_view(context->description.begin(), context->description.size()));
    const kj::Exception::Context* next = nullptr;
    KJ_IF_MAYBE(n, context->next) { next = n->get(); }
    context = next;
  }
  // The description may quote raw bytes of the message, zero bytes
  // included: it is escaped whole instead of cut at the first zero.
  const kj::StringPtr description = e.getDescription();
  std::string text = support::excerpt(std::string_view(description.begin(), description.size()));
  if (path.empty()) return text;
  return fmt::format("at {}: {}", support::excerpt(path), text);
}

// The library's default traversal limit would refuse large packages, so it is lifted here.
// ReadBudget bounds the copying instead, and the nesting limit still bounds how deep pointers may
// lead.
capnp::ReaderOptions reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
  options.nestingLimit = 64;
  return options;
}

// Reads a little-endian value byte by byte, so neither the alignment of `p` nor the byte order of
// the host matters: 01 02 00 00 is 513.
static std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

static std::unexpected<PackageError> truncated(std::uint64_t declared, std::size_t present) {
  return std::unexpected(
      PackageError::capnp(fmt::format("package is truncated: {} bytes declared, {} present", declared, present)));
}

// Works out the length of the frame from its segment table and demands that the input is exactly
// that long. Its result is a multiple of 8, which framed_message needs to cut whole words. The
// checks go from the count to the table to the segments, since each part may be read only once the
// one before is known to be there.
std::expected<std::size_t, PackageError> framed_size(std::span<const std::uint8_t> bytes) {
  const std::size_t present = bytes.size();
  if (present == 0) return std::unexpected(PackageError::capnp("package is empty"));
  // The smallest possible table, one count and one size, takes 8 bytes.
  if (present < 4) return truncated(8, present);
  // The table stores the count less one. Adding in 64 bits keeps 0xFFFFFFFF from wrapping round to
  // a count of 0.
  const std::uint64_t count = std::uint64_t{load_u32(bytes.data())} + 1;
  if (count > kMaxSegments) {
    return std::unexpected(
        PackageError::capnp(fmt::format("package declares {} segments, more than {}", count, kMaxSegments)));
  }
  // The count and one size per segment, padded to whole words.
  const std::uint64_t table = (4 * (count + 1) + 7) / 8 * 8;
  // Must come before the loop below, which reads every size in the table.
  if (table > present) return truncated(table, present);
  std::uint64_t declared = table;
  for (std::uint64_t i = 0; i < count; ++i) declared += 8 * std::uint64_t{load_u32(bytes.data() + 4 * (i + 1))};
  if (declared > present) return truncated(declared, present);
  // Bytes after the message are an error, not ignored: a file holds one message and nothing else.
  if (declared < present) {
    return std::unexpected(
        PackageError::capnp(fmt::format("package has {} bytes after its message", present - declared)));
  }
  return static_cast<std::size_t>(declared);
}

// Reads from the file's current offset to its end into word-aligned memory, as the message reader
// needs. `size` keeps the exact byte count, so a file that stops in the middle of a word is still
// reported with its true length.
std::expected<FileWords, PackageError> read_words(int fd) {
  return guarded([&]() -> std::expected<FileWords, PackageError> {
    // Takes the error from errno, so it must be called before anything else can change it.
    auto os_error = [] { return std::unexpected(PackageError::io(support::OsError::last("read"))); };
    struct stat status {};
    if (::fstat(fd, &status) != 0) return os_error();
    // A regular file is read in one buffer of its size; anything else grows one.
    std::size_t capacity = 1 << 16;
    if (S_ISREG(status.st_mode)) {
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      // One byte more than the rest of the file, so that the read that finds the end still has
      // room. With 16 bytes left the capacity is 17, rounded up to 24: after the data 8 bytes are
      // free, and the next read returns 0 without growing the buffer. Should lseek fail, the
      // buffer starts at one word and grows.
      capacity = static_cast<std::size_t>(status.st_size > at && at >= 0 ? status.st_size - at : 0) + 1;
    }
    FileWords file;
    file.words = kj::heapArray<capnp::word>((capacity + 7) / 8);
    for (;;) {
      const std::size_t room = file.words.size() * sizeof(capnp::word) - file.size;
      // A read into zero bytes returns 0 and would look like the end of the file, so the buffer
      // has to grow first.
      if (room == 0) {
        auto larger = kj::heapArray<capnp::word>(file.words.size() * 2);
        std::memcpy(larger.begin(), file.words.begin(), file.size);
        file.words = std::move(larger);
        continue;
      }
      const ssize_t n = ::read(fd, reinterpret_cast<char*>(file.words.begin()) + file.size, room);
      // An interrupted read took nothing and is simply repeated.
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error();
      }
      if (n == 0) break;
      file.size += static_cast<std::size_t>(n);
    }
    const std::size_t whole = file.words.size() * sizeof(capnp::word);
    // The bytes past the data were not written by any read; clearing them gives the last, partly
    // filled word a definite value.
    std::memset(reinterpret_cast<char*>(file.words.begin()) + file.size, 0, whole - file.size);
    return file;
  });
}

// The result points into `file`, which must outlive it and any reader built on it.
std::expected<kj::ArrayPtr<const capnp::word>, PackageError> framed_message(const FileWords& file) {
  auto size = framed_size(file.bytes());
  if (!size) return std::unexpected(std::move(size.error()));
  return file.words.asPtr().slice(0, *size / sizeof(capnp::word));
}

// Finds the first malformed sequence. The error holds the offset where that sequence starts and
// how many of its bytes are bad, or no length when the input ends inside it. E2 28 gives offset 0
// and length 1, E2 82 41 gives length 2, and E2 82 at the end of the input gives none.
std::expected<void, Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xbf;
    // C0 and C1 are left out because they could only begin an overlong form of an ASCII character.
    if (b >= 0xc2 && b <= 0xdf) {
      width = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      width = 3;
      // With E0 in front, a second byte below A0 would be an overlong form of something that fits
      // in two bytes.
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;  // no surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      width = 4;
      // F0 needs at least 90 next, or three bytes would have been enough; F4 allows at most 8F,
      // which ends the range at U+10FFFF.
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return std::unexpected(Utf8Error{i, 1});
    }
    // Continuation bytes: the first has the lead byte's narrower range.
    for (std::size_t k = 1; k < width; ++k) {
      // Tested before the byte is read, and kept apart from a wrong byte: here more input could
      // still complete the character.
      if (i + k >= n) return std::unexpected(Utf8Error{i, std::nullopt});
      std::uint8_t c = bytes[i + k];
      std::uint8_t low = k == 1 ? lo : 0x80;
      std::uint8_t high = k == 1 ? hi : 0xbf;
      if (c < low || c > high) return std::unexpected(Utf8Error{i, k});
    }
    i += width;
  }
  return {};
}

// Sizes the budget by the message itself: 1000 words hold 8000 bytes and allow 16000 + 4096 to be
// copied out. Pointers in a message may share a target, so without such a limit a small file could
// expand into far more memory than its size suggests.
ReadBudget ReadBudget::for_message(capnp::MessageReader& message) {
  std::uint64_t words = 0;
  for (unsigned id = 0;; ++id) {
    auto segment = message.getSegment(id);
    if (segment == nullptr) break;
    words += segment.size();
  }
  // Twice the message, and some room for tiny messages' defaults.
  return ReadBudget(16 * words + 4096);
}

std::expected<void, PackageError> ReadBudget::charge(std::uint64_t bytes) {
  // Compared before subtracting, so left_ cannot wrap below zero, and a refused charge leaves it
  // as it was.
  if (bytes > left_) return std::unexpected(PackageError::capnp(at_place("message refers to more data than it holds")));
  left_ -= bytes;
  return {};
}

// Charges `bytes` to the budget, when there is one.
static std::expected<void, PackageError> charge(ReadBudget* budget, std::uint64_t bytes) {
  // Without a budget nothing is limited; the target text in the header is read this way, before
  // the budget exists.
  if (budget == nullptr) return {};
  return budget->charge(bytes);
}

// A list of `n` records: each is charged as one word at least.
#define IPU_PACKAGE_CHARGE(n)                                                         \
  if (auto charged = charge(budget, 8 * std::uint64_t{(n)}); !charged) {              \
    return std::unexpected(std::move(charged.error()));                                \
  }

// Copies a text out after charging for its bytes and checking that they are UTF-8. The charge
// comes first, so a refused text costs neither the scan nor the copy.
std::expected<std::string, PackageError> read_text(capnp::Text::Reader text, ReadBudget* budget) {
  if (auto charged = charge(budget, text.size()); !charged) return std::unexpected(std::move(charged.error()));
  auto bytes = text.asBytes();
  std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.begin()), bytes.size());
  if (auto ok = check_utf8(view); !ok) {
    Utf8Error error = ok.error();
    // check_utf8 sees bare bytes, so the place is added here, while the reader's Within objects
    // are still alive.
    error.place = Within::place();
    return std::unexpected(PackageError::utf8(std::move(error)));
  }
  // The size is passed along because the text may hold zero bytes, at which a plain C string would
  // end.
  return std::string(text.cStr(), text.size());
}

template <class T>
static std::expected<std::vector<T>, PackageError> read_u32_list(capnp::List<std::uint32_t>::Reader in,
                                                                ReadBudget* budget) {
  // Charged at the real width of an element, before the reserve that relies on the count.
  if (auto charged = charge(budget, 4 * std::uint64_t{in.size()}); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  std::vector<T> out;
  out.reserve(in.size());
  for (std::uint32_t v : in) out.push_back(v);
  return out;
}

// `out` must have been initialised with the size of `values`; its length is not checked here.
static void write_u32_list(capnp::List<std::uint32_t>::Builder out, std::span<const std::uint32_t> values) {
  for (std::size_t i = 0; i < values.size(); ++i) out.set(static_cast<unsigned>(i), values[i]);
}

// The whole string: the library's own conversion stops at the first zero
// byte, which would write back less than a read accepted.
static capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }

// Runs `read` inside `Within(field)`.
template <class F>
static auto within(std::string_view field, F&& read) -> decltype(read()) {
  // Lives until `read` has returned, so an error created in there still sees this field as part of
  // its place.
  Within place(field);
  return read();
}

// ---- profile steps ----

void write_activities(capnp::List<schema::ExchangeActivity>::Builder out,
                      std::span<const profile::ProfileExchangeActivity> activities) {
  for (unsigned i = 0; i < out.size(); ++i) {
    const auto& a = activities[i];
    out[i].setKind(static_cast<schema::ExchangeActivityKind>(a.kind));
    out[i].setDestinations(a.destinations);
    out[i].setStartCycle(a.start_cycle);
    out[i].setEndCycle(a.end_cycle);
    out[i].setPaired(a.paired);
  }
}

// Notes a copy for run() to make. Only pointers are kept, so both the message and the source bytes
// must stay alive and in place until then. The target stays put while the message grows, because a
// builder adds segments instead of moving the words it has handed out.
void DeferredFills::copy(kj::ArrayPtr<kj::byte> to, std::span<const std::uint8_t> from) {
  KORVEL_INVARIANT(to.size() == from.size(), "a deferred copy of {} bytes into {}", from.size(), to.size());
  copies_.push_back(Copy{to.begin(), from});
  bytes_ += from.size();
}

// Keeps the address of `from`, so the step must not move or die before run(). The bytes added here
// are an estimate that merely decides between a serial and a parallel run; they need not match the
// encoded size.
void DeferredFills::step(schema::ProfileStep::Builder out, const profile::ProfileStep& from) {
  steps_.push_back(Step{out, &from});
  bytes_ += from.operation.size() + from.label.size() + from.exchange.size() * sizeof(profile::ProfileExchangeActivity);
  for (const profile::ProfileMetadata& entry : from.metadata) bytes_ += entry.key.size() + entry.value.size();
}

namespace {

// Into a blob allocated to the text's size.
void fill_text(capnp::Text::Builder to, const std::string& from) {
  KORVEL_INVARIANT(to.size() == from.size(), "a deferred text of {} bytes into {}", from.size(), to.size());
  if (!from.empty()) std::memcpy(to.begin(), from.data(), from.size());
}

// Fills in the texts and activities of a step that write_profile_step has laid out. It uses the
// get calls to find the existing blobs and lists; an init call would allocate in the message,
// which must not happen while other fills run side by side.
void fill_step(schema::ProfileStep::Builder out, const profile::ProfileStep& from) {
  fill_text(out.getOperation(), from.operation);
  fill_text(out.getLabel(), from.label);
  auto metadata = out.getMetadata();
  for (unsigned i = 0; i < metadata.size(); ++i) {
    fill_text(metadata[i].getKey(), from.metadata[i].key);
    fill_text(metadata[i].getValue(), from.metadata[i].value);
  }
  write_activities(out.getExchange(), from.exchange);
}

}  // namespace

// Carries out the noted work and empties the object for reuse. It has to come after the last
// allocation for the noted parts and before the message is hashed or written, since until then
// their bytes are still zero.
void DeferredFills::run() {
  const auto fill = [&](std::size_t i) {
    // One index range covers both lists: with 3 copies and 2 steps, 0 to 2 are copies and 3 is
    // steps_[0].
    if (i < copies_.size()) {
      // An empty source may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!copies_[i].from.empty()) std::memcpy(copies_[i].to, copies_[i].from.data(), copies_[i].from.size());
    } else {
      const Step& s = steps_[i - copies_.size()];
      fill_step(s.out, *s.from);
    }
  };
  // None of them allocates in the message: each writes only its own words,
  // whose pages it is the first to touch. A small package's fills are done
  // before the pool would start them.
  constexpr std::uint64_t kSideBySideBytes = std::uint64_t{1} << 20;
  const std::size_t fills = copies_.size() + steps_.size();
  if (bytes_ < kSideBySideBytes) {
    for (std::size_t i = 0; i < fills; ++i) fill(i);
  } else {
    support::parallel::for_each(fills, fill);
  }
  copies_.clear();
  steps_.clear();
  bytes_ = 0;
}

// Writes a step whole, or with `deferred` only its numbers and the space for the rest. Both
// branches allocate operation, label, metadata pairs and activities in the same order, so the
// message comes out alike either way; a change to one branch needs the same change in the other.
void write_profile_step(const profile::ProfileStep& step, schema::ProfileStep::Builder out,
                        DeferredFills* deferred) {
  out.setIndex(step.index);
  out.setWork(step.work);
  out.setRepeat(step.repeat);
  out.setKind(static_cast<schema::ProfileStepKind>(step.kind));
  out.setExchangeCycles(step.exchange_cycles);
  if (deferred == nullptr) {
    out.setOperation(text(step.operation));
    out.setLabel(text(step.label));
    auto metadata = out.initMetadata(static_cast<unsigned>(step.metadata.size()));
    for (unsigned i = 0; i < metadata.size(); ++i) {
      metadata[i].setKey(text(step.metadata[i].key));
      metadata[i].setValue(text(step.metadata[i].value));
    }
    write_activities(out.initExchange(static_cast<unsigned>(step.exchange.size())), step.exchange);
    return;
  }
  // The same words as setting them: each text a blob of its size (and its
  // terminating zero), allocated in the same order, its bytes copied later.
  out.initOperation(static_cast<unsigned>(step.operation.size()));
  out.initLabel(static_cast<unsigned>(step.label.size()));
  auto metadata = out.initMetadata(static_cast<unsigned>(step.metadata.size()));
  for (unsigned i = 0; i < metadata.size(); ++i) {
    metadata[i].initKey(static_cast<unsigned>(step.metadata[i].key.size()));
    metadata[i].initValue(static_cast<unsigned>(step.metadata[i].value.size()));
  }
  out.initExchange(static_cast<unsigned>(step.exchange.size()));
  // Comes last because fill_step expects the blobs and lists above to exist.
  deferred->step(out, step);
}

// Copies one step out of the message. An error in a text or a kind is reported with its place,
// such as "metadata[2]", beneath whatever place the caller has opened.
std::expected<profile::ProfileStep, PackageError> read_profile_step(schema::ProfileStep::Reader in,
                                                                   ReadBudget* budget) {
  return guarded([&]() -> std::expected<profile::ProfileStep, PackageError> {
    profile::ProfileStep step;
    step.index = in.getIndex();
    step.work = in.getWork();
    step.repeat = in.getRepeat();
    auto kind = static_cast<std::uint16_t>(in.getKind());
    // Cap'n Proto passes on enum numbers it does not know, so the range 0 to 3 is checked before
    // the cast makes one a ProfileStepKind.
    if (kind > 3) return std::unexpected(PackageError::schema_enum(kind, Within::place()));
    step.kind = static_cast<profile::ProfileStepKind>(kind);
    step.exchange_cycles = in.getExchangeCycles();
    IPU_PACKAGE_TRY(operation, within("operation", [&] { return read_text(in.getOperation(), budget); }));
    IPU_PACKAGE_TRY(label, within("label", [&] { return read_text(in.getLabel(), budget); }));
    step.operation = std::move(operation);
    step.label = std::move(label);
    {
      // The block ends this place before "exchange" begins; otherwise errors there would read
      // "metadata.exchange".
      Within field("metadata");
      auto metadata = in.getMetadata();
      // Charged before the reserve: a list of structs without content can declare a huge count
      // while taking almost no room in the message, so the count must not size a vector unchecked.
      IPU_PACKAGE_CHARGE(metadata.size());
      step.metadata.reserve(metadata.size());
      for (unsigned i = 0; i < metadata.size(); ++i) {
        Within element(i);
        auto entry = metadata[i];
        IPU_PACKAGE_TRY(key, read_text(entry.getKey(), budget));
        IPU_PACKAGE_TRY(value, read_text(entry.getValue(), budget));
        step.metadata.push_back({std::move(key), std::move(value)});
      }
    }
    Within field("exchange");
    auto exchange = in.getExchange();
    IPU_PACKAGE_CHARGE(exchange.size());
    step.exchange.reserve(exchange.size());
    for (unsigned i = 0; i < exchange.size(); ++i) {
      Within element(i);
      auto a = exchange[i];
      auto activity_kind = static_cast<std::uint16_t>(a.getKind());
      // The same check for activities, whose kinds go from 0 to 2.
      if (activity_kind > 2) return std::unexpected(PackageError::schema_enum(activity_kind, Within::place()));
      step.exchange.push_back({a.getStartCycle(), a.getEndCycle(), a.getDestinations(),
                               static_cast<profile::ExchangeActivityKind>(activity_kind), a.getPaired()});
    }
    return step;
  });
}

// `out` must be as long as `plans`. With `deferred`, the plans are read again in run() and must
// not change before it.
void write_profile_tiles(capnp::List<schema::TileProfilePlan>::Builder out, std::span<const TileProfilePlan> plans,
                         DeferredFills* deferred) {
  for (unsigned i = 0; i < out.size(); ++i) {
    auto plan = out[i];
    plan.setTile(plans[i].tile);
    auto steps = plan.initSteps(static_cast<unsigned>(plans[i].steps.size()));
    for (unsigned k = 0; k < steps.size(); ++k) write_profile_step(plans[i].steps[k], steps[k], deferred);
  }
}

std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader in, ReadBudget* budget) {
  return guarded([&]() -> std::expected<std::vector<TileProfilePlan>, PackageError> {
    IPU_PACKAGE_CHARGE(in.size());
    std::vector<TileProfilePlan> plans;
    plans.reserve(in.size());
    for (unsigned i = 0; i < in.size(); ++i) {
      Within element(i);
      auto plan = in[i];
      TileProfilePlan out{plan.getTile(), {}};
      // Declared in the loop body, so it is closed again before the next element opens: the path
      // reads "[0].steps[4]", not a growing chain.
      Within field("steps");
      auto steps = plan.getSteps();
      IPU_PACKAGE_CHARGE(steps.size());
      out.steps.reserve(steps.size());
      for (unsigned k = 0; k < steps.size(); ++k) {
        Within step(k);
        // Every step draws on the same budget, so many steps that point at one long text are
        // charged for it each time.
        IPU_PACKAGE_TRY(read, read_profile_step(steps[k], budget));
        out.steps.push_back(std::move(read));
      }
      plans.push_back(std::move(out));
    }
    return plans;
  });
}

// ---- tiles ----

void write_tiles(capnp::List<schema::TileImage>::Builder out, std::span<const TileImage> tiles,
                 DeferredFills* deferred) {
  for (unsigned i = 0; i < out.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto image = out[i];
    image.setPhysicalTile(tile.physical_tile);
    image.setEntryAddress(tile.entry_address);
    image.setReserved(tile.reserved);
    image.setCompletionAddress(tile.completion_address);
    auto segments = image.initSegments(static_cast<unsigned>(tile.segments.size()));
    for (unsigned k = 0; k < segments.size(); ++k) {
      const Segment& segment = tile.segments[k];
      segments[k].setAddress(segment.address);
      segments[k].setMemorySize(segment.memory_size);
      // The same words as setting the data: a blob of its size, then its bytes.
      if (deferred != nullptr) {
        deferred->copy(segments[k].initData(static_cast<unsigned>(segment.data.size())),
                       std::span<const std::uint8_t>(segment.data.data(), segment.data.size()));
      } else {
        segments[k].setData(
            kj::arrayPtr(reinterpret_cast<const kj::byte*>(segment.data.data()), segment.data.size()));
      }
      segments[k].setFlags(segment.flags);
    }
  }
}

// Copies the tile images out, charging for each list before it is reserved and for segment data by
// its bytes. Whether addresses and sizes make sense is not looked at here; read_application
// validates the finished package.
std::expected<std::vector<TileImage>, PackageError> read_tiles(capnp::List<schema::TileImage>::Reader in,
                                                               ReadBudget* budget) {
  return guarded([&]() -> std::expected<std::vector<TileImage>, PackageError> {
    IPU_PACKAGE_CHARGE(in.size());
    std::vector<TileImage> tiles;
    tiles.reserve(in.size());
    for (unsigned i = 0; i < in.size(); ++i) {
      Within element(i);
      auto image = in[i];
      TileImage tile{image.getPhysicalTile(), image.getEntryAddress(), image.getReserved(),
                     image.getCompletionAddress(), {}};
      Within field("segments");
      auto segments = image.getSegments();
      IPU_PACKAGE_CHARGE(segments.size());
      tile.segments.reserve(segments.size());
      for (unsigned k = 0; k < segments.size(); ++k) {
        Within at(k);
        auto segment = segments[k];
        auto data = segment.getData();
        // Two segments may point at the same data in the message, yet each gets a copy of its own,
        // so each is charged in full.
        if (auto charged = charge(budget, data.size()); !charged) return std::unexpected(std::move(charged.error()));
        tile.segments.push_back(
            {segment.getAddress(), segment.getMemorySize(), segment.getFlags(), {data.begin(), data.end()}});
      }
      tiles.push_back(std::move(tile));
    }
    return tiles;
  });
}

// ---- bindings ----

void write_bindings(capnp::List<schema::Binding>::Builder out, std::span<const Binding> bindings) {
  for (unsigned i = 0; i < out.size(); ++i) {
    const Binding& binding = bindings[i];
    auto b = out[i];
    b.setName(text(binding.name));
    b.setElementType(text(binding.element_type));
    write_u32_list(b.initShape(static_cast<unsigned>(binding.shape.size())), binding.shape);
    auto slices = b.initSlices(static_cast<unsigned>(binding.slices.size()));
    for (unsigned k = 0; k < slices.size(); ++k) {
      const RegionSlice& slice = binding.slices[k];
      slices[k].setPhysicalTile(slice.physical_tile);
      slices[k].setAddress(slice.address);
      slices[k].setOffset(slice.offset);
      slices[k].setSize(slice.size);
    }
  }
}

// Used for inputs, outputs and weights alike; the caller's Within tells them apart, giving places
// such as "weights[2].shape".
std::expected<std::vector<Binding>, PackageError> read_bindings(capnp::List<schema::Binding>::Reader in,
                                                                ReadBudget* budget) {
  return guarded([&]() -> std::expected<std::vector<Binding>, PackageError> {
    IPU_PACKAGE_CHARGE(in.size());
    std::vector<Binding> bindings;
    bindings.reserve(in.size());
    for (unsigned i = 0; i < in.size(); ++i) {
      Within element(i);
      auto b = in[i];
      IPU_PACKAGE_TRY(name, within("name", [&] { return read_text(b.getName(), budget); }));
      IPU_PACKAGE_TRY(element_type, within("element_type", [&] { return read_text(b.getElementType(), budget); }));
      IPU_PACKAGE_TRY(shape, within("shape", [&] { return read_u32_list<std::uint32_t>(b.getShape(), budget); }));
      Binding binding{std::move(name), std::move(element_type), std::move(shape), {}};
      Within field("slices");
      auto slices = b.getSlices();
      IPU_PACKAGE_CHARGE(slices.size());
      binding.slices.reserve(slices.size());
      // A slice holds only numbers, and reading them follows no further pointer, so no place is
      // kept for the single element.
      for (auto s : slices) {
        binding.slices.push_back({s.getPhysicalTile(), s.getAddress(), s.getOffset(), s.getSize()});
      }
      bindings.push_back(std::move(binding));
    }
    return bindings;
  });
}

// ---- host exchange ----

static void write_host_slices(capnp::List<schema::HostSlice>::Builder out, std::span<const HostSlice> slices) {
  for (unsigned i = 0; i < out.size(); ++i) {
    out[i].setPage(slices[i].page);
    out[i].setPageOffset(slices[i].page_offset);
    out[i].setDataOffset(slices[i].data_offset);
    out[i].setSize(slices[i].size);
  }
}

// Has no place of its own: read_host_exchange calls it under "inputs" or "outputs", and a refused
// charge reports that.
static std::expected<std::vector<HostSlice>, PackageError> read_host_slices(capnp::List<schema::HostSlice>::Reader in,
                                                                            ReadBudget* budget) {
  IPU_PACKAGE_CHARGE(in.size());
  std::vector<HostSlice> slices;
  slices.reserve(in.size());
  for (auto s : in) slices.push_back({s.getPage(), s.getPageOffset(), s.getDataOffset(), s.getSize()});
  return slices;
}

// Writes the numbers first, then the pages and the calls with their lists. `out` is a freshly
// initialised struct whose lists are allocated here, in the order of the init calls.
void write_host_exchange(const HostExchange& exchange, schema::HostExchange::Builder out) {
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  auto pages = out.initPages(static_cast<unsigned>(exchange.pages.size()));
  for (unsigned i = 0; i < pages.size(); ++i) {
    pages[i].setId(exchange.pages[i].id);
    pages[i].setSize(exchange.pages[i].size);
  }
  write_u32_list(out.initAttachedPages(static_cast<unsigned>(exchange.attached_pages.size())),
                 exchange.attached_pages);
  auto calls = out.initCalls(static_cast<unsigned>(exchange.calls.size()));
  for (unsigned i = 0; i < calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    auto c = calls[i];
    c.setName(text(call.name));
    c.setCommand(call.command);
    c.setPhases(call.phases);
    c.setInvocations(call.invocations);  // stored XOR its default 1 by the library
    write_u32_list(c.initInputBatchEnds(static_cast<unsigned>(call.input_batch_ends.size())), call.input_batch_ends);
    write_u32_list(c.initOutputBatchEnds(static_cast<unsigned>(call.output_batch_ends.size())),
                   call.output_batch_ends);
    write_host_slices(c.initInputs(static_cast<unsigned>(call.inputs.size())), call.inputs);
    write_host_slices(c.initOutputs(static_cast<unsigned>(call.outputs.size())), call.outputs);
  }
}

// Mirrors write_host_exchange. The numbers are taken over as they are, so whether a slice or the
// command page names an existing page is not decided here.
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader in, ReadBudget* budget) {
  return guarded([&]() -> std::expected<HostExchange, PackageError> {
    HostExchange exchange;
    exchange.startup_mark = in.getStartupMark();
    exchange.command_page = in.getCommandPage();
    exchange.command_offset = in.getCommandOffset();
    {
      // Ends with its block, so that "attached_pages" and "calls" are reported beside "pages" and
      // not inside it.
      Within field("pages");
      auto pages = in.getPages();
      IPU_PACKAGE_CHARGE(pages.size());
      exchange.pages.reserve(pages.size());
      for (auto p : pages) exchange.pages.push_back({p.getId(), p.getSize()});
    }
    IPU_PACKAGE_TRY(attached, within("attached_pages", [&] {
                      return read_u32_list<std::uint32_t>(in.getAttachedPages(), budget);
                    }));
    exchange.attached_pages = std::move(attached);
    // Stays open to the end of the function, as nothing but calls is read after it.
    Within field("calls");
    auto calls = in.getCalls();
    IPU_PACKAGE_CHARGE(calls.size());
    exchange.calls.reserve(calls.size());
    for (unsigned i = 0; i < calls.size(); ++i) {
      Within element(i);
      auto c = calls[i];
      IPU_PACKAGE_TRY(name, within("name", [&] { return read_text(c.getName(), budget); }));
      HostCall call;
      call.name = std::move(name);
      call.command = c.getCommand();
      call.phases = c.getPhases();
      call.invocations = c.getInvocations();
      IPU_PACKAGE_TRY(inputs, within("inputs", [&] { return read_host_slices(c.getInputs(), budget); }));
      IPU_PACKAGE_TRY(outputs, within("outputs", [&] { return read_host_slices(c.getOutputs(), budget); }));
      IPU_PACKAGE_TRY(input_ends, within("input_batch_ends", [&] {
                        return read_u32_list<std::uint32_t>(c.getInputBatchEnds(), budget);
                      }));
      IPU_PACKAGE_TRY(output_ends, within("output_batch_ends", [&] {
                        return read_u32_list<std::uint32_t>(c.getOutputBatchEnds(), budget);
                      }));
      call.inputs = std::move(inputs);
      call.outputs = std::move(outputs);
      call.input_batch_ends = std::move(input_ends);
      call.output_batch_ends = std::move(output_ends);
      exchange.calls.push_back(std::move(call));
    }
    return exchange;
  });
}

// ---- the application ----

void build_application(const Application& app, capnp::MessageBuilder& message) {
  auto root = message.initRoot<schema::Application>();
  root.setFormatVersion(kFormatVersion);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(kTarget);
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);
  // Tile images and profile activities are most of a whole-chip package;
  // their bytes go in side by side once the message is laid out.
  DeferredFills deferred;
  write_tiles(root.initTiles(static_cast<unsigned>(app.tiles.size())), app.tiles, &deferred);
  write_bindings(root.initInputs(static_cast<unsigned>(app.inputs.size())), app.inputs);
  write_bindings(root.initOutputs(static_cast<unsigned>(app.outputs.size())), app.outputs);
  write_bindings(root.initWeights(static_cast<unsigned>(app.weights.size())), app.weights);
  write_host_exchange(app.host_exchange, root.initHostExchange());
  auto entries = root.initEntryPoints(static_cast<unsigned>(app.entry_points.size()));
  for (unsigned i = 0; i < entries.size(); ++i) {
    entries[i].setName(text(app.entry_points[i].name));
    entries[i].setValue0(app.entry_points[i].value0);
    entries[i].setValue1(app.entry_points[i].value1);
  }
  auto writes = root.initDeviceConfigWrites(static_cast<unsigned>(app.device_config_writes.size()));
  for (unsigned i = 0; i < writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }
  write_profile_tiles(root.initProfileTiles(static_cast<unsigned>(app.profile_tiles.size())), app.profile_tiles,
                      &deferred);
  auto symbols = root.initDebugSymbols(static_cast<unsigned>(app.debug_symbols.size()));
  for (unsigned i = 0; i < symbols.size(); ++i) {
    symbols[i].setName(text(app.debug_symbols[i].name));
    symbols[i].setAddress(app.debug_symbols[i].address);
  }
  auto regions = root.initDebugRegions(static_cast<unsigned>(app.debug_regions.size()));
  for (unsigned i = 0; i < regions.size(); ++i) {
    const DebugRegion& region = app.debug_regions[i];
    regions[i].setPhysicalTile(region.physical_tile);
    regions[i].setStart(region.start);
    regions[i].setSize(region.size);
    regions[i].setName(text(region.name));
  }
  // Last, once nothing more is allocated. Without this call the segment data, step texts and
  // activities would remain zero in an otherwise well-formed message.
  deferred.run();
}

// Charges a list of `n` records of the root to the budget.
static std::expected<void, PackageError> charge_records(ReadBudget& budget, std::uint64_t n) {
  return budget.charge(8 * n);
}

// Hashes the pieces as one run of bytes, so the way they are split does not matter. Sealing in
// segments and checking the whole frame at once thus give the same digest.
std::array<std::uint8_t, kDigestBytes> sha256(std::span<const std::span<const std::uint8_t>> pieces) {
  support::Sha256 digest;
  for (const auto& piece : pieces) digest.update(piece);
  return digest.finish();
}

// Records the digest's kind and allocates its bytes, which a builder hands out as zeros. The root
// must already be built. The returned span points into the message, so writing to it changes the
// message itself.
std::span<std::uint8_t> open_digest(capnp::MessageBuilder& message) {
  auto root = message.getRoot<schema::Application>();
  root.setContentDigestKind(kDigestSha256);
  auto digest = root.initContentDigest(kDigestBytes);
  return {reinterpret_cast<std::uint8_t*>(digest.begin()), digest.size()};
}

// Must be the last change to the message. The digest's space has to exist before framed_pieces
// runs, since its allocation alters the segment sizes in the table that is hashed too. Anything
// set afterwards would make the digest wrong.
void seal(capnp::MessageBuilder& message) {
  // Allocated last and zero while the message is hashed; the pieces point
  // into the builder, so the digest written below is what goes to the file.
  const std::span<std::uint8_t> digest = open_digest(message);
  const FramedPieces framed = framed_pieces(message);
  const auto hash = sha256(framed.pieces);
  std::memcpy(digest.data(), hash.data(), hash.size());
}

// A package that records a digest must match it; one written before the
// digest existed records neither the kind nor the digest and is read as before.
static std::expected<void, PackageError> check_digest(schema::Application::Reader root,
                                                      std::span<std::uint8_t> framed) {
  const std::uint32_t kind = root.getContentDigestKind();
  if (kind == 0 && !root.hasContentDigest()) return {};
  // Also catches a digest stored with kind 0: only when both are absent does the check above let
  // the package pass.
  if (kind != kDigestSha256) {
    return std::unexpected(PackageError::invalid(fmt::format("package digest of unknown kind {}", kind)));
  }
  auto digest = within("content_digest", [&] { return root.getContentDigest(); });
  if (digest.size() != kDigestBytes) {
    return std::unexpected(
        PackageError::invalid(fmt::format("package digest is {} bytes, not {}", digest.size(), kDigestBytes)));
  }
  const auto* begin = reinterpret_cast<const std::uint8_t*>(digest.begin());
  // Holds only if the reader works directly on `framed`. A reader with a copy of its own would put
  // the digest elsewhere, and the write below would miss it.
  KORVEL_INVARIANT(begin >= framed.data() && begin + kDigestBytes <= framed.data() + framed.size(),
                   "a package digest lies outside its message");
  // Turns the reader's const pointer into an offset and applies that to the writable span.
  std::uint8_t* stored = framed.data() + (begin - framed.data());
  std::array<std::uint8_t, kDigestBytes> recorded{};
  std::memcpy(recorded.data(), stored, kDigestBytes);
  std::memset(stored, 0, kDigestBytes);
  const std::span<const std::uint8_t> whole = framed;
  const auto hash = sha256(std::span(&whole, 1));
  // Put back before the comparison, so the frame is unchanged whether the check succeeds or fails.
  std::memcpy(stored, recorded.data(), kDigestBytes);
  if (hash != recorded) {
    return std::unexpected(PackageError::invalid("package content does not match its SHA-256 digest: the file is damaged"));
  }
  return {};
}

// Reads a package in three stages: the header with the digest, then the records under a budget,
// then validate() on the result. `framed` must be the same memory that `message` reads from, as
// check_digest writes to it for a moment. A failure at one stage keeps the later ones from
// running.
std::expected<Application, PackageError> read_application(capnp::MessageReader& message,
                                                          std::span<std::uint8_t> framed) {
  auto header = guarded([&]() -> std::expected<schema::Application::Reader, PackageError> {
    auto any = message.getRoot<capnp::AnyStruct>();
    auto root = message.getRoot<schema::Application>();
    // A field beyond the end of the data section reads as its default, so the length is tested as
    // well: the version has to be really stored.
    if (any.getDataSection().size() < 4 || root.getFormatVersion() != kFormatVersion) {
      return std::unexpected(PackageError::invalid("incompatible package header"));
    }
    IPU_PACKAGE_TRY(target, read_text(root.getTarget()));
    // A data section too short for the window reads it as 0, a mismatch.
    if (target != kTarget || root.getTileMemoryBase() != kTileMemoryBase ||
        root.getTileMemorySize() != kTileMemorySize) {
      return std::unexpected(PackageError::invalid("incompatible package header"));
    }
    // After the version and target, so a package of another format is called incompatible rather
    // than damaged, and before the records, so that damage is reported as such and not as a
    // puzzling error inside some list.
    if (auto checked = check_digest(root, framed); !checked) return std::unexpected(std::move(checked.error()));
    return root;
  });
  if (!header) return std::unexpected(std::move(header.error()));
  const auto root = *header;

  // One budget for all the records below, so the sections share a single limit.
  ReadBudget budget = ReadBudget::for_message(message);
  auto app = guarded([&]() -> std::expected<Application, PackageError> {
    Application app;
    IPU_PACKAGE_TRY(version, within("compiler_version", [&] { return read_text(root.getCompilerVersion(), &budget); }));
    app.compiler_version = std::move(version);
    IPU_PACKAGE_TRY(tiles, within("tiles", [&] { return read_tiles(root.getTiles(), &budget); }));
    app.tiles = std::move(tiles);
    IPU_PACKAGE_TRY(inputs, within("inputs", [&] { return read_bindings(root.getInputs(), &budget); }));
    app.inputs = std::move(inputs);
    IPU_PACKAGE_TRY(outputs, within("outputs", [&] { return read_bindings(root.getOutputs(), &budget); }));
    app.outputs = std::move(outputs);
    IPU_PACKAGE_TRY(weights, within("weights", [&] { return read_bindings(root.getWeights(), &budget); }));
    app.weights = std::move(weights);
    IPU_PACKAGE_TRY(exchange,
                    within("host_exchange", [&] { return read_host_exchange(root.getHostExchange(), &budget); }));
    app.host_exchange = std::move(exchange);
    {
      Within field("entry_points");
      auto entries = root.getEntryPoints();
      if (auto charged = charge_records(budget, entries.size()); !charged) return std::unexpected(std::move(charged.error()));
      // These vectors grow as they are filled and are not reserved; the charge above still bounds
      // the count.
      for (unsigned i = 0; i < entries.size(); ++i) {
        Within element(i);
        auto entry = entries[i];
        IPU_PACKAGE_TRY(name, read_text(entry.getName(), &budget));
        app.entry_points.push_back({std::move(name), entry.getValue0(), entry.getValue1()});
      }
    }
    {
      Within field("device_config_writes");
      auto writes = root.getDeviceConfigWrites();
      if (auto charged = charge_records(budget, writes.size()); !charged) return std::unexpected(std::move(charged.error()));
      // Plain numbers again, so the place stops at the list.
      for (auto write : writes) app.device_config_writes.push_back({write.getOffset(), write.getValue()});
    }
    IPU_PACKAGE_TRY(plans, within("profile_tiles", [&] { return read_profile_tiles(root.getProfileTiles(), &budget); }));
    app.profile_tiles = std::move(plans);
    {
      Within field("debug_symbols");
      auto symbols = root.getDebugSymbols();
      if (auto charged = charge_records(budget, symbols.size()); !charged) return std::unexpected(std::move(charged.error()));
      for (unsigned i = 0; i < symbols.size(); ++i) {
        Within element(i);
        auto symbol = symbols[i];
        IPU_PACKAGE_TRY(name, read_text(symbol.getName(), &budget));
        app.debug_symbols.push_back({std::move(name), symbol.getAddress()});
      }
    }
    Within field("debug_regions");
    auto regions = root.getDebugRegions();
    if (auto charged = charge_records(budget, regions.size()); !charged) return std::unexpected(std::move(charged.error()));
    for (unsigned i = 0; i < regions.size(); ++i) {
      Within element(i);
      auto region = regions[i];
      IPU_PACKAGE_TRY(name, read_text(region.getName(), &budget));
      app.debug_regions.push_back({std::move(name), region.getPhysicalTile(), region.getStart(), region.getSize()});
    }
    return app;
  });
  if (!app) return app;
  // Relations between the records can only be checked once they have all been read.
  if (auto valid = app->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return app;
}

// ---- the profile report ----

void build_profile(const profile::ProfileReport& report, capnp::MessageBuilder& message) {
  auto root = message.initRoot<schema::Profile>();
  root.setFormatVersion(profile::kProfileFormatVersion);
  root.setClockHz(report.clock_hz);
  auto tiles = root.initTiles(static_cast<unsigned>(report.tiles.size()));
  for (unsigned i = 0; i < tiles.size(); ++i) {
    const profile::TileProfile& tile = report.tiles[i];
    tiles[i].setTile(tile.tile);
    auto samples = tiles[i].initSamples(static_cast<unsigned>(tile.samples.size()));
    for (unsigned k = 0; k < samples.size(); ++k) {
      samples[k].setStartCycle(tile.samples[k].start_cycle);
      samples[k].setEndCycle(tile.samples[k].end_cycle);
      write_profile_step(tile.samples[k].step, samples[k].initStep());
    }
  }
}

// Describes the framed message as a table followed by the segments, without copying the segments.
// The pieces point into `table` and into the builder, so both must stay alive and unchanged while
// the pieces are used. The message needs at least one segment, which it has once its root is set.
FramedPieces framed_pieces(capnp::MessageBuilder& message) {
  const kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments = message.getSegmentsForOutput();
  FramedPieces framed;
  // The segment count less one, each segment's size in words, then zero
  // padding up to a whole word.
  framed.table.reserve(segments.size() + 2);
  framed.table.push_back(static_cast<std::uint32_t>(segments.size() - 1));
  for (const auto& segment : segments) framed.table.push_back(static_cast<std::uint32_t>(segment.size()));
  // Each entry is half a word. One segment gives two entries and needs no padding; two segments
  // give three, padded to four, the same 16 bytes that framed_size works out.
  if (framed.table.size() % 2 != 0) framed.table.push_back(0);
  framed.pieces.reserve(segments.size() + 1);
  // Taken only now that the table is complete: a later push_back could move its storage and leave
  // this piece dangling.
  framed.pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(framed.table.data()),
                             framed.table.size() * sizeof(std::uint32_t));
  for (const auto& segment : segments) {
    const auto bytes = segment.asBytes();
    framed.pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(bytes.begin()), bytes.size());
  }
  return framed;
}

// Joins the pieces into one buffer that no longer depends on the message. The sizes are summed
// first, so that the bytes are copied once and the buffer never has to grow.
std::vector<std::uint8_t> framed_bytes(capnp::MessageBuilder& message) {
  const FramedPieces framed = framed_pieces(message);
  std::size_t size = 0;
  for (const auto& piece : framed.pieces) size += piece.size();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  for (const auto& piece : framed.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
  return bytes;
}

}  // namespace ipu_package::codec
