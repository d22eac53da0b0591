// The reference application's module set: its home folders, its 13 module basics (the only place
// where the minting, upgrade, governance, evidence and crisis basics are gathered), the
// permissions of its module accounts and the module accounts that may receive coins. The chain
// application has its own list; these values are built at start and read by nothing else.
//
// Init runs once at start, after the listed modules and their proposal handler pairs are
// initialised; the values are then constant and any thread may read them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "framework/types/module/module.h"

namespace framework::simapp {

struct Values {
  std::string DefaultCLIHome;   // "$HOME/.simapp" expanded; "/.simapp" when HOME is unset
  std::string DefaultNodeHome;  // the same
  framework::types::module::BasicManager ModuleBasics;
  std::map<std::string, std::vector<std::string>> maccPerms;
  std::map<std::string, bool> allowedReceivingModAcc;
};

// Builds the values once (later calls do nothing); the governance basic takes the
// parameter-change, community-pool-spend and upgrade proposal handler pairs, so those must exist.
void Init();
// The values Init built; raises "simapp used before Init" before it.
const Values& Get();

// "$HOME/.simapp" with HOME expanded (an unset variable expands to nothing).
std::string ExpandHome();

}  // namespace framework::simapp
