#include "ipfs/core/coredag/dagtransl.h"

namespace ipfs::core::coredag {

void InputEncParsers::AddParser(const std::string& ienc, const std::string& format, DagParser p) {
  parsers_[ienc][format] = std::move(p);
}

const DagParser* InputEncParsers::Find(const std::string& ienc, const std::string& format) const {
  auto e = parsers_.find(ienc);
  if (e == parsers_.end()) return nullptr;
  auto f = e->second.find(format);
  return f == e->second.end() ? nullptr : &f->second;
}

InputEncParsers& DefaultInputEncParsers() {
  static InputEncParsers table;
  return table;
}

}  // namespace ipfs::core::coredag
