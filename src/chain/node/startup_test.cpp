// The start-up registrations of the modules the application does not mount: after InitApp the
// governance registry holds every proposal kind, and the dormant modules' codecs and error codes
// are in place.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chain/node/app.h"
#include "framework/types/errors/errors.h"
#include "framework/x/evidence/types/types.h"
#include "framework/simapp/simapp.h"
#include "framework/x/gov/module.h"
#include "framework/x/gov/types/types.h"
#include "framework/x/mint/module.h"
#include "framework/x/upgrade/types/types.h"

namespace chain::node {
namespace {

namespace fx = framework::x;

TEST(StartUp, DormantModulesRegisterOnceInTheirPlace) {
  InitApp();
  InitApp();  // a second call changes nothing
  for (const char* kind : {"Text", "ParameterChange", "CommunityPoolSpend", "SoftwareUpgrade", "CancelSoftwareUpgrade"}) {
    EXPECT_TRUE(fx::gov::types::IsValidProposalType(kind)) << kind;
  }
  for (const char* name : {"framework/TextProposal", "framework/SoftwareUpgradeProposal",
                           "framework/CancelSoftwareUpgradeProposal", "framework/ParameterChangeProposal",
                           "framework/CommunityPoolSpendProposal"}) {
    EXPECT_NE(fx::gov::types::ModuleCdc().LookupName(name), nullptr) << name;
  }
  EXPECT_NE(fx::upgrade::types::ModuleCdc().LookupName("framework/Plan"), nullptr);
  EXPECT_NE(fx::evidence::types::ModuleCdc().LookupName("framework/MsgSubmitEvidence"), nullptr);
  EXPECT_NE(fx::evidence::types::TestingCdc().LookupName("test/TestEquivocationEvidence"), nullptr);
  EXPECT_TRUE(fx::mint::types::ModuleCdc().Sealed());
  // Every codespace of these modules is taken: a second module claiming one of its codes, or a
  // second registration of a proposal kind, stops the start.
  for (const auto& [codespace, last] : std::vector<std::pair<std::string, uint32_t>>{
           {"slashing", 7}, {"gov", 8}, {"evidence", 4}, {"params", 6}}) {
    for (uint32_t code = 1; code <= last; ++code) {
      EXPECT_THROW(framework::types::errors::Register(codespace, code, "again"), platform::Panic) << codespace << code;
    }
  }
  EXPECT_THROW(fx::gov::types::RegisterProposalType("SoftwareUpgrade"), platform::Panic);
  // The reference application's list is built last, with all three proposal handler pairs.
  const auto& simapp = framework::simapp::Get();
  EXPECT_EQ(simapp.ModuleBasics.size(), 13u);
  const auto* gov = dynamic_cast<const fx::gov::AppModuleBasic*>(simapp.ModuleBasics.at("gov").get());
  ASSERT_NE(gov, nullptr);
  for (const auto& ph : gov->ProposalHandlers()) EXPECT_TRUE(ph.CLIHandler && ph.RESTHandler);
  EXPECT_TRUE(fx::mint::AppModuleBasic().ValidateGenesis(fx::mint::AppModuleBasic().DefaultGenesis()));
}

}  // namespace
}  // namespace chain::node
