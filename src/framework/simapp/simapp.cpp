#include "framework/simapp/simapp.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "framework/x/auth/module.h"
#include "framework/x/bank/module.h"
#include "framework/x/crisis/crisis.h"
#include "framework/x/distribution/client/proposal_handler.h"
#include "framework/x/distribution/module.h"
#include "framework/x/evidence/module.h"
#include "framework/x/genutil/genutil.h"
#include "framework/x/gov/module.h"
#include "framework/x/mint/module.h"
#include "framework/x/params/client/proposal_handler.h"
#include "framework/x/params/types/proposal.h"
#include "framework/x/slashing/module.h"
#include "framework/x/staking/module.h"
#include "framework/x/supply/module.h"
#include "framework/x/upgrade/client/proposal_handler.h"
#include "framework/x/upgrade/module.h"
#include "platform/error.h"

namespace framework::simapp {

namespace fx = framework::x;

namespace {
std::once_flag gOnce;
std::unique_ptr<const Values> gValues;  // written once under gOnce, then only read
}  // namespace

std::string ExpandHome() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.simapp";
}

void Init() {
  std::call_once(gOnce, [] {
    auto v = std::make_unique<Values>();
    v->DefaultCLIHome = ExpandHome();
    v->DefaultNodeHome = ExpandHome();
    auto gov = std::make_shared<fx::gov::AppModuleBasic>(fx::gov::NewAppModuleBasic({
        fx::params::client::ProposalHandler(),
        fx::distribution::client::ProposalHandler(),
        fx::upgrade::client::ProposalHandler(),
    }));
    v->ModuleBasics = framework::types::module::NewBasicManager({
        std::make_shared<fx::auth::AppModuleBasic>(),
        std::make_shared<fx::supply::AppModuleBasic>(),
        std::make_shared<fx::genutil::AppModuleBasic>(),
        std::make_shared<fx::bank::AppModuleBasic>(),
        std::make_shared<fx::staking::AppModuleBasic>(),
        std::make_shared<fx::mint::AppModuleBasic>(),
        std::make_shared<fx::distribution::AppModuleBasic>(),
        gov,
        std::make_shared<fx::params::AppModuleBasic>(),
        std::make_shared<fx::crisis::AppModuleBasic>(),
        std::make_shared<fx::slashing::AppModuleBasic>(),
        std::make_shared<fx::upgrade::AppModuleBasic>(),
        std::make_shared<fx::evidence::AppModuleBasic>(),
    });
    v->maccPerms = {
        {"fee_collector", {}},
        {"distribution", {}},
        {"mint", {"minter"}},
        {"bonded_tokens_pool", {"burner", "staking"}},
        {"not_bonded_tokens_pool", {"burner", "staking"}},
        {"gov", {"burner"}},
    };
    v->allowedReceivingModAcc = {{"distribution", true}};
    gValues = std::move(v);
  });
}

const Values& Get() {
  if (!gValues) throw platform::Panic("simapp used before Init");
  return *gValues;
}

}  // namespace framework::simapp
