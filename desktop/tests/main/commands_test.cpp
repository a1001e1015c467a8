// The page command table through the real dispatcher, the shared pieces of the cli_ command
// bodies, and the parts of setup that need no window.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/error.hpp"
#include "common/json.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "main/setup.hpp"

using namespace korvel;

namespace {

// What one dispatch saw: handled is the dispatcher's answer, answered_at_once is true only if the
// reply was already set when the dispatcher returned, and outcome stays empty when the call was
// not handled or no reply came within 30 seconds.
struct Sent {
  bool handled = false;
  bool answered_at_once = false;
  std::optional<shell::Outcome> outcome;
};

// Dispatches one call and waits, within a bound, for its reply. The handle names no window: no
// case here reaches the shell.
Sent dispatch(main::AppState& state, const std::string& command, std::string_view args_json) {
  // The reply callback holds its own shared owner of the promise, so a task that answers after the
  // 30-second wait has given up still sets a live promise instead of a destroyed one.
  auto promise = std::make_shared<std::promise<shell::Outcome>>();
  auto reply = promise->get_future();
  shell::Call call;
  call.command = command;
  // Every caller passes the text of a JSON object, which becomes the call's argument map.
  call.args = json::read(args_json).value().as_object();
  call.reply = shell::Reply([promise](shell::Outcome o) { promise->set_value(std::move(o)); });
  shell::App app{nullptr};
  Sent sent;
  sent.handled = main::invoke_handler(state, app, call);
  // An unhandled call gets no reply to wait for, so it returns at once with outcome empty.
  if (!sent.handled) return sent;
  // A zero-second wait checks without blocking and must come before the long wait. Ready here
  // means the handler replied inside invoke_handler, which separates at-once commands from tasks.
  sent.answered_at_once = reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  // A reply still missing after 30 seconds leaves outcome empty, so the caller's
  // ASSERT_TRUE(sent.outcome) fails instead of the test hanging.
  if (reply.wait_for(std::chrono::seconds(30)) == std::future_status::ready) sent.outcome = reply.get();
  return sent;
}

// at_once is checked two ways: against the reply timing and against the handler kind in the table.
// reply must match the outcome text exactly, byte for byte.
struct CommandCase {
  const char* command;
  bool at_once;
  const char* args;
  bool ok;
  const char* reply;  // the JSON text of the outcome
};

// Linear search of the table by exact name; nullptr if the name is not there.
const main::Command* find_command(std::string_view name) {
  for (const auto& c : main::commands())
    if (c.name == name) return &c;
  return nullptr;
}

// The ASSERTs inside the loop end the whole function at the first failed case, so later cases are
// not run.
void expect_replies(main::AppState& state, const std::vector<CommandCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Sent sent = dispatch(state, c.command, c.args);
    ASSERT_TRUE(sent.handled);
    // An at-once command has answered when the dispatcher returns; a task may answer at any time.
    if (c.at_once) {
      EXPECT_TRUE(sent.answered_at_once);
    }
    // Timing alone cannot prove a command is a task, because a task may answer quickly; the
    // table's handler kind is therefore checked for every case.
    const auto* entry = find_command(c.command);
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::holds_alternative<main::AtOnce>(entry->handler), c.at_once);
    ASSERT_TRUE(sent.outcome);
    EXPECT_EQ(sent.outcome->ok, c.ok);
    EXPECT_EQ(sent.outcome->json, c.reply);
  }
}

// The expected text for a command refused because CliState is missing. The refusal names the key
// "state" and goes through boost::json to text, the same way the outcome is compared.
std::string no_cli_state(const char* command) {
  return json::to_text(boost::json::value(
      shell::refusal("state", command, "the shared state CliState is not registered")));
}

// Both the order and the exact list are checked. Names that differ in case, carry a trailing
// space, are unknown or are empty must not be handled, so dispatch returns without waiting for
// them.
TEST(Commands, TheTableHoldsTheFourteenAndNothingElseIsHandled) {
  std::vector<std::string> names;
  for (const auto& c : main::commands()) names.emplace_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"cli_status", "cli_login_start", "cli_login_cancel", "cli_session_open",
                                             "cli_send", "cli_interrupt", "cli_tool_result", "cli_session_close",
                                             "cli_history_delete", "cli_sign_out", "open_external",
                                             "desktop_oauth_listen", "desktop_oauth_wait", "desktop_oauth_cancel"}));
  main::AppState state;
  state.start_runtime();
  for (const char* other : {"CLI_SEND", "cli_send ", "fixture_pid", ""}) EXPECT_FALSE(dispatch(state, other, "{}").handled);
}

// Before setup there is no CliState: every cli_ command but cli_status refuses for it, before it
// reads any page argument.
TEST(Commands, CliStateIsReadFirst) {
  main::AppState state;
  state.start_runtime();
  std::vector<std::string> texts;
  std::vector<CommandCase> cases;
  // Each name is paired with whether the table marks it at-once; in this list only
  // cli_login_cancel and cli_tool_result are.
  const std::pair<const char*, bool> commands[] = {
      {"cli_login_start", false}, {"cli_login_cancel", true},    {"cli_session_open", false},
      {"cli_send", false},        {"cli_interrupt", false},      {"cli_tool_result", true},
      {"cli_session_close", false}, {"cli_history_delete", false}, {"cli_sign_out", false}};
  // Reserving keeps texts from reallocating. The cases keep c_str() pointers into its strings, and
  // a move during growth could leave those pointers dangling.
  texts.reserve(std::size(commands));
  for (const auto& [name, at_once] : commands) {
    texts.push_back(no_cli_state(name));
    // The arguments are "{}". A refusal that names "state" instead of a missing page key shows
    // that the state is checked first.
    cases.push_back({name, at_once, "{}", false, texts.back().c_str()});
  }
  expect_replies(state, cases);
}

// With the host started (as setup starts it), each command reads its arguments in order and its
// function answers; the sign-in commands need no host.
TEST(Commands, ArgumentsThenTheCommandsFunction) {
  // A directory named after the process id keeps concurrent runs apart. It is cleared before the
  // test in case an earlier run left it behind.
  const auto base = std::filesystem::temp_directory_path() / ("korvel-commands-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  {
    main::AppState state;
    state.start_runtime();
    state.start_host(shell::App{nullptr}, base, "korvel-mcp");
    // The raw string includes the quotes, so id can be spliced in directly as a JSON string value.
    constexpr const char* id = R"("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")";
    const std::string session = std::string(R"({"sessionId":)") + id;
    const std::string send_no_context = session + R"(,"text":"hi"})";
    // The blank text is refused as empty_message even though a context is present, so this check
    // looks at the text alone.
    const std::string send_blank = session + R"(,"text":" \n","context":"ctx"})";  // the text, not the context
    const std::string close_bad = session + R"(,"deleteHistory":"yes"})";
    // A null deleteHistory gets past argument reading and reaches the session lookup, unlike the
    // string "yes" above.
    const std::string close_unknown = session + R"(,"deleteHistory":null})";
    const std::string tool_unknown = std::string(R"({"turnId":)") + id + R"(,"callId":"c-1","ok":true,"result":1})";
    // Cancelling an unknown login succeeds with an empty object.
    const std::string cancel_unknown = std::string(R"({"loginId":)") + id + "}";
    // Argument-reading refusals come back as JSON strings. Errors from the command's own function
    // come back as objects with code then message.
    expect_replies(state, {
        {"cli_send", false, send_no_context.c_str(), false,
         R"("invalid args `context` for command `cli_send`: command cli_send missing required key context")"},
        {"cli_send", false, R"({"sessionId":"x","text":5})", false,
         R"("invalid args `sessionId` for command `cli_send`: invalid value: string \"x\", expected a formatted UUID string")"},
        {"cli_send", false, send_blank.c_str(), false, R"({"code":"empty_message","message":"message is empty"})"},
        {"cli_interrupt", false, (session + "}").c_str(), false,
         R"({"code":"session_closed","message":"unknown session"})"},
        {"cli_session_close", false, close_bad.c_str(), false,
         R"("invalid args `deleteHistory` for command `cli_session_close`: invalid type: string \"yes\", expected a boolean")"},
        {"cli_session_close", false, close_unknown.c_str(), false,
         R"({"code":"session_closed","message":"unknown session"})"},
        {"cli_session_open", false, R"({"params":[1]})", false,
         R"("invalid args `params` for command `cli_session_open`: invalid length 1, expected struct SessionOpen with 6 elements")"},
        {"cli_session_open", false, R"({"params":{"provider":"claude"}})", false,
         R"("invalid args `params` for command `cli_session_open`: missing field `mode`")"},
        {"cli_session_open", false, R"({"params":"x"})", false,
         R"("invalid args `params` for command `cli_session_open`: invalid type: string \"x\", expected struct SessionOpen")"},
        {"cli_history_delete", false, R"({"provider":"Claude"})", false,
         R"({"code":"invalid_arguments","message":"unknown provider \"Claude\""})"},
        {"cli_login_start", false, R"({"provider":"nope"})", false,
         R"({"code":"invalid_arguments","message":"unknown provider \"nope\""})"},
        {"cli_login_cancel", true, cancel_unknown.c_str(), true, "{}"},
        {"cli_tool_result", true, tool_unknown.c_str(), false,
         R"({"code":"stale_call","message":"no such pending tool call"})"},
        {"cli_sign_out", false, "{}", true, "{}"},
        {"open_external", true, R"({"url":[]})", false,
         R"("invalid args `url` for command `open_external`: invalid type: sequence, expected a string")"},
        {"desktop_oauth_listen", true, "{}", false,
         R"("invalid args `state` for command `desktop_oauth_listen`: command desktop_oauth_listen missing required key state")"},
        {"desktop_oauth_wait", false, R"({"session":"s","timeoutSecs":-1})", false,
         R"("invalid args `timeoutSecs` for command `desktop_oauth_wait`: invalid value: integer `-1`, expected u64")"},
        {"desktop_oauth_wait", false, R"({"session":"s"})", false, R"("session_mismatch")"},
        {"desktop_oauth_cancel", true, R"({"session":"s"})", false, R"("session_mismatch")"},
    });
    state.stop_host();
  }
  std::filesystem::remove_all(base);
}

// Each command refuses for the first of its page arguments, in its order, that is missing or of the
// wrong type, naming that key and the command; the arguments before it are valid ones.
TEST(Commands, TheFirstArgumentThatCannotBeReadIsRefused) {
  // In the table below, each command's keys are listed in the order the command reads them. An
  // empty bad means the key is left out, and the expected reason is then built as "missing
  // required key".
  struct Arg {
    std::string key;
    std::string valid;              // JSON
    std::string bad = "";           // JSON of a wrong type; empty: the key is left out
    std::string bad_reason = "";
  };
  const std::string id = R"("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")";
  const std::pair<std::string, std::vector<Arg>> commands[] = {
      {"cli_login_start", {{"provider", R"("claude")"}}},
      {"cli_login_cancel", {{"loginId", id}}},
      {"cli_session_open", {{"params", R"(["claude","m","",[{"name":"t"}],null,null])"}}},
      {"cli_send", {{"sessionId", id}, {"text", R"("hi")"}, {"context", R"("")"}}},
      {"cli_interrupt", {{"sessionId", id}}},
      {"cli_tool_result", {{"turnId", id}, {"callId", R"("c-1")"}, {"ok", "true"}, {"result", "null"}}},
      {"cli_session_close",
       {{"sessionId", id}, {"deleteHistory", "true", "1", "invalid type: integer `1`, expected a boolean"}}},
      {"cli_history_delete", {{"provider", R"("claude")"}}},
      {"open_external", {{"url", R"("https://example.com/")"}}},
      {"desktop_oauth_listen", {{"state", R"("s")"}}},
      {"desktop_oauth_wait",
       {{"session", R"("s")"}, {"timeoutSecs", "5", R"("5")", R"(invalid type: string "5", expected u64)"}}},
      {"desktop_oauth_cancel", {{"session", R"("s")"}}},
  };
  const auto base = std::filesystem::temp_directory_path() / ("korvel-commands-order-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  {
    main::AppState state;
    state.start_runtime();
    state.start_host(shell::App{nullptr}, base, "korvel-mcp");
    for (const auto& [command, args] : commands) {
      // For refused = k, the object holds the first k keys with valid values, then key k either
      // wrong or left out. Example: cli_send with refused = 1 gives {"sessionId":"6f1c…"} and
      // expects "command cli_send missing required key text".
      for (std::size_t refused = 0; refused < args.size(); ++refused) {
        std::string args_json = "{";
        for (std::size_t i = 0; i < refused; ++i) args_json += "\"" + args[i].key + "\":" + args[i].valid + ",";
        const Arg& a = args[refused];
        if (!a.bad.empty()) args_json += "\"" + a.key + "\":" + a.bad + ",";
        // This drops the trailing comma. With refused = 0 and the key left out, args_json is just
        // "{" (size 1), nothing is popped, and the result is "{}".
        if (args_json.size() > 1) args_json.pop_back();
        args_json += "}";
        SCOPED_TRACE(command + " " + args_json);
        const std::string reason =
            a.bad.empty() ? "command " + command + " missing required key " + a.key : a.bad_reason;
        Sent sent = dispatch(state, command, args_json);
        ASSERT_TRUE(sent.outcome);
        EXPECT_FALSE(sent.outcome->ok);
        EXPECT_EQ(sent.outcome->json, json::to_text(boost::json::value(shell::refusal(a.key, command, reason))));
      }
    }
    state.stop_host();
  }
  std::filesystem::remove_all(base);
}

TEST(ParseProvider, KeysAndQuotedRefusals) {
  EXPECT_EQ(cli::parse_provider("claude").value(), provider::Provider::Claude);
  EXPECT_EQ(cli::parse_provider("codex").value(), provider::Provider::Codex);
  struct Case {
    std::string key;
    const char* message;
  } cases[] = {
      {"Claude", "unknown provider \"Claude\""},
      {"", "unknown provider \"\""},
      {"a\"b\\c", "unknown provider \"a\\\"b\\\\c\""},
      {"x\ny\tz\r", "unknown provider \"x\\ny\\tz\\r\""},
      {std::string("\x01\x1f", 2), "unknown provider \"\\u{1}\\u{1f}\""},
      {"códex", "unknown provider \"códex\""},
  };
  for (const auto& c : cases) {
    auto r = cli::parse_provider(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().code, "invalid_arguments");
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A success body passes through unchanged as text. A failure becomes an object with code first,
// then message.
TEST(IntoReply, SuccessUnchangedFailureAsCodeThenMessage) {
  auto ok = cli::into_reply(cli::BodyResult(boost::system::in_place_value, R"({"turnId":"t"})"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, R"({"turnId":"t"})");
  auto bad = cli::into_reply(cli::CommandError::literal("session_closed", "unknown session"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, R"({"code":"session_closed","message":"unknown session"})");
}

// A non-null override is returned as it is, even when empty. With none, the result is korvel-mcp
// next to the executable's path, a bare korvel-mcp for a bare executable name, and korvel-mcp when
// no executable path is known.
TEST(ShimPath, FirstMatchWins) {
  EXPECT_EQ(main::resolve_shim_path("", std::filesystem::path("/opt/k/korvel-desktop")), "");
  EXPECT_EQ(main::resolve_shim_path("/x/shim", std::filesystem::path("/opt/k/korvel-desktop")), "/x/shim");
  EXPECT_EQ(main::resolve_shim_path(nullptr, std::filesystem::path("/opt/k/korvel-desktop")), "/opt/k/korvel-mcp");
  EXPECT_EQ(main::resolve_shim_path(nullptr, std::filesystem::path("korvel-desktop")), "korvel-mcp");
  EXPECT_EQ(main::resolve_shim_path(nullptr, std::nullopt), "korvel-mcp");
  auto exe = main::current_exe();
  ASSERT_TRUE(exe);
  // current_exe reports this test binary itself.
  EXPECT_EQ(exe->filename(), "t_desktop_tests_main_commands_test");
}

// The main window loads index.html at 1440×900 and cannot shrink below 1024×680. Its init script
// defines __korvelDesktopInit, and the navigation guard is on.
TEST(MainWindow, Settings) {
  const auto w = main::main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Korvel");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1024, 680));
  EXPECT_NE(w.init_script.find("__korvelDesktopInit"), std::string::npos);
  EXPECT_TRUE(w.navigation_guard);
}

}  // namespace
