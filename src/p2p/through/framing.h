// Frames of the through protocol: an unsigned varint length, then that many bytes of one encoded
// `Through` message. Readers take at most 4096 bytes per frame into a buffer borrowed from the
// process-wide pool; writers impose no limit. Also the two conversions between a message's peer
// record and a peer's id and addresses.
//
// A reader serves one stream for one exchange, on one task at a time; Close gives the buffer
// back and is safe to call twice.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"
#include "p2p/through/pb/through.h"
#include "platform/bytes.h"
#include "platform/concurrency/awaitable.h"
#include "platform/error.h"

namespace p2p::through {

inline constexpr size_t kMaxFrameSize = 4096;

const platform::Error& ErrMessageTooLarge();  // "Message too large"
const platform::Error& ErrNilPeer();          // "nil peer"
// The varint decoder's overflow: "binary: varint overflows a 64-bit integer".
const platform::Error& ErrVarintOverflow();
// A frame body cut short: "unexpected EOF".
const platform::Error& ErrUnexpectedEOF();

class delimitedReader {
 public:
  explicit delimitedReader(core::network::NetStream& r);
  ~delimitedReader() { Close(); }
  delimitedReader(const delimitedReader&) = delete;
  delimitedReader& operator=(const delimitedReader&) = delete;

  // One byte from the stream, with the read's error.
  platform::concurrency::Task<platform::Result<uint8_t>> ReadByte();
  // Reads one frame and decodes it into `msg` (emptied first). The end of the stream before or
  // inside the length gives the stream's end-of-file error; inside the body, "unexpected EOF"
  // when some body bytes came and end-of-file when none did. A length above 4096 fails with
  // "Message too large" before any body byte is read.
  platform::concurrency::Task<platform::Result<void>> ReadMsg(pb::Through& msg);
  void Close();

 private:
  core::network::NetStream& r_;
  platform::Bytes buf_;
  bool open_ = true;
};

// Writes `msg` as one frame: the length prefix in one write, the bytes in a second. An encoding
// error or a failed first write ends it with nothing further written.
platform::concurrency::Task<platform::Result<void>> WriteMsg(core::network::NetStream& w, const pb::Through& msg);

// The peer id and the addresses that parse, in order (the others dropped). Fails with "nil peer"
// for no record and with the multihash check's error for an id that is not one.
platform::Result<std::pair<core::peer::ID, std::vector<multiaddr::Multiaddr>>> peerToPeerInfo(const pb::Through_Peer* p);
pb::Through_Peer peerInfoToPeer(const core::peer::ID& id, const std::vector<multiaddr::Multiaddr>& addrs);

}  // namespace p2p::through
