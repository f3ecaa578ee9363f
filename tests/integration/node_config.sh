# Shared by the scripts that start nodes (sourced, not run): a node's first
# configuration.

# write_node_config FOLDER ATS_PATH: a configuration whose ATS folder is
# ATS_PATH (as JSON string text), friends only, no friends yet.
write_node_config() {
  cat >"$1/kalvreth_config.json" <<JSON
{
  "local_peer_id": "",
  "ats_path": "$2",
  "ets2_path": "",
  "friends": [],
  "blacklist": [],
  "ignored_files": [],
  "friends_only": true,
  "language": "es"
}
JSON
}
