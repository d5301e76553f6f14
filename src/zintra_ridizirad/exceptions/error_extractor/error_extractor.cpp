/*
 * Turns an arbitrary exception into one of the library's invoker errors by asking an ordered list
 * of strategies, and builds at run time the classes that hold such lists. resolve() first settles
 * the cases that need no strategy, then takes the first answer a strategy gives, and ends with a
 * plain runtime error. make_provider_extractor() checks its strategy classes, adds the common one
 * where it is missing and returns an ExtractorClass. The maker in that class creates new
 * strategies for each extractor, so instances share the class but no strategy objects.
 */
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor.hpp"

#include "zintra_clients/errors/missing_api_key.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/common_strategy.hpp"

namespace zintra_ridizirad::exceptions::error_extractor {

using extractor_strategy::CommonExtractionStrategy;

// An empty maker marks a class that cannot be built without arguments. make_provider_extractor()
// relies on this being a TypeError: it catches that type and rewords it.
std::unique_ptr<BaseExtractionStrategy> StrategyClass::instantiate() const {
  if (!make_) throw zintra_core::TypeError("'" + name_ + "' object is not callable");
  return make_();
}

// Takes ownership of the strategies. Their order here is the order in which resolve() asks them.
BaseErrorExtractor::BaseErrorExtractor(Strategies provider_strategy) : extractors_(std::move(provider_strategy)) {}

namespace {

// "The API key is missing. <the SDK's text>. Provide the API key ... and retry."
std::string missing_key_message(std::string text) {
  // The text as the SDK words it, without the quotes of a repr and the trailing break or stop.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.pop_back();
  // The sentence adds its own stop, which is why the trailing one was cut: "No key set." in quotes
  // becomes "The API key is missing. No key set. Provide the API key ...".
  return "The API key is missing. " + text +
         ". Provide the API key or set the provider's API key environment variable and retry.";
}

}  // namespace

std::exception_ptr BaseErrorExtractor::resolve(const std::exception_ptr& error, const std::string& class_name) const {
  // A cancellation is no provider failure: it is never wrapped.
  if (zintra_core::exceptions::is_cancellation(error)) return error;
  // An exception_ptr shows its type only when rethrown. An invoker error goes back as the same
  // pointer, so it keeps its class and does not get a second "[class name]" prefix; other types
  // are swallowed here and handled below.
  try {
    // Rethrowing a null exception_ptr is undefined behaviour, hence the test.
    if (error) std::rethrow_exception(error);
  } catch (const BaseInvokerError&) {
    return error;
  } catch (...) {
  }
  // A provider layer that found no API key says so in its SDK's words, which no status or name
  // of a failed call matches: without this it would be an unknown failure.
  if (auto text = zintra_clients::errors::missing_api_key::missing_api_key_text(error))
    return ProviderAuthError(InvokerErrorArgs{.message = missing_key_message(*text), .class_name = class_name, .error = error})
        .to_exception_ptr();
  const extractor_strategy::RawError raw(error);
  // The first strategy that builds an error wins and later ones are not asked, so specific
  // strategies must stand before general ones.
  for (const auto& strategy : extractors_) {
    if (auto built = strategy->parse(raw, class_name)) return built->to_exception_ptr();
  }
  // No message is passed, so the error takes its default one; the original error stays available
  // in the debug information.
  return InvokerRuntimeError(InvokerErrorArgs{.class_name = class_name, .error = error}).to_exception_ptr();
}

ExtractorClass::ExtractorClass(std::string name, std::vector<StrategyClass> strategy_classes, Maker make)
    : name_(std::move(name)), strategy_classes_(std::move(strategy_classes)), make_(std::move(make)) {}

namespace {

// An instance of an extractor class made by the factory.
class MadeErrorExtractor : public BaseErrorExtractor {
 public:
  // Shares ownership of its class, so the name and strategy list stay valid for as long as the
  // extractor lives.
  MadeErrorExtractor(Strategies strategies, ExtractorClassPtr klass)
      : BaseErrorExtractor(std::move(strategies)), klass_(std::move(klass)) {}
  std::string class_name() const override { return klass_->name(); }
  ExtractorClassPtr extractor_class() const override { return klass_; }

 private:
  ExtractorClassPtr klass_;
};

// The size test must come first: with a shorter text the unsigned subtraction would wrap round and
// substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as an empty one matches at every
// position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

ExtractorClassPtr make_provider_extractor(const StrategyClass& strategy_class) {
  return make_provider_extractor(std::vector<StrategyClass>{strategy_class});
}

ExtractorClassPtr make_provider_extractor(const std::vector<StrategyClass>& strategy_classes) {
  if (strategy_classes.empty())
    throw RidiziradValueError("strategy_classes cannot be empty. Provide at least one strategy class and retry.");
  // Every entry is checked before the result is built. The trial instance is thrown away; it
  // exists to bring a constructor problem to light here and not at the first failed provider call.
  for (const auto& item : strategy_classes) {
    if (!item.is_class()) throw RidiziradTypeError(item.name() + " must be a class. Pass a class and retry.");
    if (!item.derives_from_base())
      throw RidiziradTypeError(
          "Each strategy class must inherit from BaseExtractionStrategy. Use a subclass of BaseExtractionStrategy and retry.");
    try {
      (void)item.instantiate();
    } catch (const zintra_core::TypeError&) {
      auto cause = std::current_exception();
      RidiziradTypeError failure(
          "Each strategy class must be instantiable with no arguments. Remove required constructor arguments and retry.",
          {.error = cause});
      failure.set_cause(cause);
      throw failure;
    }
  }
  // The first class alone decides the name of the result.
  const StrategyClass& primary = strategy_classes.front();
  if (!ends_with(primary.name(), "ExtractionStrategy"))
    throw RidiziradValueError(
        "The primary strategy class name must end with 'ExtractionStrategy'. Rename the strategy class and retry.");

  std::vector<StrategyClass> final_classes = strategy_classes;
  bool has_common = false;
  for (const auto& item : strategy_classes) {
    auto instance = item.instantiate();
    // Tested on an instance, so a subclass of CommonExtractionStrategy counts too and no second
    // common strategy is added.
    if (dynamic_cast<const CommonExtractionStrategy*>(instance.get()) != nullptr) {
      has_common = true;
      break;
    }
  }
  // Appended last, so that it is asked after the given strategies have found nothing.
  if (!has_common) final_classes.push_back(StrategyClass::of<CommonExtractionStrategy>());

  // A primary class named OpenAIExtractionStrategy gives OpenAIErrorExtractor.
  std::string name = replace_all(primary.name(), "ExtractionStrategy", "ErrorExtractor");
  return std::make_shared<const ExtractorClass>(
      std::move(name), std::move(final_classes), [](const ExtractorClass& klass) -> std::unique_ptr<BaseErrorExtractor> {
        BaseErrorExtractor::Strategies strategies;
        for (const auto& strategy_class : klass.strategy_classes()) strategies.push_back(strategy_class.instantiate());
        // shared_from_this() needs the class to be owned by a shared_ptr, which the make_shared
        // above provides.
        return std::make_unique<MadeErrorExtractor>(std::move(strategies), klass.shared_from_this());
      });
}

}  // namespace zintra_ridizirad::exceptions::error_extractor
