// Interoperability with a real MCP client: the official TypeScript SDK (installed from the npm
// registry into the build tree on first run) starts korvel-mcp over stdio and lists and calls a
// tool through a real loopback host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.hpp"
#include "testing/child.hpp"
#include "testing/test_host.hpp"

// The process environment, copied by environment_plus so that npm and node run with the test's own
// variables, such as PATH.
extern char** environ;

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The npm prefix inside the build tree; install_sdk skips npm whenever the SDK's package.json is
// already there, so the download happens once per build tree.
const fs::path kNpmDir = fs::path(KORVEL_BINARY_DIR) / "mcp-shim" / "npm";
const std::string kSdk = "@modelcontextprotocol/sdk@1.32.2";

// The inherited environment with `extra` appended after it, since Child is handed a complete
// environment rather than additions to one.
std::vector<std::string> environment_plus(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Installs the SDK once per build tree; the error text when npm fails.
std::string install_sdk() {
  if (fs::exists(kNpmDir / "node_modules/@modelcontextprotocol/sdk/package.json")) return "";
  fs::create_directories(kNpmDir);
  Child npm("/usr/bin/env",
            {"npm", "install", "--prefix", kNpmDir.string(), "--no-save", "--no-package-lock", "--no-audit",
             "--no-fund", kSdk},
            environment_plus({}));
  // End of input at once, so npm cannot block waiting on standard input.
  npm.close_input();
  std::string out = npm.rest_of_output(100s);
  std::string err = npm.error_text(5s);
  // Empty on exit status 0; otherwise npm's output and error text together, which the ASSERT_EQ in
  // the test prints.
  return npm.wait(10s) == 0 ? "" : out + err;
}

TEST(SdkInterop, ListAndCallThroughTheOfficialClient) {
  std::string npm_error = install_sdk();
  ASSERT_EQ(npm_error, "");
  fs::path script = kNpmDir / "sdk_client.mjs";  // beside node_modules, so that its imports resolve
  fs::copy_file(KORVEL_SOURCE_DIR "/mcp-shim/tests/interop/sdk_client.mjs", script,
                fs::copy_options::overwrite_existing);
  // The process id keeps this secret file apart from that of any other run sharing the build tree;
  // the file is removed once node has exited.
  fs::path secret = kNpmDir / ("secret-" + std::to_string(::getpid()));
  std::ofstream(secret) << "interop-secret\n";

  // Only the secret's text without its line feed passes. A GET is the tool listing; any other
  // request is read as a call, where echo returns its own arguments and other names get a
  // not_found tool error.
  TestHost host([](const Seen& s) {
    if (s.session != std::vector<std::string>{"interop-secret"}) return json_reply(401, R"({"error":{"code":"unauthorized"}})");
    if (s.method == "GET")
      return json_reply(200, R"([{"name":"echo","description":"Echoes its input","input_schema":)"
                             R"({"type":"object","properties":{"text":{"type":"string"}}}}])");
    auto body = *json::read(s.body);
    const auto& call = body.as_object();
    if (call.at("name") != "echo")
      return json_reply(200, R"({"call_id":"x","is_error":true,"result":{"error":{"code":"not_found"}}})");
    return json_reply(200, R"({"call_id":"x","is_error":false,"result":)" + json::to_text(call.at("arguments")) + "}");
  });
  Child node("/usr/bin/env", {"node", script.string(), KORVEL_BINARY_DIR "/mcp-shim/korvel-mcp"},
             environment_plus({"KORVEL_HOST_URL=" + host.url(), "KORVEL_SECRET_FILE=" + secret.string()}));
  node.close_input();
  std::string out = node.rest_of_output(60s);
  std::string err = node.error_text(5s);
  EXPECT_EQ(node.wait(10s), 0) << err;
  fs::remove(secret);

  // The script's whole standard output must be one JSON object holding the server info, the tool
  // list and both call results.
  auto seen = json::read(out);
  ASSERT_TRUE(seen.has_value()) << out << err;
  EXPECT_EQ(json::to_text(seen->at("server")), R"({"name":"korvel","version":"0.1.0"})");
  // The shim adds _meta and renames input_schema to inputSchema; keys appear sorted.
  EXPECT_EQ(json::to_text(seen->at("tools")),
            R"([{"_meta":{"anthropic/alwaysLoad":true},"description":"Echoes its input",)"
            R"("inputSchema":{"properties":{"text":{"type":"string"}},"type":"object"},"name":"echo"}])");
  EXPECT_EQ(json::to_text(seen->at("call")),
            R"({"content":[{"text":"{\"n\":1000,\"text\":\"hi\"}","type":"text"}],"isError":false})");
  EXPECT_EQ(json::to_text(seen->at("failed")),
            R"({"content":[{"text":"{\"error\":{\"code\":\"not_found\"}}","type":"text"}],"isError":true})");
  // One listing and two calls: the listing is fetched only once.
  EXPECT_EQ(host.count(), 3u);
}

}  // namespace
}  // namespace korvel::testing
