#pragma once
// Error extractors: an ordered list of extraction strategies behind one `resolve`.
//
// Strategy classes and extractor classes are values here, as the registry maps providers to
// extractor classes and the factory makes new extractor classes from strategy classes:
//   auto cls = make_provider_extractor(StrategyClass::of<OpenAIExtractionStrategy>());
//   cls->name();                      // "OpenAIErrorExtractor"
//   auto extractor = cls->instantiate();   // OpenAIExtractionStrategy, then CommonExtractionStrategy
//   std::exception_ptr typed = extractor->resolve(raw, "OpenAILMInvoker");
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::error_extractor {

using extractor_strategy::BaseExtractionStrategy;

// A strategy class as a value: its name, whether it derives from BaseExtractionStrategy and how
// to construct it without arguments.
class StrategyClass {
 public:
  using Maker = std::function<std::unique_ptr<BaseExtractionStrategy>()>;

  // Any class; one that needs constructor arguments fails to instantiate with a TypeError.
  template <class T>
  static StrategyClass of() {
    StrategyClass out;
    out.name_ = std::string(T::NAME);
    if constexpr (std::is_base_of_v<BaseExtractionStrategy, T>) {
      out.derives_ = true;
      out.make_ = [] () -> std::unique_ptr<BaseExtractionStrategy> {
        if constexpr (std::is_default_constructible_v<T>) {
          return std::make_unique<T>();
        } else {
          throw zintra_core::TypeError(std::string(T::NAME) +
                                       ".__init__() missing 1 required positional argument");
        }
      };
    }
    return out;
  }
  // A strategy class whose construction is given (it may fail with any error).
  StrategyClass(std::string name, Maker make) : name_(std::move(name)), derives_(true), make_(std::move(make)) {}
  // A value that is not a class, shown by its text form (Python's str(value)).
  static StrategyClass value(std::string text) {
    StrategyClass out;
    out.name_ = std::move(text);
    out.is_class_ = false;
    return out;
  }

  // The class name (for a non-class value, its text form).
  const std::string& name() const noexcept { return name_; }
  bool is_class() const noexcept { return is_class_; }
  bool derives_from_base() const noexcept { return is_class_ && derives_; }
  // A new instance; TypeError when the class needs constructor arguments.
  std::unique_ptr<BaseExtractionStrategy> instantiate() const;

 private:
  StrategyClass() = default;
  std::string name_;
  bool is_class_ = true;
  bool derives_ = false;
  Maker make_;
};

class ExtractorClass;
using ExtractorClassPtr = std::shared_ptr<const ExtractorClass>;

// Offers a raw error to its strategies in order; the first that builds an error decides.
class BaseErrorExtractor {
 public:
  using Strategies = std::vector<std::unique_ptr<BaseExtractionStrategy>>;

  explicit BaseErrorExtractor(Strategies provider_strategy);
  virtual ~BaseErrorExtractor() = default;
  BaseErrorExtractor(const BaseErrorExtractor&) = delete;
  BaseErrorExtractor& operator=(const BaseErrorExtractor&) = delete;

  virtual std::string class_name() const { return "BaseErrorExtractor"; }
  // The class this extractor is an instance of (null for a bare BaseErrorExtractor).
  virtual ExtractorClassPtr extractor_class() const { return nullptr; }

  // The typed invoker error for `error`: `error` itself when it already is an invoker error, else
  // the first strategy's result, else a new InvokerRuntimeError wrapping it. Never throws the
  // result; an error raised inside a strategy passes out.
  std::exception_ptr resolve(const std::exception_ptr& error, const std::string& class_name) const;

  // The strategies, in the order they are asked.
  const Strategies& extractors() const noexcept { return extractors_; }

 private:
  Strategies extractors_;
};

// An extractor class as a value: its name, its strategy classes and a constructor without
// arguments (each instance builds strategy instances of its own).
class ExtractorClass : public std::enable_shared_from_this<ExtractorClass> {
 public:
  using Maker = std::function<std::unique_ptr<BaseErrorExtractor>(const ExtractorClass&)>;
  ExtractorClass(std::string name, std::vector<StrategyClass> strategy_classes, Maker make);

  const std::string& name() const noexcept { return name_; }
  const std::string& qualname() const noexcept { return name_; }
  const std::vector<StrategyClass>& strategy_classes() const noexcept { return strategy_classes_; }
  std::unique_ptr<BaseErrorExtractor> instantiate() const { return make_(*this); }

 private:
  std::string name_;
  std::vector<StrategyClass> strategy_classes_;
  Maker make_;
};

// A new extractor class from one strategy class or a list of them (the first is the primary).
// Appends CommonExtractionStrategy unless one of the classes already builds one; the class is
// named after the primary with "ExtractionStrategy" replaced by "ErrorExtractor".
// RidiziradValueError: an empty list, or a primary whose name does not end with
// "ExtractionStrategy". RidiziradTypeError: an item that is not a class, not a strategy, or not
// constructible without arguments (the TypeError recorded as `error` and as the cause).
ExtractorClassPtr make_provider_extractor(const StrategyClass& strategy_class);
ExtractorClassPtr make_provider_extractor(const std::vector<StrategyClass>& strategy_classes);

}  // namespace zintra_ridizirad::exceptions::error_extractor
