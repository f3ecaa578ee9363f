// The desktop window's wire format: reading the page's messages, the reply
// text the page's bridge parses, and the event script, which is run in
// Node.js (the page's build needs it anyway) to see what a page receives.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "shell/desktop/bridge_protocol.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth::shell::desktop {
namespace {

TEST(DesktopBridge, ReadsThePagesMessages) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t id;
    std::string cmd;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"cmd":"list_mod_files","args":{"game":"ATS"}})", true, 7, "list_mod_files", {{"game", "ATS"}}, ""},
      {R"({"id":1,"cmd":"get_config"})", true, 1, "get_config", Json::object(), ""},
      {R"({"id":2,"cmd":"get_config","args":null})", true, 2, "get_config", Json::object(), ""},
      {R"({"cmd":"frontend_ready","args":{}})", true, 0, "frontend_ready", Json::object(), ""},
      {R"({"id":3,"cmd":"save_config","args":[1]})",
       false,
       0,
       "",
       {},
       "[UI] The arguments of save_config are not an object"},
      {R"({"id":4,"args":{}})", false, 0, "", {}, "[UI] The message names no command"},
      {R"({"id":5,"cmd":5})", false, 0, "", {}, "[UI] The message names no command"},
      {R"("get_config")", false, 0, "", {}, "[UI] The message is not an object"},
      {R"({"id":1,)", false, 0, "", {}, "[UI] The message is not an object"},
      {"", false, 0, "", {}, "[UI] The message is not an object"},
  };
  for (const auto& c : cases) {
    auto call = parse_call(c.text);
    ASSERT_EQ(call.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(call.error(), c.error) << c.text;
      continue;
    }
    EXPECT_EQ(call->id, c.id) << c.text;
    EXPECT_EQ(call->cmd, c.cmd) << c.text;
    EXPECT_EQ(call->args, c.args) << c.text;
  }
}

TEST(DesktopBridge, ReplyText) {
  EXPECT_EQ(reply_text(3, CommandReply{true, Json(nullptr)}), R"({"id":3,"ok":true,"value":null})");
  EXPECT_EQ(reply_text(4, CommandReply{false, Json("[P2P] Node not initialized")}),
            R"({"id":4,"ok":false,"value":"[P2P] Node not initialized"})");
  // A result kept as serialised text goes out as it is.
  auto text = std::make_shared<const std::string>(R"([{"name":"a.scs","size":1}])");
  EXPECT_EQ(reply_text(5, CommandReply{true, Json(), text}),
            R"({"id":5,"ok":true,"value":[{"name":"a.scs","size":1}]})");
  EXPECT_EQ(value_reply_text(6, true, Json("/home/user/mods \"x\"")),
            R"({"id":6,"ok":true,"value":"/home/user/mods \"x\""})");
  // Every reply is JSON the page can parse.
  EXPECT_EQ(Json::parse(reply_text(9, CommandReply{true, Json{{"k", "\u2028</script>"}}}))["value"]["k"],
            "\u2028</script>");
}

// Runs the script against a stand-in window in Node.js and returns what the
// page's __kalvrethEmit received, as [[name, payload], ...].
Json delivered_by(const std::string& prelude, const std::string& script) {
  testing::TempDir dir;
  const auto file = dir / "page.js";
  testing::write_file(
      file, "var out=[];var window={};" + prelude + "\n" + script + "\nprocess.stdout.write(JSON.stringify(out));");
  std::unique_ptr<FILE, decltype(&pclose)> node(popen(("node " + file.string() + " 2>&1").c_str(), "r"), pclose);
  if (!node) return "node could not be started";
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, node.get())) > 0;) output.append(buffer, n);
  Json parsed = Json::parse(output, nullptr, false);
  return parsed.is_discarded() ? Json(output) : parsed;
}

TEST(DesktopBridge, EventScriptDeliversEveryEventInOrderAsValues) {
  const std::vector<std::pair<std::string, Json>> events = {
      {"engine-log", {{"message", "[FS] \"quoted\" \\ </script> \u2028\u2029 ñ"}, {"log_type", "info"}}},
      {"integrity-repair-start", "file name.scs"},
      {"p2p-node-ready", nullptr},
      {"p2p-heartbeat", Json::array({Json::array({"ab", true})})},
      {"download-progress", {{"filename", "x.scs"}, {"progress", 12.5}}},
  };
  std::vector<QueuedEvent> queued;
  Json expected = Json::array();
  for (const auto& [name, payload] : events) {
    queued.push_back(make_event(name, payload));
    expected.push_back(Json::array({name, payload}));
  }
  const std::string collect = "window.__kalvrethEmit=function(n,p){out.push([n,p]);};";
  EXPECT_EQ(delivered_by(collect, emit_script(queued)), expected);

  // A string payload arrives as a string, not as JSON text.
  EXPECT_EQ(delivered_by("window.__kalvrethEmit=function(n,p){out.push(typeof p);};", emit_script({queued[1]})),
            Json::array({"string"}));
  // Before the page has set up its bridge nothing happens, and nothing fails.
  EXPECT_EQ(delivered_by("", emit_script(queued)), Json::array());
  // A handler that throws does not keep the rest of the batch from arriving.
  EXPECT_EQ(delivered_by("console.error=function(){};window.__kalvrethEmit=function(n,p){if(n==='p2p-node-ready')"
                         "throw new Error('x');out.push(n);};",
                         emit_script(queued)),
            Json::array({"engine-log", "integrity-repair-start", "p2p-heartbeat", "download-progress"}));
}

TEST(DesktopBridge, WindowTitleKeepsTheProgramsTitleWithThePagesFigures) {
  const std::string own = "Kalvreth v0.3.1 - Skerrafin 2";
  struct Case {
    std::string page;
    std::string window;
  };
  const std::vector<Case> cases = {
      {"Kalvreth", own},
      {"", own},
      {"(2) Kalvreth", "(2) " + own},
      {"45% · Kalvreth", "45% · " + own},
      {"(1) 7% · Kalvreth", "(1) 7% · " + own},
      {"Something else", own},
      {std::string(60, 'x') + " Kalvreth", own},
      {"a\nb Kalvreth", own},
  };
  for (const auto& c : cases) EXPECT_EQ(window_title_for(c.page, own), c.window) << c.page;
}

}  // namespace
}  // namespace kalvreth::shell::desktop
