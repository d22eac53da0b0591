// Multipart bodies (RFC 2046, as used by HTML forms and file uploads).
//
// `MultipartReader` walks the parts of a body as a stream: memory stays bounded by the part
// headers and a small look-ahead, whatever the size of the parts. `ReadMultipartForm` collects a
// whole form, keeping file parts in memory up to a budget and spilling the rest to temporary files
// that are removed when the form is destroyed. `MultipartWriter` builds a body.
// None of these types is thread-safe; each belongs to one request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/body_reader.h"
#include "platform/http/headers.h"
#include "platform/http/url.h"

namespace platform::http {

// The error for a form over its memory budget, as Go words it.
inline constexpr std::string_view kErrMessageTooLarge = "multipart: message too large";

class MultipartReader {
 public:
  // Largest accepted header block of one part.
  static constexpr size_t kMaxPartHeaderBytes = 64 * 1024;

  MultipartReader(BodyReader& body, std::string_view boundary);

  // Moves to the next part, skipping what is left of the current one. Returns false after the
  // closing delimiter. A body that ends before it, or malformed part headers, give an error.
  Result<bool> NextPart();
  // The headers of the current part.
  const Headers& PartHeader() const { return part_header_; }
  // The "name" parameter of the part's Content-Disposition when it is "form-data", else "".
  std::string FormName() const;
  // The base name (the text after the last '/' or '\') of the "filename" parameter, or "".
  std::string FileName() const;
  // Any parameter of the part's Content-Disposition, as sent.
  std::string DispositionParam(std::string_view name) const;
  // Reads data of the current part: 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  enum class State { kStart, kInPart, kPartDone, kEnd };
  Result<bool> Fill();
  // Finds the next real delimiter at or after `from`; npos when the buffer holds none yet.
  // Sets `need_more` when a candidate sits too close to the buffer's end to decide.
  size_t FindDelimiter(size_t from, bool& need_more) const;
  void Compact();

  BodyReader& body_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  size_t search_from_ = 0;
  bool eof_ = false;
  State state_ = State::kStart;
  Headers part_header_;
  std::string disposition_;
  std::vector<std::pair<std::string, std::string>> disposition_params_;
};

class MultipartForm;

// One uploaded file of a form. Its content lives in memory or in a temporary file that is
// deleted with this object.
class FileHeader {
 public:
  FileHeader() = default;
  FileHeader(const FileHeader&) = delete;
  FileHeader& operator=(const FileHeader&) = delete;
  ~FileHeader();

  std::string filename;
  Headers header;
  int64_t size = 0;

  bool InMemory() const { return temp_path_.empty(); }
  // The path of the temporary file, or "" when the content is in memory.
  const std::string& TempPath() const { return temp_path_; }
  // The whole content.
  Result<std::string> ReadAll() const;

 private:
  friend Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(BodyReader&, std::string_view,
                                                                  int64_t);
  std::string content_;
  std::string temp_path_;
};

class MultipartForm {
 public:
  Values value;
  std::map<std::string, std::vector<std::unique_ptr<FileHeader>>, std::less<>> file;
};

// Reads a whole multipart/form-data body. File parts are kept in memory while their total stays
// within `max_memory` bytes; a file that does not fit goes to a temporary file. Non-file values
// may use `max_memory` plus 10 MiB in all, and a form may hold at most 1000 parts; beyond either
// limit the read fails with `kErrMessageTooLarge`.
Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(BodyReader& body,
                                                         std::string_view boundary,
                                                         int64_t max_memory);

// Builds a multipart body in memory.
class MultipartWriter {
 public:
  // A random boundary unless one is given.
  explicit MultipartWriter(std::string boundary = {});
  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string FormDataContentType() const;
  // A part with the given headers and content.
  void WritePart(const Headers& header, std::string_view content);
  // A form field.
  void WriteField(std::string_view name, std::string_view value);
  // A file field with Content-Type "application/octet-stream".
  void WriteFile(std::string_view field, std::string_view filename, std::string_view content);
  // Writes the closing delimiter and returns the body; the writer is then empty.
  std::string Finish();

 private:
  std::string boundary_;
  std::string out_;
};

// Escapes '\' and '"' for a quoted header parameter.
std::string EscapeQuotes(std::string_view s);

}  // namespace platform::http
