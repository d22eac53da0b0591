// Tar streams: a writer of POSIX ustar headers (with PAX extension records where a name, a link
// name or a size does not fit, or a name is not ASCII) and a reader that yields each entry's
// header, its raw 512-byte header blocks and its content.
//
// The reader trusts nothing it reads: header checksums are verified, numbers are bounded by
// their fields, extension records are capped at kMaxSpecialFileSize bytes, and content is read
// only as the caller asks for it. One writer or reader belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/http/body_reader.h"

namespace ipfs::tar {

using platform::Error;
using platform::Result;

inline constexpr size_t kBlockSize = 512;
// The largest PAX or GNU long-name record the reader accepts.
inline constexpr int64_t kMaxSpecialFileSize = 1 << 20;

inline constexpr char TypeReg = '0';
inline constexpr char TypeRegA = '\0';
inline constexpr char TypeLink = '1';
inline constexpr char TypeSymlink = '2';
inline constexpr char TypeChar = '3';
inline constexpr char TypeBlock = '4';
inline constexpr char TypeDir = '5';
inline constexpr char TypeFifo = '6';
inline constexpr char TypeXHeader = 'x';
inline constexpr char TypeXGlobalHeader = 'g';
inline constexpr char TypeGNULongName = 'L';
inline constexpr char TypeGNULongLink = 'K';

struct Header {
  char Typeflag = TypeReg;
  std::string Name;
  std::string Linkname;
  int64_t Size = 0;
  int64_t Mode = 0;
  int64_t Uid = 0, Gid = 0;
  std::string Uname, Gname;
  int64_t ModTime = 0;  // seconds since the epoch
};

// "archive/tar: invalid header".
const Error& ErrHeader();
// "archive/tar: write too long".
const Error& ErrWriteTooLong();

// Where bytes go; the first failure ends the stream.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> Write(std::string_view data) = 0;
};

class Writer {
 public:
  explicit Writer(Sink& out) : out_(out) {}
  // Ends the previous entry (padding it) and writes `h`; its content follows through Write.
  Result<void> WriteHeader(const Header& h);
  Result<void> Write(std::string_view data);
  // Ends the last entry and writes the two zero blocks that end an archive.
  Result<void> Close();

 private:
  Result<void> finishEntry();
  Result<void> writeBlock(const Header& h, char type, const std::string& name);
  Sink& out_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
};

// One ustar header block for `h` with `name` in place of its name (the block's checksum
// filled); "" when a field cannot hold its value.
std::string EncodeHeaderBlock(const Header& h, std::string_view name);

class Reader {
 public:
  explicit Reader(platform::http::BodyReader& in) : in_(in) {}
  // The next entry (extension records applied), or none at the end of the archive.
  Result<std::optional<Header>> Next();
  // The header blocks of the entry Next returned, extension entries included, as read.
  const std::string& RawHeader() const { return raw_; }
  // Reads the current entry's content; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  Result<bool> readFull(char* buf, size_t n);
  Result<void> skip(int64_t n);
  platform::http::BodyReader& in_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
  bool end_ = false;
  std::string raw_;
};

}  // namespace ipfs::tar
