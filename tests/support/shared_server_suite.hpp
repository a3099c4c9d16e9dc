#pragma once
// A test suite whose cases share one in-process server: started before the suite's first
// case and ended after its last, so each case pays for its requests, not for a server.

#include <gtest/gtest.h>

#include "in_process_server.hpp"

namespace korvane::test {

class SharedServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new InProcessServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static inline InProcessServer* server_ = nullptr;
};

}  // namespace korvane::test
