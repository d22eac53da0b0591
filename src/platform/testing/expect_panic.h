// Test helper: EXPECT_PANIC(statement, text) checks that the statement raises platform::Panic
// with exactly `text`. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"

#define EXPECT_PANIC(stmt, text)                                      \
  do {                                                                \
    try {                                                             \
      stmt;                                                           \
      ADD_FAILURE() << "no failure raised";                           \
    } catch (const ::platform::Panic& zuln_panic_) {                  \
      EXPECT_EQ(std::string(zuln_panic_.what()), std::string(text));  \
    }                                                                 \
  } while (0)
