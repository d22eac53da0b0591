// Feeds arbitrary pages to the magnet search's page counters (the first byte picks the
// counter): none may crash, whatever the markup, its nesting or its encoding.
//
// A first byte below 0x80 gives the page as it is. From 0x80 up the bytes that follow build the
// page instead, one step each: open or close an element, add an attribute, add text, or open
// one of the nests of elements the sites' pages put their counts in. The HTML parser and its
// path queries tell the fuzzer nothing while a page is still short of the nest a counter reads,
// so random markup alone would almost never get there; built pages do, and then the bytes
// choose what the counter finds in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/torrents.h"
#include "input_bytes.h"

namespace {

class PageBuilder {
 public:
  PageBuilder(const uint8_t* data, size_t size) : in_(data, size) {}

  std::string Build() {
    while (!in_.Empty()) Step(Byte());
    EndTag();
    while (!open_.empty()) Close();
    return out_;
  }

 private:
  uint8_t Byte() { return in_.Byte(); }
  std::string Raw(size_t most) { return in_.Text(most); }
  std::string Number() {
    static const char* const kNumbers[] = {"0", "1", "12", "1234", "-5", "99999999999999999999", "9223372036854775807", "x"};
    const uint8_t c = Byte();
    return c < 0x80 ? kNumbers[c % 8] : std::to_string(c);
  }

  // The start tag of the innermost element is left open so that attributes can follow it.
  void EndTag() {
    if (inTag_) out_ += '>';
    inTag_ = false;
  }
  void Open(std::string_view tag) {
    EndTag();
    out_ += '<';
    out_ += tag;
    open_.emplace_back(tag);
    inTag_ = true;
  }
  void Close() {
    EndTag();
    if (open_.empty()) return;
    out_ += "</" + open_.back() + ">";
    open_.pop_back();
  }
  // `count` empty siblings, so that the next element is at the place a path names.
  void Siblings(std::string_view tag, int count) {
    for (int i = 0; i < count; ++i) {
      Open(tag);
      Close();
    }
  }
  void Attribute() {
    static const char* const kNames[] = {"id", "class", "href", "title"};
    const uint8_t c = Byte();
    std::string value;
    switch (c % 8) {
      case 0:
        value = "wall";
        break;
      case 1:
        value = "content";
        break;
      case 2:
        value = "/search/k/page/" + Number() + "/";
        break;
      case 3:
        value = "/search?keyword=k&page=" + Number();
        break;
      case 4:
        value = "page";
        break;
      default:
        value = Raw(12);
    }
    if (!inTag_) return;
    out_ += std::string(" ") + kNames[(c >> 3) % 4] + "=\"" + value + "\"";
  }
  void Text() {
    EndTag();
    const uint8_t c = Byte();
    switch (c % 6) {
      case 0:
        out_ += "大约";
        break;
      case 1:
        out_ += "条结果";
        break;
      case 2:
        out_ += Number();
        break;
      case 3:
        out_ += "&amp;";
        break;
      default:
        out_ += Raw(16);
    }
  }
  // The nests the counters read: under the element with id "wall"; the second of body's
  // elements, its first, its second; the element with id "content"; body's first element, its
  // fifth, and the second two levels down.
  void Nest(uint8_t which) {
    switch (which % 4) {
      case 0:
        Open("div");
        out_ += " id=\"wall\"";
        Open("div");
        Open("span");
        break;
      case 1:
        Siblings("div", 1);
        Open("div");
        Open("div");
        Siblings("div", 1);
        Open("div");
        break;
      case 2:
        Open("div");
        out_ += " id=\"content\"";
        Siblings("div", 2);
        Open("div");
        break;
      default:
        Open("div");
        Siblings("div", 4);
        Open("div");
        Open("div");
        Open("div");
        Siblings("div", 1);
        Open("div");
    }
  }

  void Step(uint8_t b) {
    static const char* const kTags[] = {"div", "span", "a", "table", "tbody", "tr", "td", "nav", "ul", "li", "p", "html", "body", "script"};
    switch (b >> 4) {
      case 0:
      case 1:
      case 2:
        Open(kTags[b % 14]);
        break;
      case 3:
      case 4:
        Close();
        break;
      case 5:
      case 6:
        Attribute();
        break;
      case 7:
      case 8:
        Text();
        break;
      case 9:
        Siblings(kTags[b % 14], 1 + Byte() % 9);
        break;
      case 10:
        Nest(b);
        break;
      default:
        EndTag();
        out_ += Raw(8);
    }
  }

  fuzz::InputBytes in_;
  std::string out_;
  std::vector<std::string> open_;
  bool inTag_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using client::api::torrents::Parser;
  const Parser parsers[] = {Parser::kResultText, Parser::kPagerPath, Parser::kPagerQuery};
  const Parser p = parsers[data[0] % 3];
  if (data[0] < 0x80) {
    (void)client::api::torrents::CountPage(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), p);
    return 0;
  }
  const std::string page = PageBuilder(data + 1, size - 1).Build();
  (void)client::api::torrents::CountPage(page, p);
  return 0;
}
