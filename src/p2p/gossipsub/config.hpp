#pragma once
// Settings of gossipsub. The defaults are the node's (the common libp2p
// defaults); tests shorten the timings.
#include <chrono>
#include <cstddef>

namespace p2p::gossipsub {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

struct Config {
  // Mesh degree, and the bounds the heartbeat keeps it within.
  std::size_t mesh_n = 6;
  std::size_t mesh_n_low = 5;
  std::size_t mesh_n_high = 12;
  // Outbound peers a mesh keeps at least when it is pruned or topped up.
  std::size_t mesh_outbound_min = 2;
  // Peers kept by score when an over-full mesh is pruned.
  std::size_t retain_scores = 4;
  // Peers gossiped to per topic per heartbeat at least, and as a share of the eligible ones.
  std::size_t gossip_lazy = 6;
  double gossip_factor = 0.25;
  // First heartbeat after, then every.
  Duration heartbeat_initial_delay = 5s;
  Duration heartbeat_interval = 1s;
  // Heartbeats of messages kept for IWANT, and how many of the newest are gossiped in IHAVE.
  std::size_t history_length = 5;
  std::size_t history_gossip = 3;
  // Bytes of those messages kept at most (ours): the oldest go first.
  std::size_t history_bytes = 16 * 1024 * 1024;
  // A fanout topic we stopped publishing to is forgotten after this.
  Duration fanout_ttl = 60s;
  // Message ids seen (and so dropped as duplicates) for this long, and at
  // most this many (ours; the oldest go first). Every id costs a few
  // hundred bytes, and a peer signing its own messages can send tens of
  // thousands a second: a minute of them must not hold the node's memory.
  // A copy comes within seconds of its first, well inside this many ids
  // (an upload at 100 MB/s publishes some 1,700 a second).
  Duration duplicate_cache_time = 60s;
  std::size_t duplicate_cache_capacity = 20'000;
  // Ids of our own publications remembered for this long.
  Duration published_message_ids_cache_time = 10s;
  // Back-off after a PRUNE, after our own unsubscribe, and the slack added when honouring one.
  Duration prune_backoff = 60s;
  Duration unsubscribe_backoff = 10s;
  std::size_t backoff_slack = 1;  // heartbeats
  // A GRAFT this soon after a PRUNE counts as flooding (only peer scoring acts on it).
  Duration graft_flood_threshold = 10s;
  // How long a peer has to deliver a message it advertised and we asked for.
  Duration iwant_followup_time = 3s;
  // Peers offered in a PRUNE (peer exchange): none.
  std::size_t prune_peers = 0;
  // Explicit peers are checked, and dialled if not connected, every this many heartbeats.
  std::size_t check_explicit_peers_ticks = 300;
  // Opportunistic grafting: every this many heartbeats, this many peers,
  // when the mesh's median score falls below the threshold.
  std::size_t opportunistic_graft_ticks = 60;
  std::size_t opportunistic_graft_peers = 2;
  double opportunistic_graft_threshold = 0.0;
  // IHAVE: message ids asked for per peer per heartbeat at most, and IHAVE
  // messages accepted from one peer per heartbeat.
  std::size_t max_ihave_length = 5000;
  std::size_t max_ihave_messages = 10;
  // Times one message is sent to one peer in answer to IWANT.
  std::size_t gossip_retransmission = 3;
  // Our own publications go to every peer subscribed to the topic, not only the mesh.
  bool flood_publish = true;
  // IDONTWANT is sent to mesh peers for received messages larger than this (encoded).
  std::size_t idontwant_message_size_threshold = 1000;
  // IDONTWANT entries remembered per peer, and for how long.
  std::size_t max_dont_send = 10000;
  Duration dont_send_ttl = 3s;
  // Largest encoded message we send or accept (and largest RPC we send).
  std::size_t max_transmit_size = 65536;
  // Largest RPC read from a peer: a message at the limit may come with
  // control beside it (js adds pending gossip to whatever it sends next).
  // A larger RPC is skipped, costing that RPC alone.
  std::size_t max_receive_size = 4 * 65536;
  // Messages queued for one connection, and how long a queued publication or forward may wait.
  std::size_t connection_send_queue = 5000;
  // Bytes of messages queued for one connection (ours): a peer that reads
  // slowly or not at all loses the excess instead of holding the node's
  // memory. As much as the message cache holds, so a peer that falls
  // behind by less than the cache keeps up.
  std::size_t connection_send_queue_bytes = 16 * 1024 * 1024;
  Duration publish_queue_duration = 5s;
  Duration forward_queue_duration = 1s;
  // Failed attempts at opening our stream on a connection before giving up on it.
  std::size_t max_outbound_stream_failures = 5;
  // Node-wide events not yet taken by the swarm; older ones are dropped beyond it.
  std::size_t event_buffer = 1024;
};

}  // namespace p2p::gossipsub
