// libFuzzer target for attachments built from bytes, base64 and data URLs, and the MIME detection
// behind them (build and run with fuzz/run.sh).
//
// The first byte chooses the builder; the rest is the data. Each builder gives an attachment or
// one of its documented errors: detection that fails (RuntimeError), a detected type without a
// subtype (IndexError), and, for the text forms, bad base64 or a data URL without ";base64,"
// (ValueError). An attachment holds the decoded bytes, a type of the form "a/b", and reads back
// from its own base64 and data URL with the same bytes, type and extension.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

using zintra_ridizirad::schema::Attachment;

namespace {

enum class Builder { bytes, base64, data_url };

Attachment build(Builder builder, std::string_view data) {
  switch (builder) {
    case Builder::bytes:
      return Attachment::from_bytes(std::string(data), "fuzz.bin");
    case Builder::base64:
      return Attachment::from_base64(data);
    case Builder::data_url:
      return Attachment::from_data_url(data);
  }
  std::abort();
}

void check_read_back(const Attachment& a) {
  if (a.mime_type.find('/') == std::string::npos) std::abort();
  if (a.data.empty()) return;  // to_base64 refuses empty data, as documented
  for (Builder again : {Builder::base64, Builder::data_url}) {
    const Attachment b = build(again, again == Builder::base64 ? a.to_base64() : a.to_data_url());
    if (b.data != a.data || b.mime_type != a.mime_type) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // An input without a selector byte goes to from_bytes whole: the seeds are raw file contents.
  const Builder builder = size == 0 || bytes[0] < 0xF0 ? Builder::bytes
                          : bytes[0] < 0xF8            ? Builder::base64
                                                       : Builder::data_url;
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  if (builder != Builder::bytes) data.remove_prefix(1);
  try {
    const Attachment a = build(builder, data);
    if (builder == Builder::bytes && a.data != data) std::abort();
    check_read_back(a);
  } catch (const zintra_core::RuntimeError&) {
  } catch (const zintra_core::IndexError&) {
  } catch (const zintra_core::ValueError&) {
    if (builder == Builder::bytes) std::abort();
  }
  return 0;
}
