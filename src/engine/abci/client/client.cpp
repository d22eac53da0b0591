#include "engine/abci/client/client.h"

namespace engine::abci::client {

void ReqRes::SetCallback(std::function<void(const ResponsePtr&)> cb) {
  {
    std::lock_guard lock(mtx_);
    if (!done_) {
      cb_ = std::move(cb);
      return;
    }
  }
  cb(Response);
}

std::function<void(const ResponsePtr&)> ReqRes::GetCallback() const {
  std::lock_guard lock(mtx_);
  return cb_;
}

void ReqRes::SetDone() {
  std::lock_guard lock(mtx_);
  done_ = true;
}

}  // namespace engine::abci::client
