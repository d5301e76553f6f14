#pragma once
// multipart/form-data bodies (file uploads).
#include <string>
#include <string_view>
#include <vector>

namespace zintra_clients::transport {

class MultipartEncoder {
 public:
  // A random boundary unless one is given.
  explicit MultipartEncoder(std::string boundary = {});

  void add_field(std::string_view name, std::string_view value);
  void add_file(std::string_view name, std::string_view filename, std::string_view content_type,
                std::string_view data);

  const std::string& boundary() const noexcept { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  // The encoded body, closing delimiter included: a copy, or (from an rvalue, `std::move(form).body()`)
  // the encoder's own buffer handed over, so that an upload is held once.
  std::string body() const&;
  std::string body() &&;

 private:
  std::string boundary_;
  std::string parts_;
};

}  // namespace zintra_clients::transport
