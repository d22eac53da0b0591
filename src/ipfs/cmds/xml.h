// Reading XML elements back into values. An element becomes a JSON value: an element with child
// elements an object (children of the same name gathered into a list), a leaf its text. Leaf
// texts follow the target type's own fields where it declares them. Attributes, comments,
// processing instructions and declarations are skipped.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ipfs::cmds::detail {

enum class XmlScan { kComplete, kNeedMore };

// Parses the first element of `text` into JSON. `schema` is the JSON form of a zero value of the
// target type (empty when there is none): where it has a text the leaf stays a text, where it
// has a number or boolean the leaf is written as one, where it has a list the children always
// form a list; elsewhere leaves that read as numbers or booleans become them. On success sets
// `consumed` (bytes up to the end of the element). kNeedMore means the element is incomplete.
platform::Result<XmlScan> ParseXmlElement(std::string_view text, std::string_view schema,
                                          size_t& consumed, std::string& json);

}  // namespace ipfs::cmds::detail
