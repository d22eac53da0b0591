// The start-up registrations of the modules the application does not mount: after InitApp the
// governance registry holds every proposal kind, and the dormant modules' codecs and error codes
// are in place.
#include <gtest/gtest.h>

#include <string>

#include "chain/node/app.h"
#include "framework/types/errors/errors.h"
#include "framework/x/evidence/types/types.h"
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
  for (const char* name : {"framework/SoftwareUpgradeProposal", "framework/CancelSoftwareUpgradeProposal",
                           "framework/ParameterChangeProposal"}) {
    EXPECT_NE(fx::gov::types::ModuleCdc().LookupName(name), nullptr) << name;
  }
  EXPECT_NE(fx::upgrade::types::ModuleCdc().LookupName("framework/Plan"), nullptr);
  EXPECT_NE(fx::evidence::types::ModuleCdc().LookupName("framework/MsgSubmitEvidence"), nullptr);
  EXPECT_NE(fx::evidence::types::TestingCdc().LookupName("test/TestEquivocationEvidence"), nullptr);
  EXPECT_TRUE(fx::mint::types::ModuleCdc().Sealed());
  // The evidence codes are taken: a second module claiming one stops the start.
  for (uint32_t code = 1; code <= 4; ++code) {
    EXPECT_THROW(framework::types::errors::Register("evidence", code, "again"), platform::Panic) << code;
  }
  EXPECT_TRUE(fx::mint::AppModuleBasic().ValidateGenesis(fx::mint::AppModuleBasic().DefaultGenesis()));
}

}  // namespace
}  // namespace chain::node
