#pragma once
// Optional parts of the build, and deprecation notices.
//
// Optional packages: Python loads optional provider and media packages when present. Here every
// provider's client layer is part of every build; what can be missing are the parts behind a
// CMake option (ZINTRA_WITH_IMAGE for "PIL", ZINTRA_WITH_AUDIO for "pydub"), and the component
// libraries a program does not link (zintra_ridizirad::image for "PIL", ::media for "av" and
// "sounddevice", ::xai for "xai_sdk"). Such a part marks itself present from the code built with
// it:
//
//   #if ZINTRA_HAVE_IMAGE
//   ZINTRA_REGISTER_OPTIONAL_PACKAGE(pil_present, "PIL", "ZINTRA_WITH_IMAGE");
//   #endif
//
// and check_optional_packages("PIL", ...) raises ImportError until it has. A package the table
// does not know is part of every build, so its check passes. A package registered with an empty
// build option ("vodizo") is one no build holds, which an application provides at run time; its
// ImportError is `error_message` alone.
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_core::utils {

// One extra name or a list of them (Python's `extras: str | list[str]`).
class Extras {
 public:
  Extras() = default;
  Extras(const char* name) : names_{name} {}
  Extras(std::string name) : names_{std::move(name)} {}
  Extras(std::string_view name) : names_{std::string(name)} {}
  Extras(std::initializer_list<std::string> names) : names_(names) {}
  Extras(std::vector<std::string> names) : names_(std::move(names)) {}
  const std::vector<std::string>& names() const noexcept { return names_; }

 private:
  std::vector<std::string> names_;
};

// Returns when `package` can be used in this build; raises ImportError otherwise. The message is
// `error_message` (or "The optional package 'PIL' is not part of this build") followed by the
// build option that provides it: ". Build zintra_ridizirad with -DZINTRA_WITH_IMAGE=ON to use it."
// The option is the one the package registered, else "ZINTRA_WITH_" + the upper-cased extra.
// A part this build has, in a component the program does not link, is named by its component
// instead (missing_component_message). A test override that makes a part missing stands for a
// build without it.
void check_optional_packages(std::string_view package, Extras extras = {},
                             std::optional<std::string> error_message = std::nullopt);

// `message` followed by the component to link: ". It is in the 'image' component of
// zintra_ridizirad, which this program does not link: link zintra_ridizirad::image
// (find_package(zintra_ridizirad COMPONENTS image)) or pkg-config's zintra_ridizirad-image to use it."
std::string missing_component_message(std::string message, std::string_view component);

// Every package of `packages` checked in order: the first missing one raises as above.
void check_optional_packages(const std::vector<std::string>& packages, Extras extras = {},
                             std::optional<std::string> error_message = std::nullopt);

// Declares `package` as an optional part provided by `build_option`, present in this build (or,
// with `available` false, missing again: a part registered at run time that was withdrawn).
void register_optional_package(std::string package, std::string build_option, bool available = true);

// Whether `package` can be used in this build.
bool optional_package_available(std::string_view package);

// Registers at static initialisation, from the translation unit that implements the part.
#define ZINTRA_REGISTER_OPTIONAL_PACKAGE(id, package, build_option)                      \
  [[maybe_unused]] static const bool zintra_optional_package_##id = [] {                 \
    ::zintra_core::utils::register_optional_package(package, build_option);              \
    return true;                                                                         \
  }()

// Test seam: makes `package` present or missing while the instance lives (process-wide).
class OptionalPackageOverride {
 public:
  OptionalPackageOverride(std::string package, bool available);
  ~OptionalPackageOverride();
  OptionalPackageOverride(const OptionalPackageOverride&) = delete;
  OptionalPackageOverride& operator=(const OptionalPackageOverride&) = delete;

 private:
  std::string package_;
  std::optional<bool> previous_;
};

// Deprecation of a callable. Every use logs one warning on the "zintra_core.utils.deprecation"
// logger: "<name> is deprecated as of <deprecated_in> and will be removed in <removed_in>.
// <details>"; the call then goes on with the same arguments, returning the result and letting
// errors through unchanged. For a coroutine the notice comes when it is called.
//
//   static const auto old_builder = deprecated("0.6", "0.7", "Use `X.from_config()` instead.")
//       .wrap("build_output_transformer", &build_output_transformer_impl);
template <class F>
class DeprecatedFunction;

class Deprecation {
 public:
  Deprecation(std::string deprecated_in, std::string removed_in, std::string details);

  const std::string& deprecated_in() const noexcept { return deprecated_in_; }
  const std::string& removed_in() const noexcept { return removed_in_; }
  const std::string& details() const noexcept { return details_; }

  // The notice text for `name`.
  std::string message(std::string_view name) const;
  // Logs the notice for one use of `name`.
  void report(std::string_view name) const;

  // `function` wrapped so that every call reports the deprecation of `name`.
  template <class F>
  DeprecatedFunction<std::decay_t<F>> wrap(std::string name, F&& function) const;

 private:
  std::string deprecated_in_;
  std::string removed_in_;
  std::string details_;
};

// A callable that reports its deprecation on every call, then calls the wrapped function.
template <class F>
class DeprecatedFunction {
 public:
  DeprecatedFunction(Deprecation deprecation, std::string name, F function)
      : deprecation_(std::move(deprecation)), name_(std::move(name)), function_(std::move(function)) {}
  template <class... Args>
  decltype(auto) operator()(Args&&... args) const {
    deprecation_.report(name_);
    return std::invoke(function_, std::forward<Args>(args)...);
  }
  const std::string& name() const noexcept { return name_; }
  const Deprecation& deprecation() const noexcept { return deprecation_; }

 private:
  Deprecation deprecation_;
  std::string name_;
  F function_;
};

template <class F>
DeprecatedFunction<std::decay_t<F>> Deprecation::wrap(std::string name, F&& function) const {
  return DeprecatedFunction<std::decay_t<F>>(*this, std::move(name), std::forward<F>(function));
}

// Python's decorator factory `deprecated(deprecated_in=..., removed_in=..., details=...)`.
inline Deprecation deprecated(std::string deprecated_in, std::string removed_in, std::string details) {
  return Deprecation(std::move(deprecated_in), std::move(removed_in), std::move(details));
}

}  // namespace zintra_core::utils
