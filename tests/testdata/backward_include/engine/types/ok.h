#pragma once
#include "platform/kv/db.h"
#include "engine/types/other.h"
#include <vector>
