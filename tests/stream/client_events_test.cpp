/*
 * Drives the server through the life of its clients: connecting, taking or losing a slot, sending
 * requests, disconnecting and timing out. Results are read from the slot table, the client count,
 * the window's recorded statuses, the log on stdout and the packets that arrive. A connection and
 * a slot are separate things here: a client can stay connected without a slot, and two slots can
 * hold peers with one address. The ClientEvents fixture swaps the wall clock for a counter that
 * each ConnectLater() advances, so the order of connects is known exactly.
 */
#include <string>
#include <thread>

#include "stream/stream_fixture.h"
#include "tests/support/stdout_capture.h"

namespace {

// Shared by the tests and not reset between them, so tests compare it with its current value or
// rely on its order, not on a fixed number.
int64_t fakeNow = 1000;
int64_t FakeClock() {
  return fakeNow;
}

class ClientEvents : public StreamFixture {
 protected:
  void SetUp() override {
    // The base set-up runs first, so a clock assigned there cannot replace the fake one.
    StreamFixture::SetUp();
    server_.wallClockSeconds = FakeClock;
  }

  // Connects one client a second after the previous one.
  TestClient& ConnectLater(uint32_t connectData = kMultiClientV1, uint16_t localPort = 0) {
    ++fakeNow;
    return Connect(connectData, localPort);
  }

  // Matches by port alone, which is enough while the clients run on one machine. If two slots hold
  // the same port the lower one is returned, and -1 means no slot, so check before using the
  // result as an index where that can happen.
  int SlotOf(const TestClient& client) const {
    for (int i = 0; i < kClientSlotCount; ++i) {
      const ENetPeer* peer = server_.clientSlots[i].peer;
      if (peer && peer->address.port == client.localPort()) return i;
    }
    return -1;
  }

  // Hands PCM buffers to the server at about the capture pace until done().
  bool FeedUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    // Feeding happens inside the predicate, so each poll sends one more buffer before done() is
    // asked. The number sent depends on timing; callers therefore wait for "at least" counts.
    return PumpUntil(
        [&] {
          Feed(RampBuffer(kUncompressedBufferBytes));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return done();
        },
        timeoutMs);
  }

  // Hands `count` PCM buffers to the server and lets what they send arrive.
  void FeedBuffers(int count) {
    for (int i = 0; i < count; ++i) Feed(RampBuffer(kUncompressedBufferBytes));
    PumpUntil([] { return false; }, 200);
  }

  bool WaitForDisconnect(TestClient& client) {
    return PumpUntil([&] { return client.disconnected(); });
  }
};

TEST_F(ClientEvents, EleventhClientDisplacesTheEarliestConnectedWithDisconnect101) {
  std::vector<TestClient*> clients;
  for (int i = 0; i < kClientSlotCount; ++i) clients.push_back(&ConnectLater());
  // The first client leaves and comes back, so slot 1 now holds the earliest client.
  enet_peer_disconnect(clients[0]->peer(), 0);
  // Slot 0 must be free before the client reconnects, or it would not land there again.
  ASSERT_TRUE(PumpUntil([&] { return server_.clientSlots[0].peer == nullptr; }));
  TestClient& returned = ConnectLater();
  EXPECT_EQ(SlotOf(returned), 0);

  // The returned client in slot 0 now has a later connect time than the one in slot 1, so a choice
  // made by slot index would drop the wrong client.
  TestClient& eleventh = ConnectLater();
  ASSERT_TRUE(WaitForDisconnect(*clients[1]));
  EXPECT_EQ(clients[1]->disconnectData(), DisconnectReplaced);
  EXPECT_EQ(SlotOf(eleventh), 1);
  // The displaced client still counts at this point: the count follows connections, not slots.
  EXPECT_EQ(server_.connectedClients, kClientSlotCount + 1);
}

TEST_F(ClientEvents, DisplacedVersion0ClientStaysConnectedWithoutASlot) {
  // Protocol version 0 with the multi-client bit set. It connects first, so it is the one
  // displaced once the slots are full and one more client arrives.
  TestClient& old = ConnectLater(0 | kConnectMultiClient);
  for (int i = 1; i < kClientSlotCount; ++i) ConnectLater();
  ConnectLater();
  // Nothing should happen here, so the wait runs its full length to give an unwanted disconnect
  // time to arrive.
  PumpUntil([] { return false; }, 300);
  EXPECT_FALSE(old.disconnected());
  EXPECT_EQ(SlotOf(old), -1);

  StdoutCapture out;
  // The connection still works, but with no slot to apply to, the request must leave no trace in
  // the log.
  old.SendRequest(DataRequest, 0x1);
  PumpUntil([] { return false; }, 200);
  EXPECT_EQ(out.Text().find("Got Data request"), std::string::npos);

  // Its disconnect lowers the count but clears nobody's slot.
  const int connected = server_.connectedClients;
  enet_peer_disconnect(old.peer(), 0);
  ASSERT_TRUE(PumpUntil([&] { return server_.connectedClients == connected - 1; }));
  for (const ClientSlot& slot : server_.clientSlots) EXPECT_NE(slot.peer, nullptr);
  EXPECT_EQ(window_.statuses().back().count, connected - 1);
  // A disconnect reports the new count without a text, which is not the same as an empty text.
  EXPECT_FALSE(window_.statuses().back().text.has_value());
}

TEST_F(ClientEvents, NewcomerFromTheSameAddressAndPortTakesTheSlotOverSilently) {
  TestClient& first = ConnectLater(kMultiClientV1);
  const uint16_t port = first.localPort();
  for (int i = 1; i < kClientSlotCount; ++i) ConnectLater();
  // The client goes without a disconnect, so the server still holds its connection while the local
  // port becomes free for the next one.
  first.Vanish();

  StdoutCapture out;
  // The table is full and the earliest slot is that of this client's own old connection, so the
  // displaced and the arriving client share one address and port.
  TestClient& again = ConnectLater(kMultiClientV1, port);
  EXPECT_NE(
      out.Text().find("Connect for same ip/port as current connection, skipping disconnect\n"),
      std::string::npos);
  EXPECT_EQ(server_.clientSlots[0].peer->address.port, port);
  EXPECT_EQ(SlotOf(again), 0);
}

// When that old connection then ends, the client that took its slot over
// keeps the slot and its audio.
TEST_F(ClientEvents, OldConnectionEndingAfterATakeOverLeavesTheNewcomerItsSlot) {
  TestClient& first = ConnectLater();
  const uint16_t port = first.localPort();
  // Given up on within half a second once it stops answering.
  enet_peer_timeout(server_.clientSlots[0].peer, 32, 200, 400);
  for (int i = 1; i < kClientSlotCount; ++i) ConnectLater();
  first.Vanish();
  TestClient& again = ConnectLater(kMultiClientV1, port);
  Request(again, 0x0);

  // After the take-over there is one connection more than there are slots, so the count falling
  // back to the slot count means the old connection has ended. Packets are cleared next, so those
  // counted arrived after that.
  ASSERT_TRUE(FeedUntil([&] { return server_.connectedClients == kClientSlotCount; }));
  again.packets().clear();
  EXPECT_TRUE(FeedUntil([&] { return again.packets().size() >= 3; }));
  EXPECT_EQ(SlotOf(again), 0);
}

TEST_F(ClientEvents, TwoSlotsOfOneAddressBothTakeItsRequests) {
  TestClient& first = ConnectLater();
  const uint16_t port = first.localPort();
  first.Vanish();
  // Free slots remain, so the newcomer gets slot 1 while slot 0 still holds the vanished
  // connection with the same address.
  TestClient& again = ConnectLater(kMultiClientV1, port);

  StdoutCapture out;
  Request(again, 0x81);
  PumpUntil([] { return false; }, 100);
  const std::string text = out.Text();
  // The first and last match differ only if the line was logged at least twice, once per slot;
  // with no match both are npos and the check fails.
  EXPECT_NE(text.find("Got Data request\n"), text.rfind("Got Data request\n"));
  EXPECT_EQ(server_.clientSlots[0].rateCode, 2u);
  EXPECT_EQ(server_.clientSlots[1].rateCode, 2u);
}

// A client that vanished and came back from the same port holds slot 0 and
// its old connection slot 1; when the old one times out, the client keeps
// its audio, and the newcomer that ENet then gives the old peer inherits
// neither the old slot nor its request.
TEST_F(ClientEvents, OldConnectionOfAReturningClientFreesOnlyItsOwnSlot) {
  TestClient& filler = ConnectLater();
  TestClient& first = ConnectLater();
  Request(first, 0x1);
  ENetPeer* const old = server_.clientSlots[1].peer;
  // Given up on within half a second once it stops answering.
  enet_peer_timeout(old, 32, 200, 400);
  // Frees slot 0, so the returning client is placed below its own old connection. A search by
  // address would then meet the new slot first, and freeing that one would cut off its audio.
  enet_peer_disconnect(filler.peer(), 0);
  ASSERT_TRUE(PumpUntil([&] { return server_.clientSlots[0].peer == nullptr; }));
  const uint16_t port = first.localPort();
  first.Vanish();
  TestClient& again = ConnectLater(kMultiClientV1, port);
  ENetPeer* const returned = server_.clientSlots[0].peer;
  ASSERT_EQ(returned->address.port, port);
  Request(again, 0x1);

  ASSERT_TRUE(FeedUntil([&] { return server_.clientSlots[1].peer == nullptr; }));
  EXPECT_EQ(server_.clientSlots[0].peer, returned);
  again.packets().clear();
  EXPECT_TRUE(FeedUntil([&] { return again.packets().size() >= 3; }));

  TestClient& newcomer = ConnectLater();
  // ENet hands a new connection the first unused peer, so this client gets the same ENetPeer the
  // timed-out one had. An equal pointer therefore doesn't mean the same client, and the slot's
  // request must not carry over.
  EXPECT_EQ(server_.clientSlots[SlotOf(newcomer)].peer, old);
  EXPECT_FALSE(server_.clientSlots[SlotOf(newcomer)].dataRequested);
  FeedBuffers(10);
  EXPECT_TRUE(newcomer.packets().empty());
  Request(newcomer, 0x1);
  FeedBuffers(10);
  // One packet per buffer: the client is held by a single slot and gets audio from its own request
  // on.
  EXPECT_EQ(newcomer.packets().size(), 10u);
}

TEST_F(ClientEvents, NewcomerGivenThePeerOfAStaleSlotInheritsNothing) {
  TestClient& gone = ConnectLater();
  Request(gone, 0x1);
  ENetPeer* const stale = server_.clientSlots[0].peer;
  // The connection ends without a disconnect event: slot 0 keeps the peer.
  enet_peer_reset(stale);
  gone.Vanish();

  TestClient& newcomer = ConnectLater();
  ASSERT_EQ(server_.clientSlots[SlotOf(newcomer)].peer, stale);
  int holding = 0;
  // Adds 1 for each slot that holds the peer. A second one would be the stale slot, whose old data
  // request would start audio the newcomer has not asked for.
  for (const ClientSlot& slot : server_.clientSlots) holding += slot.peer == stale;
  EXPECT_EQ(holding, 1);
  FeedBuffers(10);
  EXPECT_TRUE(newcomer.packets().empty());
}

// Connect data of two clients and what becomes of the first. The top bit says the client may
// share; the bits below it carry the protocol version.
struct SharingCase {
  const char* name;
  uint32_t first;
  uint32_t second;
  bool firstKeepsSlot;
  bool firstGetsDisconnect;
};

class SingleClientRule : public ClientEvents, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SingleClientRule, ConnectingClientDropsEveryClientThatMayNotShare) {
  const SharingCase& c = GetParam();
  TestClient& first = ConnectLater(c.first);
  TestClient& second = ConnectLater(c.second);
  // The result is ignored on purpose: where no disconnect is due, the wait ends after its 500 ms.
  PumpUntil([&] { return first.disconnected(); }, 500);
  EXPECT_EQ(SlotOf(first) >= 0, c.firstKeepsSlot);
  EXPECT_EQ(first.disconnected(), c.firstGetsDisconnect);
  if (c.firstGetsDisconnect) {
    EXPECT_EQ(first.disconnectData(), DisconnectReplaced);
  }
  EXPECT_GE(SlotOf(second), 0);
}

// What counts is whether the client already there may share. FirstAloneV0 loses its slot but gets
// no disconnect, as version 0 clients don't, while in OnlySecondAlone the first client stays
// although the newcomer asked to be alone.
INSTANTIATE_TEST_SUITE_P(
    Sharing, SingleClientRule,
    ::testing::Values(SharingCase{"BothShare", kMultiClientV1, kMultiClientV1, true, false},
                      SharingCase{"FirstAloneV1", 1, kMultiClientV1, false, true},
                      SharingCase{"FirstAloneV0", 0, 1, false, false},
                      SharingCase{"OnlySecondAlone", kMultiClientV1, 1, true, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClientEvents, ConnectAndDisconnectAreLoggedAndShown) {
  StdoutCapture out;
  // The top bit is the multi-client flag and the rest the version, so this must be read as version
  // 5 with sharing allowed.
  TestClient& client = ConnectLater(0x80000005);
  const std::string port = std::to_string(client.localPort());
  EXPECT_NE(out.Text().find("A new client connected from 127.0.0.1:" + port + " (prot ver 5)\n"),
            std::string::npos);
  const ENetPeer* peer = server_.clientSlots[0].peer;
  EXPECT_EQ(peer->timeoutLimit, 32u);
  EXPECT_EQ(peer->timeoutMinimum, 5000u);
  EXPECT_EQ(peer->timeoutMaximum, 8000u);
  EXPECT_EQ(server_.clientSlots[0].protocolVersion, 5u);
  EXPECT_TRUE(server_.clientSlots[0].multiClient);
  EXPECT_EQ(server_.clientSlots[0].connectTime, fakeNow);

  Request(client, 0x1, "Pixel phone");
  enet_peer_disconnect(client.peer(), 0);
  ASSERT_TRUE(PumpUntil([&] { return server_.connectedClients == 0; }));
  EXPECT_NE(out.Text().find("Client 127.0.0.1:" + port + " disconnected\n"), std::string::npos);
  EXPECT_EQ(server_.clientSlots[0].peer, nullptr);

  const std::vector<RecordingWindow::Status> statuses = window_.statuses();
  // One status each for the connect (empty text), the request (its description) and the disconnect
  // (no text).
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].count, 1);
  EXPECT_EQ(statuses[0].text, "");
  EXPECT_EQ(statuses[1].text, "Pixel phone");
  EXPECT_EQ(statuses[2].count, 0);
  EXPECT_FALSE(statuses[2].text.has_value());
  // All three about the one connection.
  EXPECT_NE(statuses[0].client, nullptr);
  EXPECT_EQ(statuses[1].client, statuses[0].client);
  EXPECT_EQ(statuses[2].client, statuses[0].client);
}

TEST_F(ClientEvents, ClientThatStopsAnsweringIsDroppedWithinEightSeconds) {
  TestClient& client = ConnectLater();
  Request(client, 0x1);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<uint8_t> buffer = RampBuffer(kUncompressedBufferBytes);
  // The server goes on sending while the client no longer services its host.
  while (server_.connectedClients > 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) {
    // ProcessAudioBuffer takes a writable buffer, so each round gets a fresh copy. It is called
    // directly here, so that the client's host stays unserviced.
    std::vector<uint8_t> copy = buffer;
    server_.ProcessAudioBuffer(copy.data(), kUncompressedBufferBytes, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(server_.connectedClients, 0);
  // The server's longest timeout is 8000 ms; the rest is slack. The loop's own limit of 12 s just
  // keeps a failing test from running on.
  EXPECT_LT(elapsed, std::chrono::milliseconds(9500));
  EXPECT_EQ(server_.clientSlots[0].peer, nullptr);
}

// A connect that never completes: a host sends its request and is gone
// before the server's answer comes.
void ConnectAndVanish(uint16_t serverPort, int index) {
  ENetHost* host = enet_host_create(nullptr, 1, kChannelCount, 0, 0);
  // ASSERT_ returns from this helper alone; the calling test is marked as failed but goes on.
  ASSERT_NE(host, nullptr);
  host->randomSeed += static_cast<enet_uint32>(index) * 0x9E3779B9u;  // a connect id of its own
  ENetAddress server{};
  enet_address_set_host_ip(&server, "127.0.0.1");
  server.port = serverPort;
  enet_host_connect(host, &server, kChannelCount, kMultiClientV1);
  // Flushing sends the queued connect without reading any reply, and destroying the host then
  // tells the server nothing.
  enet_host_flush(host);
  enet_host_destroy(host);
}

int PeersInState(const ENetHost* host, ENetPeerState state) {
  int count = 0;
  for (size_t i = 0; i < host->peerCount; ++i) count += host->peers[i].state == state;
  return count;
}

// 200 connects that never complete fill every peer of the host with one
// waiting for its handshake, which ENet would keep for up to 30 s; a real
// client still gets in at once, and connected clients keep their audio.
TEST_F(ClientEvents, ConnectsThatNeverCompleteLockNobodyOut) {
  TestClient& streaming = ConnectLater();
  Request(streaming, 0x0);
  for (int i = 0; i < 200; ++i) ConnectAndVanish(port_, i);
  PumpUntil([] { return false; }, 200);
  // One peer belongs to the streaming client; the others are all stuck in the handshake, so the
  // next connect finds no unused peer.
  EXPECT_EQ(PeersInState(server_.serverHost, ENET_PEER_STATE_ACKNOWLEDGING_CONNECT), kMaxPeers - 1);

  TestClient& newcomer = ConnectLater();
  ASSERT_TRUE(newcomer.connected());
  Request(newcomer, 0x0);
  streaming.packets().clear();
  FeedBuffers(10);
  EXPECT_EQ(streaming.packets().size(), 10u);
  EXPECT_EQ(newcomer.packets().size(), 10u);
  // Handshakes that did not complete are not counted as clients.
  EXPECT_EQ(server_.connectedClients, 2);
}

struct RequestCase {
  const char* name;
  // The raw packet, sent as it is, so a case may be shorter than a header.
  std::vector<uint8_t> bytes;
  std::string log;                         // the whole log of the request
  // No value means the request must not touch the window, whereas an empty string means a status
  // with empty text.
  std::optional<std::string> description;  // the status text it shows
  bool dataRequested;
};

std::vector<uint8_t> Request(uint32_t messageId, uint32_t flags, const std::string& text) {
  std::vector<uint8_t> bytes(kHeaderBytes + text.size());
  // The 77 fills the sequence word and turns up in no expected result, so requests are taken
  // whatever their sequence.
  WriteStreamHeader(bytes.data(), {messageId, 77, flags, 0});
  std::copy(text.begin(), text.end(), bytes.begin() + kHeaderBytes);
  return bytes;
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

// Longer than the 255 characters of a description that are kept.
const std::string kLong(300, 'x');

class Requests : public ClientEvents, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, AreReadWithinThePacket) {
  const RequestCase& c = GetParam();
  TestClient& client = ConnectLater();
  // Taken after the connect, which records a status itself; the capture starts later for the same
  // reason, so the log holds the request's lines alone.
  const size_t statuses = window_.statuses().size();
  StdoutCapture out;
  client.SendRaw(c.bytes);
  PumpUntil([] { return false; }, 150);

  EXPECT_EQ(out.Text(), c.log);
  EXPECT_EQ(server_.clientSlots[0].dataRequested, c.dataRequested);
  if (c.description) {
    ASSERT_EQ(window_.statuses().size(), statuses + 1);
    EXPECT_EQ(window_.statuses().back().text, c.description);
  } else {
    EXPECT_EQ(window_.statuses().size(), statuses);
  }
}

const char kBestEffortPcm[] =
    "Got Data request\nSending audio data in best-effort mode\n"
    "Sending uncompressed audio data to client 0\n";

// The explicit length 11 keeps the zero byte inside "Tablet\0junk" (6 + 1 + 4), so the case shows
// that reading stops there; "abc" has no zero byte and must end with the packet. A packet one byte
// short of a header is dropped without a log line. Faster and Slower requests are logged but start
// no audio, even with rate bits set as in 0x1C1.
INSTANTIATE_TEST_SUITE_P(
    Packets, Requests,
    ::testing::Values(
        RequestCase{"Terminated", Request(DataRequest, 0x141, std::string("Tablet\0junk", 11)),
                    "Got Data request\nSending audio data in reliable mode\n"
                    "Sending compressed audio data to client 0 at rate code 5\n",
                    "Tablet", true},
        RequestCase{"Unterminated", Request(DataRequest, 0, "abc"), kBestEffortPcm, "abc", true},
        RequestCase{"HeaderOnly", Request(DataRequest, 0, ""), kBestEffortPcm, "", true},
        RequestCase{"LongText", Request(DataRequest, 0, kLong), kBestEffortPcm,
                    std::string(255, 'x'), true},
        RequestCase{"ShorterThanHeader", Truncated(Request(DataRequest, 1, ""), kHeaderBytes - 1),
                    "", std::nullopt, false},
        RequestCase{"Faster", Request(FasterRequest, 0x1C1, ""), "Got Faster request\n",
                    std::nullopt, false},
        RequestCase{"Slower", Request(SlowerRequest, 0, ""), "Got Slower request\n", std::nullopt,
                    false},
        RequestCase{"Id0", Request(AudioData, 1, ""), "Got unrecognized message ID 0\n",
                    std::nullopt, false},
        RequestCase{"Id4", Request(4, 1, ""), "Got unrecognized message ID 4\n", std::nullopt,
                    false}),
    [](const auto& info) { return info.param.name; });

TEST(FormatIPv4, WritesNetworkOrderMostSignificantByteFirst) {
  const uint8_t bytes[4] = {192, 168, 1, 20};
  uint32_t address;
  // Copying the bytes keeps their order in memory, so the expected text is the same whatever the
  // machine's byte order.
  memcpy(&address, bytes, 4);
  // Room for the longest address, 15 characters, and the terminating zero.
  char text[16];
  EXPECT_STREQ(FormatIPv4(address, text), "192.168.1.20");
}

}  // namespace
