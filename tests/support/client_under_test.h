// A CRp1210Client that a test sets up field by field, without a connect:
// protocol, IDs, modes, queues. Its queues are the real ones.
#pragma once

#include "api/client.h"

namespace velko_test {

class ClientUnderTest : public velko_rp1210::CRp1210Client {
public:
    explicit ClientUnderTest(velko_rp1210::RP1210_PROTOCOL protocol, uint8_t clientId = 3,
                             uint32_t rxSize = 8192)
    {
        SetProtocol(protocol);
        SetClientId(clientId);
        SetQueueSizes(8192, rxSize);
    }

    using CClient::SetClientId;
    using CClient::SetDriverPacketizes;
    using CClient::SetJ1708Raw;
    using CClient::SetKwp2000Mode;
    using CClient::SetKwp2000Raw;
    using CClient::SetProtocol;
    using CRp1210Client::CreateQueues;
    using CRp1210Client::SetClaim;
    using CRp1210Client::SetJ1850Modes;
    using CRp1210Client::SetNotificationHandle;
};

}  // namespace velko_test
