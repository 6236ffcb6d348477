#include "stream/queue_control.h"

#include <cstdio>

namespace {
ENetOutgoingCommand* AsCommand(ENetListIterator node) {
  return reinterpret_cast<ENetOutgoingCommand*>(node);
}

bool IsReliable(const ENetOutgoingCommand* command) {
  return (command->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) != 0;
}

bool IsFragment(const ENetOutgoingCommand* command) {
  return (command->command.header.command & ENET_PROTOCOL_COMMAND_MASK) ==
         ENET_PROTOCOL_COMMAND_SEND_FRAGMENT;
}

// A reliable data command that never went out. The fragments of one packet
// go out in queue order, so a packet whose first fragment is no longer
// waiting has started to leave: the rest of it must follow, or the receiver
// would wait for the missing fragments for ever and hold back everything
// behind them. Its fragments are removable only together with the first one.
bool IsRemovable(const ENetPeer* peer, const ENetOutgoingCommand* command,
                 uintptr_t packetBeingRemoved) {
  if (!IsReliable(command) || !command->packet || command->sendAttempts > 0) return false;
  if (command->command.header.channelID >= peer->channelCount) return false;
  if (!IsFragment(command)) return true;
  return ENET_NET_TO_HOST_32(command->command.sendFragment.fragmentNumber) == 0 ||
         reinterpret_cast<uintptr_t>(command->packet) == packetBeingRemoved;
}

// True when sequence number `a` is not ahead of `b` on ENet's 16-bit circle.
bool NotAhead(enet_uint16 a, enet_uint16 b) {
  return static_cast<enet_uint16>(b - a) < 0x8000;
}

void RemoveCommand(ENetPeer* peer, ENetOutgoingCommand* command) {
  enet_list_remove(&command->outgoingCommandList);
  if (command->packet && --command->packet->referenceCount == 0) {
    enet_packet_destroy(command->packet);
  }
  peer->outgoingDataTotal -= static_cast<enet_uint32>(
      enet_protocol_command_size(command->command.header.command) + command->fragmentLength);
  // Removal runs front to back, so the channel's counter ends one below the
  // first removed command and the next reliable packet takes its number.
  ENetChannel* channel = &peer->channels[command->command.header.channelID];
  if (NotAhead(command->reliableSequenceNumber, channel->outgoingReliableSequenceNumber)) {
    channel->outgoingReliableSequenceNumber =
        static_cast<enet_uint16>(command->reliableSequenceNumber - 1);
  }
  enet_free(command);
}
}  // namespace

uint32_t CountOutgoingReliable(ENetPeer* peer) {
  uint32_t count = 0;
  for (ENetListIterator node = enet_list_begin(&peer->outgoingCommands);
       node != enet_list_end(&peer->outgoingCommands); node = enet_list_next(node)) {
    if (IsReliable(AsCommand(node))) ++count;
  }
  return count;
}

void CheckOutgoingQueue(const ClientSlot& slot, uint32_t sequence) {
  const uint32_t outgoing = CountOutgoingReliable(slot.peer);
  if (slot.reliable && outgoing > kMaxQueuedReliableCommands) {
    printf("Clearing outgoing msg queue, outgoing/sent queue sizes: %d/%lu\n",
           static_cast<int>(outgoing),
           static_cast<unsigned long>(enet_list_size(&slot.peer->sentReliableCommands)));
    TrimOutgoingQueue(slot.peer);
  } else if (sequence % kQueueReportInterval == 0 && outgoing > 1) {
    printf("Outgoing/sent queue sizes: %d/%lu\n", static_cast<int>(outgoing),
           static_cast<unsigned long>(enet_list_size(&slot.peer->sentReliableCommands)));
  }
}

int TrimOutgoingQueue(ENetPeer* peer) {
  int removed = 0;
  uintptr_t packetBeingRemoved = 0;
  ENetListIterator node = enet_list_begin(&peer->outgoingCommands);
  while (node != enet_list_end(&peer->outgoingCommands)) {
    ENetOutgoingCommand* command = AsCommand(node);
    node = enet_list_next(node);
    if (!IsRemovable(peer, command, packetBeingRemoved)) continue;
    if (IsFragment(command)) packetBeingRemoved = reinterpret_cast<uintptr_t>(command->packet);
    RemoveCommand(peer, command);
    ++removed;
  }
  printf("Removed %d outgoing messages\n", removed);
  return removed;
}
