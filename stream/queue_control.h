// Keeps a reliable client on a slow link from queueing audio without bound.
#pragma once

#include <enet/enet.h>

#include <cstdint>

#include "stream/client_slot.h"

inline constexpr uint32_t kQueueCheckInterval = 15;
inline constexpr uint32_t kQueueReportInterval = 300;
inline constexpr uint32_t kMaxQueuedReliableCommands = 75;

// Counts the reliable commands (those that ask for an acknowledgement) among
// the peer's outgoing commands.
uint32_t CountOutgoingReliable(ENetPeer* peer);

// Run for a served slot when the buffer's sequence number is a multiple of
// kQueueCheckInterval: trims a reliable slot whose queue is too long, and
// reports the queue sizes now and then.
void CheckOutgoingQueue(const ClientSlot& slot, uint32_t sequence);

// Removes every reliable data command that has never been sent, undoing
// ENet's bookkeeping for it, and keeps whole any packet of which some
// fragment already went out.
int TrimOutgoingQueue(ENetPeer* peer);
