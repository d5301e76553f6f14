/*
 * Builds the error types of the program and turns caught errors and raw stack addresses into text
 * for logs. Messages pass through set_message or a constructor, which clean the text before it is
 * stored. BaseError adds debug information whose costly entry can be computed at first reading and
 * shared between copies; ExternalError carries a class name, bases and attributes as data, so
 * checks on it compare strings. Stack traces are captured as bare addresses and named when
 * printed, through a process-wide cache filled from the loaded modules' ELF symbol tables.
 */
#include "zintra_core/exceptions/exceptions.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/utf8_valid.hpp"

namespace zintra_core::exceptions {

// Every text an error keeps passes here as it is set: each known secret blanked (found in the bytes
// as they came), then made valid UTF-8, so that no error's dump refuses what a server sent.
namespace {
void make_shown(std::string& text) {
  text::blank_known_secrets(text);
  text::make_valid_utf8(text);
}
void make_shown(Json& value) {
  text::blank_known_secrets(value);
  text::make_valid_utf8(value);
}
}  // namespace

Exception::Exception(std::string message) : message_(std::move(message)) { make_shown(message_); }

const char* Exception::what() const noexcept { return message_.c_str(); }
std::string Exception::str() const { return message_; }
std::string Exception::description() const { return str(); }
std::string Exception::class_name() const { return "Exception"; }
bool Exception::is_instance(std::string_view name) const { return name == "Exception"; }
// The throw copies the static type, here Exception, so a derived class needs its own raise and
// to_exception_ptr to keep its type; ExternalError defines both for that reason.
void Exception::raise() const { throw *this; }
std::exception_ptr Exception::to_exception_ptr() const { return std::make_exception_ptr(*this); }

// ZINTRA_BUILTIN_ERRORS applies this macro to the entries of its list, giving a class its two
// constructors and its ZINTRA_ERROR_CLASS_DEFINE part. The message goes through set_message, so it
// is cleaned like any other.
#define ZINTRA_DEFINE_BUILTIN_ERROR(Name, Base)                     \
  Name::Name() = default;                                            \
  Name::Name(std::string message) { set_message(std::move(message)); } \
  ZINTRA_ERROR_CLASS_DEFINE(Name, #Name, Base)
ZINTRA_BUILTIN_ERRORS(ZINTRA_DEFINE_BUILTIN_ERROR)
#undef ZINTRA_DEFINE_BUILTIN_ERROR
ZINTRA_ERROR_CLASS_DEFINE(ErrorGroup, "ExceptionGroup", Exception)
ZINTRA_ERROR_CLASS_DEFINE(BaseError, "BaseError", Exception)

void Exception::set_message(std::string message) {
  // The text is cleaned before the move, so if cleaning throws, the error still holds its former
  // message.
  make_shown(message);
  message_ = std::move(message);
}

// The type can only be learned by rethrowing and catching, which is why the pointer is thrown here
// and the result comes from the handler that takes it. A null pointer is answered first, since
// std::rethrow_exception must not be given one.
bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (const boost::system::system_error& e) {
    // The first test asks the code's category whether it means cancellation; the second also
    // accepts a bare number equal to operation_canceled from a category that does not map it.
    return e.code() == boost::system::errc::operation_canceled ||
           e.code().value() == static_cast<int>(boost::system::errc::operation_canceled);
  } catch (...) {
    return false;
  }
}

// Meant for the start of a broad handler: a cancellation leaves by exception, while anything else,
// null included, returns to the caller to be handled.
void rethrow_if_cancelled(const std::exception_ptr& error) {
  if (is_cancellation(error)) std::rethrow_exception(error);
}

ErrorGroup::ErrorGroup(std::string message, std::vector<std::exception_ptr> errors)
    : errors_(std::move(errors)) {
  set_message(std::move(message));
}

BaseError::BaseError() = default;
BaseError::BaseError(const BaseError& other) = default;
BaseError::BaseError(BaseError&& other) = default;
BaseError& BaseError::operator=(const BaseError& other) = default;
BaseError::~BaseError() noexcept = default;

// Without debug information, init starts from an empty object, so entries can be added by key.
BaseError::BaseError(std::optional<std::string> message) { init(std::move(message), Json::object()); }

BaseError::BaseError(std::optional<std::string> message, DebugInfo debug_info) {
  init(std::move(message), std::move(debug_info));
}

// The flag decides, not the value: after set_recovery(nullptr) the answer is null, and the class's
// own hint stays hidden.
RecoveryInfo BaseError::recovery() const { return has_recovery_override_ ? recovery_override_ : class_recovery(); }
void BaseError::set_recovery(RecoveryInfo hint) {
  recovery_override_ = std::move(hint);
  has_recovery_override_ = true;
}
RecoveryInfo BaseError::class_recovery() const { return nullptr; }

// The message is the given one, else default_message(), else empty. When a BaseError constructor
// calls this, virtual calls stop at BaseError, because the derived part of the object does not
// exist yet. Null debug information becomes an empty object.
void BaseError::init(std::optional<std::string> message, DebugInfo debug_info) {
  if (!message) message = default_message();
  set_message(message.value_or(""));
  debug_info_.set(debug_info.is_null() ? DebugInfo::object() : std::move(debug_info));
}

void BaseError::defer_debug_entry(std::string key, std::function<std::string()> make) {
  debug_info_.defer(std::move(key), std::move(make));
}

namespace detail {

// The deferred entry, shared by an error and its copies. The mutex guards text and failed, and
// also the info_ and resolved_ of the objects that point here, while they are resolved or copied
// from. Once text or failed is set, make is not run again.
struct DeferredDebugInfo::Pending {
  std::mutex mutex;
  std::string key;
  std::function<std::string()> make;
  std::optional<std::string> text;
  bool failed = false;
};

DeferredDebugInfo::DeferredDebugInfo() : info_(DebugInfo::object()) {}

// Another thread may be resolving the source at this moment, writing its info_ and resolved_ under
// the shared mutex, so both are read under that mutex. With nothing pending there is no such
// writer, and the lock stays empty.
DeferredDebugInfo::DeferredDebugInfo(const DeferredDebugInfo& other) : pending_(other.pending_) {
  std::unique_lock<std::mutex> lock;
  if (pending_) lock = std::unique_lock(pending_->mutex);
  info_ = other.info_;
  resolved_ = other.resolved_;
}

DeferredDebugInfo& DeferredDebugInfo::operator=(const DeferredDebugInfo& other) {
  if (this == &other) return *this;
  // The copy constructor does the locked reading, and the moves come after it. If copying throws,
  // this object is unchanged.
  DeferredDebugInfo copy(other);
  info_ = std::move(copy.info_);
  pending_ = std::move(copy.pending_);
  resolved_ = copy.resolved_;
  return *this;
}

DeferredDebugInfo::~DeferredDebugInfo() = default;

void DeferredDebugInfo::set(DebugInfo info) {
  make_shown(info);
  info_ = std::move(info);
  // With an entry pending, the new information does not hold it yet, so the next get must write it
  // in again; the text itself is reused if already made. With nothing pending there is nothing to
  // resolve.
  resolved_ = !pending_;
}

void DeferredDebugInfo::defer(std::string key, std::function<std::string()> make) {
  // A fresh Pending replaces the old one for this object alone; copies made earlier keep the entry
  // they share.
  pending_ = std::make_shared<Pending>();
  pending_->key = std::move(key);
  pending_->make = std::move(make);
  resolved_ = false;
}

const DebugInfo& DeferredDebugInfo::get() const noexcept {
  resolve();
  return info_;
}

DebugInfo& DeferredDebugInfo::get_mutable() noexcept {
  resolve();
  return info_;
}

// Brings the pending entry into info_ on the first reading. The text belongs to the shared Pending
// and resolved_ to the single object: if A and its copy B are both read, A runs make and stores
// the text, and B finds the text and only writes it into its own info_. The callback runs with the
// mutex held, so it must not read the debug information of this error or of a copy, which would
// wait on the same mutex.
void DeferredDebugInfo::resolve() const noexcept {
  if (!pending_) return;
  std::lock_guard lock(pending_->mutex);
  if (resolved_) return;
  // Set before the work, so an attempt that fails is not repeated at each reading, and later
  // changes made through get_mutable are not overwritten.
  resolved_ = true;
  if (!pending_->text && !pending_->failed) {
    try {
      std::string text = pending_->make();
      text::make_valid_utf8(text);
      pending_->text = std::move(text);
    } catch (...) {
      // Remembered for the copies too: they drop the key instead of calling a callback that has
      // already thrown.
      pending_->failed = true;
    }
  }
  try {
    if (pending_->text)
      info_[pending_->key] = *pending_->text;
    else if (info_.is_object())
      info_.erase(pending_->key);
  } catch (...) {
    // Debug information that is no mapping any more (replaced by its owner) takes no entry.
  }
}

}  // namespace detail

// Looks for "retryable" in the recovery hint. A hint that is no object, a missing key and null all
// give false; a boolean gives itself; a value of another type counts as true.
bool BaseError::retryable() const {
  RecoveryInfo hint = recovery();
  if (!hint.is_object()) return false;
  auto it = hint.find("retryable");
  if (it == hint.end()) return false;
  return it->is_boolean() ? it->get<bool>() : !it->is_null();
}

ExternalError::ExternalError(std::string qualified_name, std::string message)
    : ExternalError(std::move(qualified_name), std::move(message), Json::object()) {}

ExternalError::ExternalError(std::string qualified_name, std::string message, Json attributes,
                             std::vector<std::string> bases)
    : qualified_name_(std::move(qualified_name)),
      bases_(std::move(bases)),
      attributes_(attributes.is_null() ? Json::object() : std::move(attributes)) {
  // A class name made from an outside code ("botocore.errorfactory.<code>") is an outside text too.
  make_shown(qualified_name_);
  make_shown(attributes_);
  set_message(std::move(message));
}

ExternalError::ExternalError(const ExternalError& other) = default;
ExternalError::ExternalError(ExternalError&& other) noexcept = default;
ExternalError& ExternalError::operator=(const ExternalError& other) = default;
ExternalError::~ExternalError() noexcept = default;

namespace {
// Gives the part after the last dot: "pkg.errors.Timeout" becomes "Timeout", and a name without a
// dot is returned whole. The result is a view into the argument, so it must not outlive it.
std::string_view unqualified(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}
}  // namespace

std::string ExternalError::class_name() const { return std::string(unqualified(qualified_name_)); }
void ExternalError::raise() const { throw *this; }
std::exception_ptr ExternalError::to_exception_ptr() const { return std::make_exception_ptr(*this); }

// A dotted name must match in full, while a bare one may match the last part alone. For the class
// "pkg.errors.Timeout", both "pkg.errors.Timeout" and "Timeout" match, but "other.Timeout" does
// not. The bases follow by the same rule, then Exception itself.
bool ExternalError::is_instance(std::string_view name) const {
  auto matches = [&](std::string_view candidate) {
    return candidate == name || (name.find('.') == std::string_view::npos && unqualified(candidate) == name);
  };
  if (matches(qualified_name_)) return true;
  for (const auto& base : bases_)
    if (matches(base)) return true;
  return Exception::is_instance(name);
}

bool ExternalError::has_attribute(std::string_view name) const {
  return attributes_.contains(std::string(name));
}

// A missing attribute and one holding null both come back as null; has_attribute tells them apart.
Json ExternalError::attribute(std::string_view name) const {
  auto it = attributes_.find(std::string(name));
  return it == attributes_.end() ? Json(nullptr) : *it;
}

// Walks one object per dotted part. With {"response":{"code":404}}, "response.code" looks up
// "response", steps into it, looks up "code" and returns 404. A missing key, or a parent that is
// no object (an array too), gives nullopt, whereas a null that was found is returned as a value.
// Keys that contain a dot themselves cannot be reached this way.
std::optional<Json> ExternalError::attribute_path(std::string_view dotted) const {
  const Json* node = &attributes_;
  while (true) {
    auto dot = dotted.find('.');
    std::string key(dotted.substr(0, dot));
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
    if (dot == std::string_view::npos) return *node;
    dotted.remove_prefix(dot + 1);
  }
}

// Names are not checked for duplicates: both are kept, and call_method runs the one added first.
void ExternalError::add_method(std::string name, Method method) {
  methods_.emplace_back(std::move(name), std::move(method));
}

bool ExternalError::has_method(std::string_view name) const {
  for (const auto& [n, m] : methods_)
    if (n == name) return true;
  return false;
}

Json ExternalError::call_method(std::string_view name) const {
  for (const auto& [n, m] : methods_)
    if (n == name) return m();
  throw AttributeError("'" + class_name() + "' object has no attribute '" + std::string(name) + "'");
}

// Turns an error into a class name and message for display. Exception comes first among the
// handlers, so its own class_name and description are used rather than the general label; a thrown
// value of a foreign type still gets a text.
ErrorDescription describe(const std::exception_ptr& error) {
  if (!error) return {"NoneType", ""};
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return {e.class_name(), e.description()};
  } catch (const CancelledError&) {
    return {"CancelledError", ""};
  } catch (const std::exception& e) {
    return {"Exception", e.what()};
  } catch (...) {
    return {"Exception", "unknown error"};
  }
}

// Gives the same class names as describe without building the message.
std::string class_name_of(const std::exception_ptr& error) {
  if (!error) return "NoneType";
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return e.class_name();
  } catch (const CancelledError&) {
    return "CancelledError";
  } catch (...) {
    return "Exception";
  }
}

// Stores addresses only, which keeps capturing cheap; names are looked up in to_string. The extra
// skipped frame is capture itself, and the second argument, the largest size_t, puts no limit on
// the depth.
StackTrace StackTrace::capture(std::size_t skip) {
  const boost::stacktrace::stacktrace frames(skip + 1, static_cast<std::size_t>(-1));
  StackTrace trace;
  trace.frames_.reserve(frames.size());
  for (const auto& frame : frames) trace.frames_.push_back(frame.address());
  return trace;
}

namespace {

// Frames are named from the modules' symbol tables (.symtab, else .dynsym), demangled: no debug
// information is read, since loading DWARF (and its line tables) for every mapped library costs a
// large part of a second the first time, and logging or retrying an error must not stall for
// that. A process that wants source lines sets ZINTRA_TRACEBACK_SOURCE_LINES (not "0"), and frames
// are then named by the DWARF symboliser. Names are kept per address: a process raises its errors
// from few places, so after the first error of a place its traceback costs a lookup per frame.

bool wants_source_lines() {
  // The environment is read at the first call and the answer kept, so a later change of the
  // variable has no effect.
  static const bool wanted = [] {
    const char* value = std::getenv("ZINTRA_TRACEBACK_SOURCE_LINES");
    return value && *value && std::strcmp(value, "0") != 0;
  }();
  return wanted;
}

// A name that is no mangled C++ name, such as "main" or a C function, makes __cxa_demangle fail
// and is returned as it is. On success the buffer comes from malloc and must be released with
// free.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string text(out);
  std::free(out);
  return text;
}

// A loaded module: its file, its load bias and the frame addresses inside it (relative to the bias).
struct Module {
  std::string path;   // the file to read
  std::string label;  // how frames name it
  std::vector<std::pair<std::uintptr_t, const void*>> addresses;  // (link-time address, frame)
};

// The main program's file as the traceback names it; read through /proc/self/exe, which stays
// right when the process changed its working directory or the file was replaced.
const std::string& program_path() {
  static const std::string path = [] {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
  }();
  return path;
}

// State that find_modules carries between its calls: frames leave pending as soon as a module
// claims them, and what is left at the end belongs to no loaded module.
struct ModuleSearch {
  std::vector<const void*> pending;
  std::map<std::uintptr_t, Module> by_bias;  // keyed by load bias
};

// Called by dl_iterate_phdr once per loaded module. It moves the frames that lie in one of the
// module's PT_LOAD segments from pending to that module. With bias 0x5000 and return address
// 0x6235, the stored address is 0x6235 - 1 - 0x5000 = 0x1234, which compares directly with the
// symbol values in the file.
int find_modules(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<ModuleSearch*>(data);
  for (auto it = search.pending.begin(); it != search.pending.end();) {
    const auto address = reinterpret_cast<std::uintptr_t>(*it);
    bool inside = false;
    for (int i = 0; i < info->dlpi_phnum && !inside; ++i) {
      const ElfW(Phdr)& segment = info->dlpi_phdr[i];
      if (segment.p_type != PT_LOAD) continue;
      const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
      inside = address >= start && address < start + segment.p_memsz;
    }
    if (!inside) {
      ++it;
      continue;
    }
    Module& module = search.by_bias[info->dlpi_addr];
    // The main program has no name here; its file is the process's own.
    if (module.path.empty()) {
      const bool named = info->dlpi_name && *info->dlpi_name;
      module.path = named ? info->dlpi_name : "/proc/self/exe";
      module.label = named ? info->dlpi_name : program_path();
    }
    // A return address points past its call: the call itself is one byte earlier.
    module.addresses.emplace_back(address - 1 - info->dlpi_addr, *it);
    it = search.pending.erase(it);
  }
  // A nonzero result ends dl_iterate_phdr, so the remaining modules are not visited once each
  // frame has its module.
  return search.pending.empty() ? 1 : 0;
}

// The function symbols holding each address, from one pass over the module's symbol table.
void name_from_symbols(const Module& module, std::unordered_map<const void*, std::string>& names) {
  const int fd = ::open(module.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* mapped = MAP_FAILED;
  // The file must be larger than an ELF header, because the header is read from the mapping before
  // anything else is checked. The mapping stays valid after the descriptor is closed.
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr))))
    mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return;
  const auto size = static_cast<std::size_t>(st.st_size);
  const auto* base = static_cast<const unsigned char*>(mapped);
  // Tells whether a range lies inside the file. Comparing length with size - offset, after offset
  // <= size is known, avoids the overflow that offset + length could have.
  auto within = [&](std::size_t offset, std::size_t length) { return offset <= size && length <= size - offset; };
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
  const bool elf = std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
                   header->e_shentsize == sizeof(ElfW(Shdr)) &&
                   within(header->e_shoff, std::size_t(header->e_shnum) * sizeof(ElfW(Shdr)));
  if (elf) {
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + header->e_shoff);
    const ElfW(Shdr)* table = nullptr;
    // The full table is preferred since it also lists local functions; a stripped file usually
    // keeps only the dynamic one.
    for (int kind : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (int i = 0; i < header->e_shnum && !table; ++i)
        if (sections[i].sh_type == static_cast<ElfW(Word)>(kind)) table = &sections[i];
      if (table) break;
    }
    if (table && table->sh_link < header->e_shnum && table->sh_entsize == sizeof(ElfW(Sym)) &&
        within(table->sh_offset, table->sh_size)) {
      const ElfW(Shdr)& strings = sections[table->sh_link];
      if (within(strings.sh_offset, strings.sh_size)) {
        std::vector<std::pair<std::uintptr_t, const void*>> wanted = module.addresses;
        std::sort(wanted.begin(), wanted.end());
        const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(base + table->sh_offset);
        const std::size_t count = table->sh_size / sizeof(ElfW(Sym));
        for (std::size_t i = 0; i < count; ++i) {
          const ElfW(Sym)& symbol = symbols[i];
          const int type = symbol.st_info & 0xf;  // ELF32_ST_TYPE and ELF64_ST_TYPE alike
          if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0)
            continue;
          // The addresses are sorted, so a binary search finds the first one at or after the
          // symbol's start, and the loop runs to its end. A symbol at 0x1000 of size 0x40 names
          // 0x1010 but not 0x1040. The null pointer in the key sorts before real frames, so an
          // address equal to the start is included. Where symbols overlap, the later one in the
          // table wins.
          auto first = std::lower_bound(wanted.begin(), wanted.end(),
                                        std::pair<std::uintptr_t, const void*>{symbol.st_value, nullptr});
          for (auto it = first; it != wanted.end() && it->first < symbol.st_value + symbol.st_size; ++it) {
            if (symbol.st_name >= strings.sh_size) continue;
            const char* name = reinterpret_cast<const char*>(base + strings.sh_offset + symbol.st_name);
            const std::size_t room = strings.sh_size - symbol.st_name;
            // The name is used only if its terminating zero lies within the string table;
            // otherwise demangle would read past the table.
            if (::strnlen(name, room) < room && *name) names[it->second] = demangle(name);
          }
        }
      }
    }
  }
  ::munmap(mapped, size);
}

struct FrameNames {
  std::mutex mutex;
  std::unordered_map<const void*, std::string> lines;  // "name in module", once per address
};

FrameNames& frame_names() {
  // Never destroyed: an error may be rendered while the process exits.
  static FrameNames* names = new FrameNames;
  return *names;
}

// "name in module" of each frame, looked up for the addresses not seen before.
std::vector<std::string> name_frames(const std::vector<const void*>& frames) {
  FrameNames& cache = frame_names();
  std::lock_guard lock(cache.mutex);
  ModuleSearch search;
  for (const void* frame : frames)
    if (!cache.lines.contains(frame) &&
        std::find(search.pending.begin(), search.pending.end(), frame) == search.pending.end())
      search.pending.push_back(frame);
  if (!search.pending.empty()) {
    // Copied because find_modules empties pending, while the frames no module claimed need a line
    // too.
    const std::vector<const void*> unnamed = search.pending;
    ::dl_iterate_phdr(find_modules, &search);
    std::unordered_map<const void*, std::string> names;
    std::unordered_map<const void*, const Module*> module_of;
    for (const auto& [bias, module] : search.by_bias) {
      name_from_symbols(module, names);
      for (const auto& [relative, frame] : module.addresses) module_of[frame] = &module;
    }
    for (const void* frame : unnamed) {
      std::string line;
      auto name = names.find(frame);
      auto module = module_of.find(frame);
      char address[32];
      std::snprintf(address, sizeof address, "%p", frame);
      // A frame without a symbol shows its address, and one without a module shows no " in " part.
      // Either way the line is cached, so the at() below finds every frame.
      line = name != names.end() ? name->second : address;
      if (module != module_of.end()) line += " in " + module->second->label;
      cache.lines.emplace(frame, std::move(line));
    }
  }
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const void* frame : frames) out.push_back(cache.lines.at(frame));
  return out;
}

}  // namespace

// Gives one line per frame, such as " 0# run() in /usr/lib/libx.so", innermost first, and an empty
// text for an empty trace.
std::string StackTrace::to_string() const {
  if (frames_.empty()) return {};
  if (wants_source_lines()) {
    std::ostringstream out;
    out << boost::stacktrace::stacktrace::from_dump(frames_.data(), frames_.size() * sizeof(const void*));
    return out.str();
  }
  const std::vector<std::string> lines = name_frames(frames_);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    char index[32];
    std::snprintf(index, sizeof index, "%2zu# ", i);
    text += index;
    text += lines[i];
    text += '\n';
  }
  return text;
}

// One more frame is skipped for this function, so with skip 0 the trace starts at its caller.
std::string current_stacktrace(std::size_t skip) { return StackTrace::capture(skip + 1).to_string(); }

}  // namespace zintra_core::exceptions
