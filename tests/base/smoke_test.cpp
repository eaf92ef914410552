/*
 * Only checks that the broadcast, json and log headers compile and link together.
 */
#include <gtest/gtest.h>
#include "base/broadcast.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
TEST(Smoke, Builds) { SUCCEED(); }
