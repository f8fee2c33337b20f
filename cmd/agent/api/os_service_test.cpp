#include "api/os_service.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { SUCCEED(); }
