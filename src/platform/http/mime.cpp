#include "platform/http/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace platform::http {

namespace {

struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension for binary search.
constexpr std::array kTypes = {
    ExtType{".7z", "application/x-7z-compressed"},
    ExtType{".aac", "audio/aac"},
    ExtType{".avi", "video/x-msvideo"},
    ExtType{".avif", "image/avif"},
    ExtType{".bmp", "image/bmp"},
    ExtType{".bz2", "application/x-bzip2"},
    ExtType{".css", "text/css; charset=utf-8"},
    ExtType{".csv", "text/csv; charset=utf-8"},
    ExtType{".doc", "application/msword"},
    ExtType{".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    ExtType{".epub", "application/epub+zip"},
    ExtType{".flac", "audio/flac"},
    ExtType{".gif", "image/gif"},
    ExtType{".gz", "application/gzip"},
    ExtType{".htm", "text/html; charset=utf-8"},
    ExtType{".html", "text/html; charset=utf-8"},
    ExtType{".ico", "image/vnd.microsoft.icon"},
    ExtType{".ics", "text/calendar; charset=utf-8"},
    ExtType{".jpeg", "image/jpeg"},
    ExtType{".jpg", "image/jpeg"},
    ExtType{".js", "text/javascript; charset=utf-8"},
    ExtType{".json", "application/json"},
    ExtType{".m4a", "audio/mp4"},
    ExtType{".md", "text/markdown; charset=utf-8"},
    ExtType{".mid", "audio/midi"},
    ExtType{".mjs", "text/javascript; charset=utf-8"},
    ExtType{".mkv", "video/x-matroska"},
    ExtType{".mov", "video/quicktime"},
    ExtType{".mp3", "audio/mpeg"},
    ExtType{".mp4", "video/mp4"},
    ExtType{".mpeg", "video/mpeg"},
    ExtType{".mpg", "video/mpeg"},
    ExtType{".odp", "application/vnd.oasis.opendocument.presentation"},
    ExtType{".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    ExtType{".odt", "application/vnd.oasis.opendocument.text"},
    ExtType{".oga", "audio/ogg"},
    ExtType{".ogg", "audio/ogg"},
    ExtType{".ogv", "video/ogg"},
    ExtType{".otf", "font/otf"},
    ExtType{".pdf", "application/pdf"},
    ExtType{".png", "image/png"},
    ExtType{".ppt", "application/vnd.ms-powerpoint"},
    ExtType{".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    ExtType{".rar", "application/vnd.rar"},
    ExtType{".rtf", "application/rtf"},
    ExtType{".svg", "image/svg+xml"},
    ExtType{".tar", "application/x-tar"},
    ExtType{".tif", "image/tiff"},
    ExtType{".tiff", "image/tiff"},
    ExtType{".ttf", "font/ttf"},
    ExtType{".txt", "text/plain; charset=utf-8"},
    ExtType{".wasm", "application/wasm"},
    ExtType{".wav", "audio/wav"},
    ExtType{".weba", "audio/webm"},
    ExtType{".webm", "video/webm"},
    ExtType{".webp", "image/webp"},
    ExtType{".woff", "font/woff"},
    ExtType{".woff2", "font/woff2"},
    ExtType{".xhtml", "application/xhtml+xml"},
    ExtType{".xls", "application/vnd.ms-excel"},
    ExtType{".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    ExtType{".xml", "text/xml; charset=utf-8"},
    ExtType{".yaml", "application/yaml"},
    ExtType{".yml", "application/yaml"},
    ExtType{".zip", "application/zip"},
};

bool IsWs(unsigned char c) { return c == '\t' || c == '\n' || c == 0x0c || c == '\r' || c == ' '; }

// A byte that never occurs in text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Compares `pattern` against `s` under `mask` (a 0xFF byte must match exactly, 0x00 is
// ignored, 0xDF matches both letter cases).
bool MaskedMatch(std::string_view s, std::string_view pattern, std::string_view mask) {
  if (s.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag opener: the name without regard to case, then a blank or ">".
bool HtmlSig(std::string_view rest, std::string_view tag) {
  if (rest.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(rest[i]);
    unsigned char b = static_cast<unsigned char>(tag[i]);
    if (std::isalpha(b) ? (std::toupper(a) != b) : (a != b)) return false;
  }
  unsigned char end = static_cast<unsigned char>(rest[tag.size()]);
  return end == ' ' || end == '>';
}

bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  if (box % 4 != 0 || box > d.size() || d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty() || ext.size() > 16) return "";
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), lower,
                             [](const ExtType& e, const std::string& k) { return e.ext < k; });
  if (it == kTypes.end() || it->ext != lower) return "";
  return std::string(it->type);
}

std::string_view PathExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, std::min(data.size(), kSniffLen));

  // Byte order marks come before anything else.
  if (StartsWith(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (StartsWith(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (StartsWith(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Markup is recognised after leading blanks.
  size_t i = 0;
  while (i < d.size() && IsWs(static_cast<unsigned char>(d[i]))) ++i;
  std::string_view rest = d.substr(i);
  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtmlTags) {
    if (HtmlSig(rest, tag)) return "text/html; charset=utf-8";
  }
  if (StartsWith(rest, "<?xml")) return "text/xml; charset=utf-8";

  if (StartsWith(d, "%PDF-")) return "application/pdf";
  if (StartsWith(d, "%!PS-Adobe-")) return "application/postscript";

  // Images.
  if (StartsWith(d, "GIF87a") || StartsWith(d, "GIF89a")) return "image/gif";
  if (StartsWith(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (StartsWith(d, "\xFF\xD8\xFF")) return "image/jpeg";
  if (StartsWith(d, "BM")) return "image/bmp";
  using namespace std::string_view_literals;
  if (MaskedMatch(d, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
    return "image/webp";
  }
  if (StartsWith(d, "\0\0\x01\0"sv) || StartsWith(d, "\0\0\x02\0"sv)) return "image/x-icon";

  // Audio and video.
  if (MaskedMatch(d, "FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) {
    return "audio/aiff";
  }
  if (StartsWith(d, "ID3")) return "audio/mpeg";
  if (StartsWith(d, "OggS\0"sv)) return "application/ogg";
  if (StartsWith(d, "MThd\0\0\0\x06"sv)) return "audio/midi";
  if (MaskedMatch(d, "RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) {
    return "video/avi";
  }
  if (MaskedMatch(d, "RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) {
    return "audio/wave";
  }
  if (IsMp4(d)) return "video/mp4";
  if (StartsWith(d, "\x1A\x45\xDF\xA3")) return "video/webm";

  // Fonts.
  if (StartsWith(d, "wOFF")) return "font/woff";
  if (StartsWith(d, "wOF2")) return "font/woff2";
  if (StartsWith(d, "OTTO")) return "font/otf";
  if (StartsWith(d, "\0\x01\0\0"sv)) return "font/ttf";
  if (StartsWith(d, "ttcf")) return "font/collection";

  // Archives.
  if (StartsWith(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (StartsWith(d, "PK\x03\x04")) return "application/zip";
  if (StartsWith(d, "Rar!\x1A\x07\0"sv) || StartsWith(d, "Rar!\x1A\x07\x01\0"sv)) {
    return "application/x-rar-compressed";
  }
  if (StartsWith(d, "\0asm"sv)) return "application/wasm";

  for (unsigned char c : d) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
