#include "platform/encoding/inflate.h"

#include <zlib.h>

#include <string>

namespace platform::encoding {

Result<Bytes> Inflate(ByteView data, Compression format, size_t max_out) {
  const bool gz = format == Compression::kGzip;
  const char* header = gz ? "gzip: invalid header" : "zlib: invalid header";
  const char* checksum = gz ? "gzip: invalid checksum" : "zlib: invalid checksum";
  if (data.size() < (gz ? 10u : 2u)) {
    return Err(data.empty() ? std::string("EOF") : std::string("unexpected EOF"));
  }
  if (gz && (data[0] != 0x1f || data[1] != 0x8b || data[2] != 8)) return Err(header);
  if (!gz && ((data[0] & 0x0f) != 8 || ((data[0] << 8) | data[1]) % 31 != 0 || (data[1] & 0x20))) {
    return Err(header);  // not deflate, a bad check, or a preset dictionary
  }
  z_stream zs{};
  if (inflateInit2(&zs, gz ? 15 + 16 : 15) != Z_OK) return Err("inflate: cannot start");
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  Bytes out;
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    if (out.size() >= max_out + 1) break;
    size_t have = out.size();
    size_t grow = std::min<size_t>(std::max<size_t>(have, 4096), max_out + 1 - have);
    out.resize(have + grow);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(grow);
    r = inflate(&zs, Z_NO_FLUSH);
    out.resize(have + grow - zs.avail_out);
    if (r == Z_BUF_ERROR && zs.avail_in == 0) r = Z_DATA_ERROR + 100;  // input ended early
    if (r != Z_OK && r != Z_STREAM_END) break;
  }
  inflateEnd(&zs);
  if (r == Z_STREAM_END) return out;
  if (out.size() > max_out) {
    return Err("decompressed data exceeds " + std::to_string(max_out) + " bytes");
  }
  if (r == Z_DATA_ERROR + 100) return Err("unexpected EOF");
  if (r == Z_DATA_ERROR && zs.msg != nullptr &&
      std::string(zs.msg).find("check") != std::string::npos) {
    return Err(checksum);
  }
  return Err("flate: corrupt input");
}

}  // namespace platform::encoding
