// The server sides of the peer protocols, called by the node's router once
// per incoming connection: the inventory server (LIST, INFO, DATA) and the
// chat receiver. Both guard the node with the shield: blacklisted peers are
// always refused, peers that are not friends when the user accepts friends
// only.
#pragma once

#include <memory>
#include <string_view>

#include "net/router.hpp"
#include "runtime/sync.hpp"

namespace kalvreth {
struct App;
}
namespace kalvreth::config_manager {
struct Config;
}

namespace kalvreth::p2p::handlers {

// Largest chat payload a receiver reads.
inline constexpr std::size_t MAX_CHAT_PAYLOAD = 65'536;
// The most of the node's block-read permits that the requests of one peer
// (over all its connections) may hold at one time: replies that a peer does
// not read can hold their permits for long, and the others stay free for
// everybody else.
inline constexpr unsigned BLOCK_READS_PER_PEER = 3;

enum class ShieldVerdict { accepted, blacklisted, not_a_friend };

// `peer_id_text` is the remote node id's text with surrounding white space
// removed; configured ids are compared after trimming, exactly and
// case-sensitively. The blacklist wins over the friends list.
ShieldVerdict check_shield(const config_manager::Config& config, std::string_view peer_id_text);

// `block_read_permits` bounds the DATA replies being read and written at one
// time for the whole node; one peer's requests take at most
// BLOCK_READS_PER_PEER of them.
net::Router::Handler inventory_handler(App& app, std::shared_ptr<runtime::AsyncSemaphore> block_read_permits);
net::Router::Handler chat_handler(App& app);

}  // namespace kalvreth::p2p::handlers
