// A scripted stand-in for Chromium on the DevTools pipe: reads NUL-terminated
// JSON commands on fd 3 and writes its messages on fd 4. The argument
// "--scenario=NAME", or a user agent "--user-agent=stand-in:NAME", picks its
// behaviour:
//   normal         answers every command
//   version-error  answers Browser.getVersion with an error
//   late-create    answers Target.createTarget 700 ms late
//   silent         answers nothing
//   exit           exits at once with status 3
//   stubborn       ignores Browser.close and the end of its pipe
// Tabs attach, navigate and load at once, and every page reads as
// "<html>stand-in</html>". In every scenario: "Stub.closedTargets" answers the targets closed so far,
// "Stub.garbage" gets a message that is not JSON instead of an answer,
// "Stub.huge" {"bytes": N} an answer whose text is N bytes long, and
// "Stub.surrogate" an answer whose text holds lone surrogate escapes.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

void write_all(const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(4, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

void send(const Json& message) { write_all(message.dump() + std::string(1, '\0')); }

void answer(const Json& command, Json result) {
  Json out;
  out["id"] = command["id"];
  out["result"] = std::move(result);
  if (command.contains("sessionId")) out["sessionId"] = command["sessionId"];
  send(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario = "normal";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.rfind("--scenario=", 0) == 0) scenario = std::string(a.substr(11));
    if (a.rfind("--user-agent=stand-in:", 0) == 0) scenario = std::string(a.substr(22));
  }
  if (scenario == "exit") return 3;

  std::vector<std::string> closed_targets;
  std::vector<std::pair<Clock::time_point, Json>> late;  // createTarget answers to send later
  int next_target = 1;
  std::string buffer;
  bool input_open = true;
  for (;;) {
    for (auto it = late.begin(); it != late.end();) {
      if (Clock::now() >= it->first) {
        answer(it->second, Json{{"targetId", "T" + std::to_string(next_target++)}});
        it = late.erase(it);
      } else {
        ++it;
      }
    }
    if (!input_open) {
      if (scenario == "stubborn") {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      return 0;
    }
    pollfd pfd{3, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(3, chunk, sizeof chunk);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      input_open = false;
      continue;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nul = 0;
    while ((nul = buffer.find('\0')) != std::string::npos) {
      const Json command = Json::parse(buffer.substr(0, nul), nullptr, false);
      buffer.erase(0, nul + 1);
      if (command.is_discarded() || scenario == "silent") continue;
      const std::string method = command.value("method", "");
      if (method == "Browser.getVersion") {
        if (scenario == "version-error") {
          send(Json{{"id", command["id"]}, {"error", {{"code", -32601}, {"message", "no version here"}}}});
        } else {
          answer(command, Json{{"product", "StandIn/1.0"}});
        }
      } else if (method == "Browser.close") {
        answer(command, Json::object());
        if (scenario != "stubborn") return 0;
      } else if (method == "Target.createTarget") {
        if (scenario == "late-create") {
          late.emplace_back(Clock::now() + std::chrono::milliseconds(700), command);
        } else {
          answer(command, Json{{"targetId", "T" + std::to_string(next_target++)}});
        }
      } else if (method == "Target.attachToTarget") {
        answer(command, Json{{"sessionId", "S" + command["params"].value("targetId", "")}});
      } else if (method == "Runtime.evaluate") {
        answer(command, Json{{"result", {{"type", "string"}, {"value", "<html>stand-in</html>"}}}});
      } else if (method == "Page.close") {
        closed_targets.push_back(command.value("sessionId", "").substr(1));
        answer(command, Json::object());
        send(Json{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", command["sessionId"]}}}});
      } else if (method == "Target.closeTarget") {
        closed_targets.push_back(command["params"].value("targetId", ""));
        answer(command, Json{{"success", true}});
      } else if (method == "Stub.closedTargets") {
        answer(command, Json{{"targets", closed_targets}});
      } else if (method == "Stub.garbage") {
        write_all(std::string("{\"id\": ") + command["id"].dump() + ", this is not JSON" + std::string(1, '\0'));
      } else if (method == "Stub.huge") {
        const std::size_t bytes = command["params"].value("bytes", std::size_t{0});
        answer(command, Json{{"text", std::string(bytes, 'x')}});
      } else if (method == "Stub.surrogate") {
        write_all("{\"id\":" + command["id"].dump() +
                  R"(,"result":{"text":"a\ud800b\udc00c\ud83d\ude00d\\ud800"}})" + std::string(1, '\0'));
      } else {
        answer(command, Json::object());
      }
    }
  }
}
