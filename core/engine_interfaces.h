// The operations of the two protocol engines that the device calls: one
// J1939 engine per J1939 channel in use (velko_rp1210::J1939DLL implements
// IJ1939Engine) and the process's one OBD engine (velko_rp1210::COBDDLL
// implements IObdEngine). The device holds its engines through these
// interfaces, so it is built and tested without the engines themselves.
#pragma once

#include "rp1210/protocol_numbers.h"
#include "core/device_records.h"

namespace velko_rp1210 {

class CDevice;

class IJ1939Engine {
public:
    virtual ~IJ1939Engine() = default;

    // Starts the engine; 0, or the code the device makes the connect's result.
    virtual short Init() = 0;
    // Stops the engine's thread and frees its buffers; afterwards the engine
    // may be deleted.
    virtual void Kill() = 0;
    // A 29-bit frame of the channel's CAN protocol, or the adapter's report
    // that a J1939 transfer it carried out has completed. Consumes address
    // claims, requests and transport frames; delivers J1939 messages to the
    // clients itself. Returns 0: the dispatcher also hands the frame to the
    // CAN clients of the slot.
    virtual short PutCanMsg(BufferMsg* frame) = 0;
    // A J1939 message of more than 8 data bytes with the broadcast bit set,
    // in the transmit scheduler's 16384-byte buffer: 19 when the first frame
    // of the transfer was written into `frame` (sent at once), 0 when nothing
    // is to be sent now. The engine completes the client's transmit itself:
    // once the adapter has put the last packet on the bus, or with the
    // reason it ended the transfer.
    virtual short PutMsg(BufferMsg* frame) = 0;
    // Claims (0 to 253) or releases (255) a client's address; the outcome
    // reaches the client later through CClient::SetJ1939Address.
    virtual short ProtectAddress(short clientId, unsigned char address, unsigned char* name, short code) = 0;
    // Whether the engine still holds (queued or under way) the broadcast
    // transfer of a client's transmit: the transfer completes the transmit
    // later, or ends it with a reason.
    virtual bool HoldsTransfer(unsigned char clientId, unsigned char handle) = 0;
};

// Makes the engine of one channel, its thread not started: the channel's CAN
// protocol and J1939 protocol.
using J1939EngineMaker = IJ1939Engine* (*)(CDevice& device, RP1210_PROTOCOL can, RP1210_PROTOCOL j1939);

// The transport queue of a J1939 protocol's channel: 0 for J1939, 1 for
// J1939_CH2, 2 for J1939_CH3, 3 for J1939_CH4; -1 for any other protocol.
constexpr int J1939TransportQueueIndex(int32_t j1939)
{
    return j1939 == RP1210_J1939 ? 0
         : j1939 == RP1210_J1939_CH2 ? 1
         : j1939 == RP1210_J1939_CH3 ? 2
         : j1939 == RP1210_J1939_CH4 ? 3
         : -1;
}

class IObdEngine {
public:
    virtual ~IObdEngine() = default;

    // 0 means failure: the device deletes the engine and the connect fails
    // with 306; otherwise the engine runs.
    virtual int Init(wchar_t* deviceParams, CDevice* device) = 0;
    // Once per "OBDII" client; returns the new count.
    virtual int AddRef() = 0;
    // Once per leaving "OBDII" client; returns the new count. At 0 the engine
    // has stopped its threads and given back the devices it used, and the
    // device that created it deletes it.
    virtual int Release() = 0;
    // Queues a copy of a received frame for the engine's thread; the frame's
    // delivery to the clients of its slot does not change.
    virtual void PutOBDMessage(BufferMsg* frame) = 0;
    // Queues a client's command for the engine's thread; returns 0 at once
    // (the client's transmit completes with status 0).
    virtual int PutOBDCommandMsg(BufferMsg* frame) = 0;
};

// Makes the OBD engine, its threads not started.
using ObdEngineMaker = IObdEngine* (*)();

}  // namespace velko_rp1210
