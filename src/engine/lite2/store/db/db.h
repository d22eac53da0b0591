// The trusted store over an ordered key-value database. Keys are "sh/<prefix>/<height>" for
// headers and "vs/<prefix>/<height>" for validator sets, the height as 20 zero-padded decimal
// digits so that byte order is height order; values are the records' length-prefixed Amino
// encodings. The store keeps no state besides the database handle and its codec, so it is as
// safe for concurrent use as the database; a save is two separate writes, so a reader may see
// the header of a height before the validator set saved with it.
#pragma once

#include <memory>
#include <string>

#include "engine/lite2/store/store.h"
#include "platform/kv/db.h"

namespace engine::lite2::store::db {

std::unique_ptr<Store> New(std::shared_ptr<platform::kv::DB> db, std::string prefix);

}  // namespace engine::lite2::store::db
