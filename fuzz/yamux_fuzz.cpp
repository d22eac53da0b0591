// yamux frames as a peer sends them, read by a real session (see muxer_session.h): the first
// byte picks the session's side, the second the size of the pieces the bytes arrive in.
#include "muxer_session.h"
#include "p2p/muxer/yamux/yamux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::muxer::yamux::Config cfg;
  cfg.EnableKeepAlive = false;
  p2p::muxer::yamux::Transport t(cfg);
  fuzz::RunMuxerSession(t, data, size);
  return 0;
}
