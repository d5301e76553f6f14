/*
 * Keeps one process-wide table of the optional parts of a build and raises an ImportError that
 * tells the user how to get a missing one. Checks look at overrides first and then at the
 * registered packages, while registration and scoped overrides change those two maps; one mutex
 * guards both. The error names a component to link, a build option to set, or the lack of a
 * registered implementation, depending on what the table knows. A small helper for deprecation
 * notices, which uses none of this state, sits at the end.
 */
#include "zintra_core/utils/imports.hpp"

#include <cctype>
#include <map>
#include <mutex>

#include "zintra_core/build_config.hpp"
#include "zintra_core/logging/logger_manager.hpp"

namespace zintra_core::utils {
namespace {

// An empty build_option means no option can supply the package; an empty component means there is
// no library to suggest linking.
struct OptionalPackage {
  std::string build_option;
  bool available = false;
  // The component library that holds the part ("image" for zintra_ridizirad::image), when this
  // build has the part: missing, it is a component the program does not link.
  std::string component = {};
};

std::string component_if(bool built, const char* component) { return built ? component : ""; }

struct Registry {
  std::mutex mutex;
  // The optional parts of the build, absent until the code built with them registers.
  std::map<std::string, OptionalPackage, std::less<>> packages{
      {"PIL", {"ZINTRA_WITH_IMAGE", false, component_if(ZINTRA_HAVE_IMAGE, "image")}},
      {"pydub", {"ZINTRA_WITH_AUDIO", false}},
      {"av", {"ZINTRA_WITH_AV", false, component_if(ZINTRA_HAVE_AV, "media")}},
      {"sounddevice", {"ZINTRA_WITH_PORTAUDIO", false, component_if(ZINTRA_HAVE_PORTAUDIO, "media")}},
      // libsoxr, the realtime sessions' resampler, is part of every build of the realtime
      // component, the only code that asks for it.
      {"soxr", {"", true}},
      // A library no build can hold: present once an implementation registers at run time
      // (zintra_clients/vodizo/vodizo.hpp), so no build option is named.
      {"vodizo", {"", false}},
      // Likewise the LiveKit RTC client (zintra_ridizirad/realtime_session/livekit/rtc.hpp).
      {"livekit", {"", false}},
      {"xai_sdk", {"ZINTRA_WITH_XAI", false, component_if(ZINTRA_HAVE_XAI, "xai")}},
  };
  // Kept apart from the packages so that ending an override uncovers the registered state,
  // including a registration made in the meantime.
  std::map<std::string, bool, std::less<>> overrides;
};

// Built on first use, so code that registers from a static initializer elsewhere finds the table
// ready.
Registry& registry() {
  static Registry instance;
  return instance;
}

// The extra "image-gen" gives ZINTRA_WITH_IMAGE_GEN.
std::string option_for_extra(std::string_view extra) {
  std::string option = "ZINTRA_WITH_";
  for (char c : extra) option += (c == '-' || c == '.') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return option;
}

}  // namespace

std::string missing_component_message(std::string message, std::string_view component) {
  if (!message.empty() && message.back() != '.') message += '.';
  const std::string name(component);
  message += " It is in the '" + name + "' component of zintra_ridizirad, which this program does not link: link "
             "zintra_ridizirad::" + name + " (find_package(zintra_ridizirad COMPONENTS " + name +
             ")) or pkg-config's zintra_ridizirad-" + name + " to use it.";
  return message;
}

// A package the table does not know counts as available; only an entry or an override can make it
// missing.
bool optional_package_available(std::string_view package) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.overrides.find(package); it != reg.overrides.end()) return it->second;
  auto it = reg.packages.find(package);
  return it == reg.packages.end() || it->second.available;
}

// Does nothing when the package is available. Otherwise it throws, trying the remedies in order:
// no build option at all, a component to link, then build options. A given error_message replaces
// the first sentence, and the advice is still added except in the first case, where it stands
// alone.
void check_optional_packages(std::string_view package, Extras extras, std::optional<std::string> error_message) {
  if (optional_package_available(package)) return;

  std::vector<std::string> options;
  std::string component;
  {
    // The availability check above takes the same mutex and has released it by now; calling it
    // while holding this lock would deadlock.
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.packages.find(package); it != reg.packages.end()) {
      if (it->second.build_option.empty()) throw ImportError(error_message.value_or(
          "The optional package '" + std::string(package) + "' is not available: no implementation is registered."));
      options.push_back(it->second.build_option);
      // An override stands for a build without the part, whose remedy is the option.
      if (!reg.overrides.contains(package)) component = it->second.component;
    }
  }
  if (!component.empty()) throw ImportError(missing_component_message(
      error_message.value_or("The optional package '" + std::string(package) + "' is not part of this program"),
      component));
  // Reached with no options only when the package has an override but no entry, so the extras are
  // the one source for option names.
  if (options.empty())
    for (const auto& extra : extras.names()) options.push_back(option_for_extra(extra));

  std::string message =
      error_message.value_or("The optional package '" + std::string(package) + "' is not part of this build");
  if (!message.empty() && message.back() != '.') message += '.';
  if (!options.empty()) {
    message += " Build zintra_ridizirad with ";
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (i > 0) message += " or ";
      message += "-D" + options[i] + "=ON";
    }
    message += " to use it.";
  }
  throw ImportError(std::move(message));
}

// Stops at the first missing package, so the error names that one and not the rest.
void check_optional_packages(const std::vector<std::string>& packages, Extras extras,
                             std::optional<std::string> error_message) {
  for (const auto& package : packages) check_optional_packages(package, extras, error_message);
}

// Replaces the whole entry, so a component named in the initial table is dropped. An active
// override still wins over the new value.
void register_optional_package(std::string package, std::string build_option, bool available) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.packages[std::move(package)] = OptionalPackage{std::move(build_option), available};
}

// Remembers an earlier override of the same package so that overrides can nest. They must end in
// reverse order: an inner one set to false inside an outer true puts true back.
OptionalPackageOverride::OptionalPackageOverride(std::string package, bool available) : package_(std::move(package)) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.overrides.find(package_); it != reg.overrides.end()) previous_ = it->second;
  reg.overrides[package_] = available;
}

OptionalPackageOverride::~OptionalPackageOverride() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (previous_)
    reg.overrides[package_] = *previous_;
  else
    reg.overrides.erase(package_);
}

Deprecation::Deprecation(std::string deprecated_in, std::string removed_in, std::string details)
    : deprecated_in_(std::move(deprecated_in)), removed_in_(std::move(removed_in)), details_(std::move(details)) {}

std::string Deprecation::message(std::string_view name) const {
  std::string text = std::string(name) + " is deprecated as of " + deprecated_in_ + " and will be removed in " +
                     removed_in_ + ".";
  if (!details_.empty()) text += " " + details_;
  return text;
}

// Logs a warning on each call; repeated reports are not merged.
void Deprecation::report(std::string_view name) const {
  LoggerManager().get_logger("zintra_core.utils.deprecation").warning(message(name));
}

}  // namespace zintra_core::utils
