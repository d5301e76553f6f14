#pragma once
// HTTP-client settings a caller may put in a decision invoker's `model_kwargs` that the invoker's
// own client cannot honour. They are refused when the invoker is built, naming the setting and
// why, rather than failing every call later with a generic error.
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::dm_invoker::http_settings {

// Why the client cannot take `name`, or empty when `name` is not an HTTP-client setting this
// module knows (an unknown keyword is left to the client, which names it itself). `verify=True`
// asks for what always happens and passes.
inline std::string unhonoured_reason(std::string_view name, const zintra_core::Json& value) {
  if (name == "verify") {
    if (value.is_boolean() && value.get<bool>()) return {};
    if (value.is_boolean()) return "TLS peers are always verified";
    return "this invoker's client verifies TLS peers against the system's trust store and takes no CA bundle";
  }
  if (name == "cert") return "this invoker's client presents no client certificate";
  if (name == "proxy" || name == "proxies" || name == "mounts")
    return "this invoker's client takes no proxy of its own; set HTTPS_PROXY in the environment instead";
  if (name == "trust_env") return "this invoker's client always reads the proxy settings of the environment";
  if (name == "http2" || name == "http1") return "this invoker's client speaks HTTP/1.1 only";
  if (name == "limits") return "this invoker's client keeps no pool between calls, so connection limits do not apply";
  if (name == "transport" || name == "event_hooks" || name == "auth" || name == "cookies")
    return "this invoker's client cannot take it from the model keyword arguments";
  return {};
}

// Whether `name`=`value` asks only for what the client always does (`verify=True`): such a
// setting is dropped rather than handed to a client that does not know the keyword.
inline bool is_always_so(std::string_view name, const zintra_core::Json& value) {
  return name == "verify" && value.is_boolean() && value.get<bool>();
}

// Raises ValueError for the first setting of `model_kwargs` (an object) that the client of
// `class_name` cannot honour.
inline void refuse_unhonoured(const zintra_core::Json& model_kwargs, std::string_view class_name) {
  if (!model_kwargs.is_object()) return;
  for (const auto& [name, value] : model_kwargs.items()) {
    const std::string reason = unhonoured_reason(name, value);
    if (reason.empty()) continue;
    const std::string setting = name == "verify" && value.is_boolean() ? "verify=False" : zintra_core::pyfmt::repr(name);
    throw exceptions::RidiziradValueError(std::string(class_name) + " cannot honour the HTTP setting " + setting +
                                          " in model_kwargs: " + reason + ".");
  }
}

// The client keywords of an invoker whose client takes the caller's `model_kwargs` over its own:
// `own` in its order, then each model keyword laid over it (a name already there keeps its place;
// `verify=True` is dropped). A setting the client cannot honour is refused first, naming
// `class_name`.
inline zintra_core::Json client_kwargs(zintra_core::Json own, const zintra_core::Json& model_kwargs,
                                       std::string_view class_name) {
  refuse_unhonoured(model_kwargs, class_name);
  if (model_kwargs.is_object())
    for (const auto& [name, value] : model_kwargs.items())
      if (!is_always_so(name, value)) own[name] = value;
  return own;
}

}  // namespace zintra_ridizirad::dm_invoker::http_settings
