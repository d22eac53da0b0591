#include "engine/abci/client/client.h"

namespace engine::abci::client {

void ReqRes::SetCallback(std::function<void(const ResponsePtr&)> cb) {
  {
    platform::concurrency::ScopedLock lock(mtx_);
    if (!done_) {
      cb_ = std::move(cb);
      return;
    }
  }
  cb(Response);
}

std::function<void(const ResponsePtr&)> ReqRes::GetCallback() const {
  platform::concurrency::ScopedLock lock(mtx_);
  return cb_;
}

void ReqRes::SetDone() {
  platform::concurrency::ScopedLock lock(mtx_);
  done_ = true;
}

}  // namespace engine::abci::client
