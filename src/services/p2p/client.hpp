// The client side of the inventory and chat protocols: one request per
// stream (LIST, INFO, DATA, a chat message), each bounded in reply size and
// time, and the operations built on them: the swarm download of one file from
// several friends, the friends' file lists and the block delta of one file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "net/connection.hpp"
#include "net/endpoint.hpp"
#include "net/identity.hpp"
#include "runtime/runtime.hpp"
#include "services/file_scanner.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::p2p::client {

inline constexpr std::size_t LIST_REPLY_LIMIT = 10'485'760;
inline constexpr std::size_t INFO_REPLY_LIMIT = 1'048'576;
inline constexpr std::size_t DATA_REPLY_LIMIT = 1'049'600;
inline constexpr std::chrono::seconds LIST_TIME_LIMIT{8};
inline constexpr std::chrono::seconds INFO_TIME_LIMIT{5};
inline constexpr std::chrono::seconds DATA_TIME_LIMIT{10};
inline constexpr std::chrono::seconds CHAT_TIME_LIMIT{5};
inline constexpr std::size_t BLOCKS_IN_FLIGHT = 5;
// The largest file a download or repair accepts a record for: far above any
// mod archive, far below sizes whose arithmetic could wrap.
inline constexpr std::uint64_t MAX_FILE_SIZE = std::uint64_t{1} << 40;  // 1 TiB
inline constexpr int ATTEMPTS_PER_BLOCK = 3;

// ---- requests (each within its own time limit, connecting included where
// it connects)

// LIST: the friend's list of one game's files.
runtime::Task<Result<std::vector<file_scanner::ModFile>>> fetch_inventory(std::shared_ptr<net::Endpoint> endpoint,
                                                                          net::NodeId id, std::string game);
// INFO on an open inventory connection: the file's record with every block
// hash. A friend without the file (or without a folder for the game) answers
// nothing or an empty list: "[P2P] File not available from {friend}: {name}",
// the friend named by `friend_label` (its peer id when empty).
runtime::Task<Result<file_scanner::ModFile>> fetch_file_info(net::Connection connection, std::string game,
                                                             std::string name, std::string friend_label = {});
// INFO after connecting first.
runtime::Task<Result<file_scanner::ModFile>> fetch_remote_file_info(std::shared_ptr<net::Endpoint> endpoint,
                                                                    net::NodeId id, std::string game, std::string name,
                                                                    std::string friend_label = {});
// DATA: the block's bytes as they came (zero bytes when the friend refused).
runtime::Task<Result<std::string>> fetch_block(net::Connection connection, std::string game, std::string name,
                                               std::uint64_t index);
// Connects with the chat protocol, sends "{nickname}|{message}" on one
// stream and waits until the peer has it; no time limit of its own.
runtime::Task<Status> send_chat_message(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id, std::string nickname,
                                        std::string message);

// A record from a peer that a download or repair may write from: it has a
// block list, exactly one hash per 1 MiB block of its size, and a size of at
// most MAX_FILE_SIZE. Errors "[P2P] Missing blocks", "[P2P] Block list does
// not match the file size ({} blocks for {} bytes)" and "[P2P] Invalid file
// size: {}".
Status check_record(const file_scanner::ModFile& record);

// ---- operations behind the commands; each takes the node slot itself

// Downloads one file from the given friends into the game's mod folder.
// `download_id` names the download in its progress events and for
// cancel_download (empty: the engine picks one). A cancelled download ends
// with "[P2P] Download cancelled: {filename}" once its blocks in flight are
// written; the part file stays for a later resume.
runtime::Task<Status> download_p2p(App& app, std::vector<std::string> peer_ids, std::string game, std::string filename,
                                   std::string download_id = {});
// Asks the download with this id to stop; false when none runs under it (a
// download that registers the id later starts cancelled).
bool cancel_download(App& app, const std::string& download_id);
// Asks every friend for its list; each answer becomes "peer-inventory-ready".
runtime::Task<void> trigger_swarm_sync(App& app, std::string game);
runtime::Task<Result<std::vector<file_scanner::ModFile>>> sync_with_friend(App& app, std::string peer_id,
                                                                           std::string game);
// Percentage of the friend's blocks that the local copy holds at the same index.
runtime::Task<Result<float>> get_file_delta(App& app, std::string peer_id, std::string game, std::string filename);
// Stores the sent record, then sends within CHAT_TIME_LIMIT.
runtime::Task<Status> send_chat(App& app, std::string peer_id, std::string nickname, std::string message);

}  // namespace kalvreth::p2p::client
