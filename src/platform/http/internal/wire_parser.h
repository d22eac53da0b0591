// Incremental HTTP/1.x message parser over Beast's basic_parser, delivering the head into our
// own types and the body as plain bytes. Include only from .cpp files: it pulls in Beast.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "platform/http/headers.h"

namespace platform::http::internal {

template <bool kIsRequest>
class WireParser final : public boost::beast::http::basic_parser<kIsRequest> {
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

 public:
  std::string method;
  std::string target;
  int version = 11;
  int status = 0;
  std::string reason;
  Headers header;
  Headers trailer;
  // Body bytes parsed but not yet taken by the reader.
  std::string body;

 private:
  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view t, int v,
                       error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int code, string_view r, int v, error_code&) override {
    status = code;
    reason.assign(r.data(), r.size());
    version = v;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    // Fields arriving after the head are the trailer of a chunked body.
    (this->is_header_done() ? trailer : header)
        .Add(std::string_view(name.data(), name.size()),
             std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace platform::http::internal
