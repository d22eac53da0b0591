#include "platform/kv/db.h"
#include "framework/types/coin.h"
