// The one declarative binder of request records. A record lists its form fields once in a
// static `FormFields()`: `form::Field(key, &Record::member)`, with `.Default(text)` and
// `.Required()` where they apply; a record built on a base puts the base's fields first with
// `std::tuple_cat(Base::FormFields(), form::Fields(...))`.
//
// `ParseReqForm` reads the query and, for POST, PUT and PATCH with a URL-encoded body, the body
// (at most 10 MB; body values before query values), fills the record field by field, and then
// asks the record for its user (`ReqLoginBase`: the selected account) and its own check
// (`IsValid`, when the record has one). Any parse or conversion failure is `InvalidParams`; no
// parser text reaches the caller.
//
// Per key: no value takes the default (a required key without one fails; otherwise the field
// keeps its value); one empty value leaves the field as it is; two or more values convert the
// empty text (a text field becomes empty, a number fails), while list fields take every value.
//
// Conversions: booleans ("on"/"1"/"yes" and "off"/"0"/"no" in any case, then Go's ParseBool
// words), integers of any width as 64-bit decimal keeping the low bits, floats, texts, lists of
// 64-bit integers and of texts, decimals, and time points in six forms read in the machine's
// local zone. Fields of other types are left alone.
//
// Pure apart from the request and the record; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "client/db/user/tables.h"
#include "platform/error.h"
#include "platform/gotext/time.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "util/decimal/decimal.h"

namespace client::db::user {
class UserDb;
}

namespace client::api {

namespace form {

template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*member;
  std::string_view def{};
  bool required = false;
  constexpr FieldDesc Default(std::string_view d) const { return FieldDesc{key, member, d, required}; }
  constexpr FieldDesc Required() const { return FieldDesc{key, member, def, true}; }
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*member) {
  return FieldDesc<C, M>{key, member};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... f) {
  return std::tuple<F...>(f...);
}

// Conversions of one text into a field; false when the text does not fit the field's type.
bool ConvertBool(std::string_view s, bool& out);
bool ConvertInt(std::string_view s, int64_t& out);
bool ConvertUint(std::string_view s, uint64_t& out);
bool ConvertFloat(std::string_view s, double& out);
bool ConvertTime(std::string_view s, platform::gotext::Time& out);
bool ConvertDecimal(std::string_view s, ::util::decimal::Decimal& out);
// The machine's local zone at `unix_seconds` (its offset and abbreviation).
platform::gotext::Zone LocalZone(int64_t unix_seconds);

template <class M>
bool Convert(std::string_view s, M& out) {
  if constexpr (std::is_same_v<M, bool>) {
    return ConvertBool(s, out);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    int64_t v;
    if (!ConvertInt(s, v)) return false;
    out = static_cast<M>(v);  // a narrower field keeps the low bits
    return true;
  } else if constexpr (std::is_integral_v<M>) {
    uint64_t v;
    if (!ConvertUint(s, v)) return false;
    out = static_cast<M>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<M>) {
    double v;
    if (!ConvertFloat(s, v)) return false;
    out = static_cast<M>(v);
    return true;
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = std::string(s);
    return true;
  } else if constexpr (std::is_same_v<M, platform::gotext::Time>) {
    return ConvertTime(s, out);
  } else if constexpr (std::is_same_v<M, ::util::decimal::Decimal>) {
    return ConvertDecimal(s, out);
  } else {
    return true;  // other kinds are not filled from a form
  }
}

template <class M>
inline constexpr bool kIsList =
    std::is_same_v<M, std::vector<int64_t>> || std::is_same_v<M, std::vector<std::string>>;

// Fills one field; false on failure.
template <class R, class C, class M>
bool FillField(const platform::http::Values& values, R& rec, const FieldDesc<C, M>& f) {
  M& field = rec.*(f.member);
  const std::vector<std::string>* vs = values.Find(f.key);
  if (vs == nullptr || vs->empty()) {
    if (f.def.empty()) return !f.required;
    if constexpr (kIsList<M>) {
      field.clear();
      return true;
    } else {
      return Convert(f.def, field);
    }
  }
  // One empty value leaves any field as it is, a list included (no error even when the list
  // holds numbers).
  if (vs->size() == 1 && (*vs)[0].empty()) return true;
  if constexpr (kIsList<M>) {
    M out;
    for (const auto& v : *vs) {
      if constexpr (std::is_same_v<M, std::vector<int64_t>>) {
        int64_t x;
        if (!ConvertInt(v, x)) return false;
        out.push_back(x);
      } else {
        out.push_back(v);
      }
    }
    field = std::move(out);
    return true;
  } else {
    if (vs->size() == 1) return Convert((*vs)[0], field);
    return Convert(std::string_view(), field);
  }
}

template <class R>
bool Fill(const platform::http::Values& values, R& rec) {
  return std::apply([&](const auto&... f) { return (FillField(values, rec, f) && ...); }, R::FormFields());
}

}  // namespace form

// The paging base: page 1 and page size 20 unless the request says otherwise.
struct ReqBase {
  int64_t Page = 1;
  int64_t PageSize = 20;
  static constexpr auto FormFields() {
    return form::Fields(form::Field("page", &ReqBase::Page).Default("1"),
                        form::Field("page_size", &ReqBase::PageSize).Default("20"));
  }
};

// The base of routes that work for the selected wallet account; `User` is never read from the
// request.
struct ReqLoginBase : ReqBase {
  db::user::Account User;
};

// Page bounds for a page that reaches a query: a page below 1 is 1; a size below 1 is
// `default_size`; a size above 1,000 is 1,000.
void BoundPage(int64_t& page, int64_t& page_size, int64_t default_size = 20);

// Reads the form of `req` (query and URL-encoded body); false when it is malformed or too large.
bool ParseFormValues(platform::http::Request& req);
// The selected account, or `CurrentAccountErr` (also when there is no database).
platform::Result<db::user::Account> CurrentUser(const db::user::UserDb* db);

template <class R>
concept HasIsValid = requires(const R& r) {
  { r.IsValid() } -> std::same_as<platform::Result<void>>;
};

platform::Error InvalidParamsError();

template <class R>
platform::Result<void> ParseReqForm(platform::http::Request& req, R& rec, const db::user::UserDb* db = nullptr) {
  if (!ParseFormValues(req) || !form::Fill(req.Form(), rec)) return std::unexpected(InvalidParamsError());
  if constexpr (std::is_base_of_v<ReqLoginBase, R>) {
    auto user = CurrentUser(db);
    if (!user) return std::unexpected(user.error());
    rec.User = std::move(*user);
  }
  if constexpr (HasIsValid<R>) {
    if (auto r = rec.IsValid(); !r) return r;
  }
  return {};
}

}  // namespace client::api
