// Column declarations shared by the chain-side tables: the declared types and the NOT NULL
// defaults that every table of the index uses (a required text column defaults to "", a
// required number to 0, unless the table states another default).
#pragma once

#include <string>
#include <string_view>

#include "platform/sql/orm.h"

namespace chain::db::cols {

using platform::sql::ColumnOptions;
using platform::sql::Value;

// The row key: integer NOT NULL PRIMARY KEY AUTOINCREMENT.
inline ColumnOptions Key() {
  return {.primary_key = true, .autoincrement = true, .not_null = true, .sql_type = "integer"};
}

// A nullable column of the declared type.
inline ColumnOptions Opt(std::string_view type) { return {.sql_type = type}; }
// A nullable column with a default.
inline ColumnOptions OptDefault(std::string_view type, Value def) {
  return {.default_value = std::move(def), .sql_type = type};
}
// A required column; its default is the zero of its kind unless given.
inline ColumnOptions Req(std::string_view type) {
  bool text = type.starts_with("varchar") || type == "text";
  return {.not_null = true,
          .default_value = text ? Value(std::string()) : Value(int64_t(0)),
          .sql_type = type};
}
inline ColumnOptions ReqDefault(std::string_view type, Value def) {
  return {.not_null = true, .default_value = std::move(def), .sql_type = type};
}

inline ColumnOptions Unique(ColumnOptions o) {
  o.unique = true;
  return o;
}
inline ColumnOptions Indexed(ColumnOptions o) {
  o.index = true;
  return o;
}
inline ColumnOptions Group(ColumnOptions o, std::string_view group) {
  o.unique_group = group;
  return o;
}

inline constexpr std::string_view kText = "varchar(255)";
inline constexpr std::string_view kLongText = "text";
inline constexpr std::string_view kBig = "bigint";
inline constexpr std::string_view kInt = "integer";

}  // namespace chain::db::cols
