#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "support/TestSupport.h"

namespace vodedetest
{
// A rig on a loopback address of its own and a client to subscribe to it.
class NetClientFixture : public ::testing::Test
{
protected:
    void startRig (const std::function<void (vodederig::UdpRigOptions&)>& setup = {})
    {
        if (setup)
            rig.update (setup);
        ASSERT_TRUE (rig.startOnOwnLoopback());
    }

    void connect (const juce::String& password = {}, uint32_t stream = 1)
    {
        client.connect (juce::String (rig.address()), rig.port(), password, stream);
    }

    bool waitStatus (corvane::vodede::VodedeNetClient::Status s, int timeoutMs = 10000)
    {
        return pumpUntil ([&] { return client.status() == s; }, timeoutMs);
    }

    void connectAndReceive (const juce::String& password = {})
    {
        connect (password);
        ASSERT_TRUE (waitStatus (corvane::vodede::VodedeNetClient::Status::Receiving));
        ASSERT_TRUE (client.isLive());
    }

    int subscribes() const { return rig.count (vodederig::UdpRigEvent::Kind::Subscribe); }
    int unsubscribes() const { return rig.count (vodederig::UdpRigEvent::Kind::Unsubscribe); }

    vodederig::RigUdpServer rig;
    corvane::vodede::VodedeNetClient client; // destroyed first, while the rig still listens
};
} // namespace vodedetest
