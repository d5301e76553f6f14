/*
 * Builds an Environment set up for rendering chat templates: it fixes the option flags, takes only
 * the sandbox limits from the caller, and then registers one filter and two global functions on
 * top of the defaults. The registered callbacks run later, while a template renders, and read
 * their arguments through ArgReader.
 */
#include <ctime>

#include "interpreter.hpp"

namespace zintra_ridizirad::template_engine {

Environment chat_template_environment(SandboxLimits limits) {
  Environment env(EnvironmentOptions{.trim_blocks = true,
                                     .lstrip_blocks = true,
                                     .immutable = true,
                                     .loop_controls = true,
                                     .generation_tag = true,
                                     .limits = limits});
  env.set_filter("tojson", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "tojson");
    // The filtered value arrives separately as v, so positions count from the first argument in
    // parentheses: tojson(true, 2) sets ensure_ascii to true and indent to 2.
    a.finish(4, {"ensure_ascii", "indent", "separators", "sort_keys"});
    bool ensure_ascii = a.get(0, "ensure_ascii", Value(false)).truthy();
    Value indent = a.get(1, "indent", Value::none());
    Value separators = a.get(2, "separators", Value::none());
    bool sort_keys = a.get(3, "sort_keys", Value(false)).truthy();
    return Value(ops::json_dumps(in, v, indent, sort_keys, ensure_ascii, separators));
  });
  // The explicit Value return type is needed because the body only throws; a deduced type would be
  // void.
  env.set_global("raise_exception", Value::function("raise_exception", [](Interpreter&, CallArgs& args) -> Value {
                   ArgReader a(args, "raise_exception");
                   throw TemplateError(a.get(0, "message").str());
                 }));
  env.set_global("strftime_now", Value::function("strftime_now", [](Interpreter&, CallArgs& args) {
                   ArgReader a(args, "strftime_now");
                   std::string format = a.get(0, "format").str();
                   std::time_t now = std::time(nullptr);
                   std::tm local{};
                   localtime_r(&now, &local);
                   char buf[512];
                   std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &local);
                   // Building from n matters when strftime returns 0, as it does for an empty
                   // format or a result over 511 characters: buf is then unspecified, and the
                   // string comes out empty.
                   return Value(std::string(buf, n));
                 }));
  return env;
}

}  // namespace zintra_ridizirad::template_engine
