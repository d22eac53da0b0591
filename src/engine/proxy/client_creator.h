// Makes the application clients of the engine's connections. The local creator holds the one
// application and one lock; every client it makes shares both, so the application runs one
// method at a time whichever connection asked.
#pragma once

#include <memory>

#include "engine/abci/client/client.h"
#include "engine/abci/types/application.h"
#include "platform/concurrency/mutex.h"

namespace engine::proxy {

class ClientCreator {
 public:
  virtual ~ClientCreator() = default;
  virtual platform::Result<std::shared_ptr<abci::client::Client>> NewABCIClient() = 0;
};

class LocalClientCreator final : public ClientCreator {
 public:
  explicit LocalClientCreator(std::shared_ptr<abci::types::Application> app)
      : mtx_(std::make_shared<platform::concurrency::Mutex>()), app_(std::move(app)) {}

  // A new in-process client over the creator's lock and application; never fails.
  platform::Result<std::shared_ptr<abci::client::Client>> NewABCIClient() override;

 private:
  std::shared_ptr<platform::concurrency::Mutex> mtx_;
  std::shared_ptr<abci::types::Application> app_;
};

inline std::shared_ptr<ClientCreator> NewLocalClientCreator(
    std::shared_ptr<abci::types::Application> app) {
  return std::make_shared<LocalClientCreator>(std::move(app));
}

}  // namespace engine::proxy
