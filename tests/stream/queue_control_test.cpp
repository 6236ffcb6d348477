#include <algorithm>
#include <string>

#include "stream/queue_control.h"
#include "stream/stream_fixture.h"
#include "tests/support/stdout_capture.h"

namespace {

class QueueControl : public StreamFixture {
 protected:
  // A connected client and its peer on the server side, with nothing queued.
  ENetPeer* ConnectedPeer() {
    Connect();
    PumpUntil([] { return false; }, 50);
    return server_.clientSlots[0].peer;
  }

  // Queues a reliable packet of `bytes` bytes on channel 0 without sending it.
  ENetPacket* Queue(ENetPeer* peer, size_t bytes, uint8_t fill,
                    enet_uint32 flags = ENET_PACKET_FLAG_RELIABLE) {
    std::vector<uint8_t> data(bytes, fill);
    ENetPacket* packet = enet_packet_create(data.data(), data.size(), flags);
    EXPECT_EQ(enet_peer_send(peer, kAudioChannel, packet), 0);
    return packet;
  }

  // Leaves a queued command as ENet does when it went out once and its
  // acknowledgement timed out: counted in its reliable window, back in the
  // outgoing queue for a resend.
  static void SentOnceAndTimedOut(ENetPeer* peer, ENetOutgoingCommand* command) {
    ENetChannel* channel = &peer->channels[command->command.header.channelID];
    const int window = command->reliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
    channel->usedReliableWindows |= static_cast<enet_uint16>(1 << window);
    ++channel->reliableWindows[window];
    command->sendAttempts = 1;
    command->roundTripTimeout = 1000;
    command->roundTripTimeoutLimit = 32000;
  }

  static std::vector<ENetOutgoingCommand*> Commands(ENetPeer* peer) {
    std::vector<ENetOutgoingCommand*> commands;
    for (ENetListIterator node = enet_list_begin(&peer->outgoingCommands);
         node != enet_list_end(&peer->outgoingCommands); node = enet_list_next(node)) {
      commands.push_back(reinterpret_cast<ENetOutgoingCommand*>(node));
    }
    return commands;
  }
};

// Parameter: the channel's last reliable sequence number before the packets
// are queued; near the top of ENet's 16-bit range the numbers wrap to 0.
class Trim : public QueueControl, public ::testing::WithParamInterface<enet_uint16> {};

TEST_P(Trim, RemovesUnsentPacketsButKeepsAPacketThatStartedToLeave) {
  ENetPeer* peer = ConnectedPeer();
  ASSERT_EQ(Commands(peer).size(), 0u);
  peer->channels[0].outgoingReliableSequenceNumber = GetParam();
  clients_[0]->peer()->channels[0].incomingReliableSequenceNumber = GetParam();
  ENetPacket* started = Queue(peer, kCompressedBufferBytes, 1);  // two fragments
  Queue(peer, 100, 4, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
  Queue(peer, kUncompressedBufferBytes, 2);  // one command
  Queue(peer, kCompressedBufferBytes, 3);
  std::vector<ENetOutgoingCommand*> commands = Commands(peer);
  ASSERT_EQ(commands.size(), 6u);
  const enet_uint16 firstRemoved = commands[3]->reliableSequenceNumber;
  size_t removedBytes = 0;
  for (size_t i = 3; i < 6; ++i) {
    removedBytes += enet_protocol_command_size(commands[i]->command.header.command) +
                    commands[i]->fragmentLength;
  }
  const enet_uint32 dataTotal = peer->outgoingDataTotal;
  SentOnceAndTimedOut(peer, commands[0]);

  {
    StdoutCapture out;
    EXPECT_EQ(TrimOutgoingQueue(peer), 3);
    EXPECT_EQ(out.Text(), "Removed 3 outgoing messages\n");
  }
  commands = Commands(peer);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0]->packet, started);
  EXPECT_EQ(commands[1]->packet, started);
  EXPECT_EQ(started->referenceCount, 2u);
  EXPECT_EQ(peer->outgoingDataTotal, dataTotal - removedBytes);
  EXPECT_EQ(peer->channels[0].outgoingReliableSequenceNumber,
            static_cast<enet_uint16>(firstRemoved - 1));

  // The stream goes on: the next packet takes the first removed number and
  // the client receives the kept packet, then the new one, in order.
  Queue(peer, kUncompressedBufferBytes, 5);
  EXPECT_EQ(Commands(peer).back()->reliableSequenceNumber, firstRemoved);
  TestClient& client = *clients_[0];
  ASSERT_TRUE(PumpUntil([&] { return client.packets().size() >= 3; }));
  ASSERT_EQ(client.packets().size(), 3u);
  EXPECT_EQ(client.packets()[0].bytes, std::vector<uint8_t>(kCompressedBufferBytes, 1));
  EXPECT_EQ(client.packets()[1].bytes, std::vector<uint8_t>(100, 4));
  EXPECT_EQ(client.packets()[2].bytes, std::vector<uint8_t>(kUncompressedBufferBytes, 5));
}

INSTANTIATE_TEST_SUITE_P(SequenceNumbers, Trim, ::testing::Values(0, 65532));

struct CheckCase {
  const char* name;
  bool reliable;
  int queued;
  uint32_t sequence;
  std::string log;
};

class QueueCheck : public QueueControl, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(QueueCheck, TrimsOnlyLongReliableQueuesAndReportsSizesNowAndThen) {
  const CheckCase& c = GetParam();
  ENetPeer* peer = ConnectedPeer();
  for (int i = 0; i < c.queued; ++i) Queue(peer, 20, static_cast<uint8_t>(i));
  ClientSlot slot = server_.clientSlots[0];
  slot.reliable = c.reliable;

  StdoutCapture out;
  CheckOutgoingQueue(slot, c.sequence);
  EXPECT_EQ(out.Text(), c.log);
  const bool trimmed = c.log.find("Removed") != std::string::npos;
  EXPECT_EQ(CountOutgoingReliable(peer), trimmed ? 0u : static_cast<uint32_t>(c.queued));
}

INSTANTIATE_TEST_SUITE_P(
    Queues, QueueCheck,
    ::testing::Values(CheckCase{"Reliable75", true, 75, 15, ""},
                      CheckCase{"Reliable76", true, 76, 15,
                                "Clearing outgoing msg queue, outgoing/sent queue sizes: 76/0\n"
                                "Removed 76 outgoing messages\n"},
                      CheckCase{"BestEffortNeverTrimmed", false, 100, 15, ""},
                      CheckCase{"SizesEvery300", false, 100, 600,
                                "Outgoing/sent queue sizes: 100/0\n"},
                      CheckCase{"SizesNotOffThe300s", true, 50, 150, ""},
                      CheckCase{"SizesOnlyWithMoreThanOne", true, 1, 300, ""},
                      CheckCase{"SizesWithTwo", true, 2, 300, "Outgoing/sent queue sizes: 2/0\n"}),
    [](const auto& info) { return info.param.name; });

// A reliable client whose link stalls for a while: its backlog is trimmed,
// and once the link is back the audio goes on in order, without a drop. A
// client of the same code beside it shares its packets and loses none of
// them to the trims.
class CongestedClient : public StreamFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CongestedClient, KeepsReceivingInOrderAfterTrims) {
  const uint32_t rateCode = GetParam();
  const bool compressed = rateCode != 0;
  const uint32_t length = compressed ? kCompressedBufferBytes : kUncompressedBufferBytes;
  const auto period = std::chrono::milliseconds(compressed ? 10 : 7);
  TestClient& client = Connect();
  Request(client, rateCode << kRateCodeShift | StreamFlagReliable);
  TestClient& partner = Connect();
  Request(partner, rateCode << kRateCodeShift | StreamFlagReliable);

  StdoutCapture out;
  const std::vector<uint8_t> buffer = RampBuffer(length);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  uint32_t lastSent = 0;
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > std::chrono::milliseconds(4500)) break;
    std::vector<uint8_t> copy = buffer;
    lastSent = compressed ? server_.compressedSequence : server_.uncompressedSequence;
    server_.ProcessAudioBuffer(copy.data(), length, 0);
    const bool stalled =
        elapsed > std::chrono::milliseconds(500) && elapsed < std::chrono::milliseconds(2500);
    if (!stalled) client.Service(0);
    partner.Service(0);
    next += period;
    std::this_thread::sleep_until(next);
  }
  const uint32_t sentAfterRun = lastSent;
  PumpUntil([&] { return false; }, 300);

  const std::string log = out.Text();
  EXPECT_NE(log.find("Clearing outgoing msg queue"), std::string::npos);
  EXPECT_EQ(log.find("Removed 0 outgoing messages"), std::string::npos);
  EXPECT_FALSE(client.disconnected());
  ASSERT_FALSE(client.packets().empty());
  uint32_t previous = 0;
  for (size_t i = 0; i < client.packets().size(); ++i) {
    const ReceivedPacket& packet = client.packets()[i];
    ASSERT_EQ(packet.bytes.size(), length);
    const uint32_t sequence = ReadStreamHeader(packet.bytes.data()).sequence;
    if (i > 0) {
      ASSERT_GT(sequence, previous) << "packet " << i;
    }
    previous = sequence;
  }
  // The last buffers of the run reached the client.
  EXPECT_GE(previous + 5, sentAfterRun);

  ASSERT_FALSE(partner.packets().empty());
  const uint32_t first = ReadStreamHeader(partner.packets()[0].bytes.data()).sequence;
  for (size_t i = 0; i < partner.packets().size(); ++i) {
    const std::vector<uint8_t>& bytes = partner.packets()[i].bytes;
    ASSERT_EQ(ReadStreamHeader(bytes.data()).sequence, first + i) << "packet " << i;
    ASSERT_TRUE(std::equal(bytes.begin() + kHeaderBytes, bytes.end(), buffer.begin() + kHeaderBytes,
                           buffer.end()))
        << "packet " << i;
  }
  EXPECT_GE(first + partner.packets().size() + 5, sentAfterRun);
}

INSTANTIATE_TEST_SUITE_P(RateCodes, CongestedClient, ::testing::Values(0u, 4u));

}  // namespace
