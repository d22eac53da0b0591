// The application's process-wide start-up registrations and its codec, for callers that need
// nothing else of the application (its header brings every keeper and record type).
#pragma once

#include <memory>

namespace platform::amino {
class Codec;
}  // namespace platform::amino

namespace chain::node {

// The process-wide registrations of codecs, error codes and proposal kinds, in one fixed order;
// later calls do nothing. Start-up thread.
void InitApp();

// A new, unsealed codec: every basic's types, the vesting accounts, the framework's message and
// transaction interfaces and the engine's key types.
std::unique_ptr<platform::amino::Codec> MakeCodec();

}  // namespace chain::node
