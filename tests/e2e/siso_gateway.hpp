#pragma once
// opcgate with SISO as group T1, and our client connected once T1 is served.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "opcua/client.hpp"
#include "workbench.hpp"

namespace e2e {

class SisoThroughGateway : public ::testing::Test {
  protected:
    void start(const std::string& speed) {
        gateway = std::make_unique<Gateway>(speed);
        model = start_model("SISO", gateway->model_port(), "T1");
        client.connect(gateway->endpoint());
        // The folder exists once the model has registered.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            try {
                if (!client.browse(opcua::NodeId(2, "T1")).empty())
                    break;
            } catch (const opcua::StatusError& error) {
                ASSERT_EQ(error.status(), opcua::status::BadNodeIdUnknown) << error.what();
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "T1 did not appear";
            std::this_thread::sleep_for(50ms);
        }
    }

    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<ChildProcess> model;
    opcua::Client client;
};

}  // namespace e2e
