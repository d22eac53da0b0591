#include "platform/ipld/node.h"

namespace platform::ipld {

const Error& ErrNotProtobuf() {
  static const auto* e = new Error("expected protobuf dag node");
  return *e;
}

const Error& ErrLinkNotFound() {
  static const auto* e = new Error("no link by that name");
  return *e;
}

const Error& ErrNotFound() {
  static const auto* e = new Error("merkledag: not found");
  return *e;
}

Result<Link> MakeLink(const Node& n, std::string name) {
  auto size = n.Size();
  if (!size) return std::unexpected(size.error());
  return Link{std::move(name), *size, n.Cid()};
}

}  // namespace platform::ipld
