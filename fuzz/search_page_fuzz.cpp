// Feeds arbitrary pages to the magnet search's page counters (the first byte picks the
// counter): none may crash, whatever the markup, its nesting or its encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/api/torrents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using client::api::torrents::Parser;
  const Parser parsers[] = {Parser::kResultText, Parser::kPagerPath, Parser::kPagerQuery};
  const Parser p = parsers[data[0] % 3];
  (void)client::api::torrents::CountPage(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), p);
  return 0;
}
