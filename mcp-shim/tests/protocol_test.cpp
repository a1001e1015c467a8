// The MCP message layer: line parsing and every reply and result it builds.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "protocol.hpp"
#include "server.hpp"

namespace korvel::mcp::protocol {
namespace {

// Dereferences without a check, so the text given must be valid JSON.
bj::value parsed(std::string_view text) { return *json::read(text); }

// Surrounding whitespace, including CRLF, U+00A0 and U+2028, is allowed. The jsonrpc member is not
// checked, so 3 passes. An empty method and a null id are accepted, and a repeated id keeps the
// last. Without an id the line is a notification, even for initialize. Missing params compact to
// null.
TEST(ParseLine, RequestsAndNotifications) {
  struct Case {
    std::string line;
    bool request;
    std::string method;
    std::string id;      // compact text of the id (requests)
    std::string params;  // compact text of the params
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", true, "ping", "1", "null"},
      {R"({"id":null,"method":"tools/list","params":[1]})", true, "tools/list", "null", "[1]"},
      {R"(  {"id":"a","method":"","jsonrpc":3}  )" "\r\n", true, "", "\"a\"", "null"},
      {"\u00a0{\"id\":-7,\"method\":\"x\",\"params\":{\"b\":1,\"a\":2.5}}\u2028", true, "x", "-7", R"({"a":2.5,"b":1})"},
      {R"({"id":1,"id":2,"method":"m"})", true, "m", "2", "null"},
      {R"({"method":"notifications/initialized"})", false, "notifications/initialized", "", "null"},
      {R"({"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", false, "initialize", "",
       R"({"protocolVersion":"2024-11-05"})"},
  };
  for (const auto& c : cases) {
    auto in = parse_line(c.line);
    ASSERT_TRUE(in.has_value()) << c.line;
    if (c.request) {
      auto* r = std::get_if<Request>(&*in);
      ASSERT_NE(r, nullptr) << c.line;
      EXPECT_EQ(r->method, c.method);
      EXPECT_EQ(compact_json(r->id), c.id);
      EXPECT_EQ(compact_json(r->params), c.params);
    } else {
      auto* n = std::get_if<Notification>(&*in);
      ASSERT_NE(n, nullptr) << c.line;
      EXPECT_EQ(n->method, c.method);
      EXPECT_EQ(compact_json(n->params), c.params);
    }
  }
}

// A call's arguments object leaves params as its compact text, written without being built; the
// rest of the line is read as before. What a line means is what json::read makes of it, the last
// of a repeated key counting.
TEST(ParseLine, ArgumentsObjectTakenAsCompactText) {
  struct Case {
    std::string params;     // the line's params member, as sent
    std::string kept;       // compact text of what stays in params
    std::string arguments;  // compact text taken out; empty: none
  } cases[] = {
      {R"({"name":"e","arguments":{"b":"\u0041\/","a":[1.0,2,1e2],"c":{"y":1,"x":2}}})", R"({"name":"e"})",
       R"({"a":[1.0,2,100.0],"b":"A/","c":{"x":2,"y":1}})"},
      {R"({ "arguments" : { } , "name" : "e" })", R"({"name":"e"})", "{}"},
      {R"({"arguments":{"k":1,"k":2}})", "{}", R"({"k":2})"},
      {R"({"arguments":[1]})", R"({"arguments":[1]})", ""},
      {R"({"arguments":{"a":1},"arguments":null})", R"({"arguments":null})", ""},
      {R"({"arguments":"x","arguments":{"a":1}})", "{}", R"({"a":1})"},
      {R"({"x":{"arguments":{"b":1,"a":2}}})", R"({"x":{"arguments":{"a":2,"b":1}}})", ""},
      {"{}", "{}", ""},
      {R"([{"arguments":{}}])", R"([{"arguments":{}}])", ""},
  };
  for (const auto& c : cases) {
    // The lines are a request, a notification with params first, and a request whose earlier
    // params held arguments. In the last, the later params replaces the earlier one entirely, so
    // its {"z":0} is never kept.
    for (const std::string& line : {R"({"id":1,"method":"tools/call","params":)" + c.params + "}",
                                    R"({"params":)" + c.params + R"(,"method":"n"})",
                                    R"({"id":1,"params":{"arguments":{"z":0}},"method":"m","params":)" + c.params + "}"}) {
      auto in = parse_line(line);
      ASSERT_TRUE(in.has_value()) << line;
      const bj::value& params = std::visit([](auto& m) -> const bj::value& { return m.params; }, *in);
      const auto& arguments = std::visit([](auto& m) -> const auto& { return m.arguments; }, *in);
      EXPECT_EQ(compact_json(params), c.kept) << line;
      EXPECT_EQ(arguments.value_or(""), c.arguments) << line;
    }
  }
  // Nesting counts from the line's own outermost object.
  const std::string deep = std::string(124, '[') + std::string(124, ']');
  auto deepest = parse_line(R"({"id":1,"method":"m","params":{"arguments":{"a":)" + deep + "}}}");
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(std::get<Request>(*deepest).arguments, R"({"a":)" + deep + "}");

  // Params that are not an object keep nothing back, even after one that was.
  auto in = parse_line(R"({"id":1,"method":"m","params":{"arguments":{"a":1}},"params":5})");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(compact_json(std::get<Request>(*in).params), "5");
  EXPECT_FALSE(std::get<Request>(*in).arguments);
}

TEST(ParseLine, Refusals) {
  // Text that cannot be read as JSON gets a Parse error with id null. Examples are trailing text,
  // 1e999, a lone surrogate and nesting past 127. Readable JSON that is not a valid request gets
  // Invalid Request, with the id echoed in compact sorted form when one is present. Syntax errors
  // inside the arguments are parse errors even though those arguments are kept as text.
  const std::string parse = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  auto invalid = [](std::string id) {
    return R"({"error":{"code":-32600,"message":"Invalid Request"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  // 127 levels parse but are not an object, so they give Invalid Request; 128 levels give a parse
  // error.
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"", parse},
      {" \n", parse},
      {"{", parse},
      {R"({"id":1,"method":"a"}{})", parse},
      {R"({"id":1e999,"method":"a"})", parse},
      {deep_bad, parse},
      {deep_ok, invalid("null")},
      {"[]", invalid("null")},
      {"42", invalid("null")},
      {R"({"id":5})", invalid("5")},
      {R"({"id":5,"method":1})", invalid("5")},
      {R"({"id":{"b":1,"a":null},"method":null})", invalid(R"({"a":null,"b":1})")},
      {R"({"method":["ping"]})", invalid("null")},
      {R"({"id":1,"method":"m","params":{"arguments":{"a":}}})", parse},
      {R"({"id":1,"method":"m","params":{"arguments":{"a":1}},})", parse},
      {R"({"id":1,"method":"m","params":{,}})", parse},
      {R"({"id":1,"method":"m","params":{"arguments":{"a":"\ud800"}}})", parse},
      {R"({"id":1,"method":"m","params":{"arguments":{"a":)" + std::string(125, '[') + std::string(125, ']') + "}}}",
       parse},
      {"{,}", parse},
      {"{}", invalid("null")},
  };
  for (const auto& c : cases) {
    auto in = parse_line(c.line);
    ASSERT_FALSE(in.has_value()) << c.line;
    EXPECT_EQ(in.error().reply, c.reply) << c.line;
  }
}

// Replies have sorted keys and "jsonrpc":"2.0", and the id is echoed re-rendered: 1e3 becomes
// 1000.0, while the largest uint64 stays exact. Data is written whenever it is given, even null.
// The method text has its quote and newline escaped but not its slash.
TEST(Replies, Lines) {
  EXPECT_EQ(result_response(parsed(R"("x")"), bj::object{}), R"({"id":"x","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(error_response(parsed("1e3"), -32000, "host_unavailable", parsed(R"({"code":"host_unavailable"})")),
            R"({"error":{"code":-32000,"data":{"code":"host_unavailable"},"message":"host_unavailable"},"id":1000.0,"jsonrpc":"2.0"})");
  EXPECT_EQ(error_response(parsed("18446744073709551615"), -32602, "invalid_params"),
            R"({"error":{"code":-32602,"message":"invalid_params"},"id":18446744073709551615,"jsonrpc":"2.0"})");
  EXPECT_EQ(error_response(nullptr, -32600, "x", bj::value(nullptr)),
            R"({"error":{"code":-32600,"data":null,"message":"x"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(method_not_found(parsed("[true]"), "a\"b\n/"),
            R"({"error":{"code":-32601,"message":"Method not found: a\"b\n/"},"id":[true],"jsonrpc":"2.0"})");
  EXPECT_EQ(method_not_found(parsed("2"), ""),
            R"({"error":{"code":-32601,"message":"Method not found: "},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(server::too_large_reply(),
            R"({"error":{"code":-32600,"message":"request_too_large"},"id":null,"jsonrpc":"2.0"})");
}

// A protocolVersion is echoed only if it is one of the three known strings. Any other value, a
// non-string, missing params or non-object params all give 2025-06-18. The capabilities and
// serverInfo are fixed.
TEST(Initialize, ProtocolVersion) {
  struct Case {
    std::string params;
    std::string version;
  } cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26","capabilities":{"x":1}})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":20241105})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {"null", "2025-06-18"},
      {R"(["2024-11-05"])", "2025-06-18"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact_json(initialize_result(parsed(c.params))),
              R"({"capabilities":{"tools":{}},"protocolVersion":")" + c.version +
                  R"(","serverInfo":{"name":"korvel","version":"0.1.0"}})")
        << c.params;
}

// A host tool needs a string name, a string description (which may be empty) and an input_schema
// member (which may be null). Extra fields are dropped, and the array form is refused. Each listed
// tool gets inputSchema and the same _meta flag.
TEST(HostTools, ReadAndList) {
  auto a = read_host_tool(parsed(R"({"name":"a","description":"A","input_schema":{"type":"object","b":1,"a":2},"x":1})"));
  auto b = read_host_tool(parsed(R"({"name":"b","description":"","input_schema":null})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(compact_json(tools_list_result({*a, *b})),
            R"({"tools":[{"_meta":{"anthropic/alwaysLoad":true},"description":"A","inputSchema":{"a":2,"b":1,"type":"object"},"name":"a"},)"
            R"({"_meta":{"anthropic/alwaysLoad":true},"description":"","inputSchema":null,"name":"b"}]})");
  EXPECT_EQ(compact_json(tools_list_result({})), R"({"tools":[]})");
  for (const char* bad : {R"({"description":"A","input_schema":{}})", R"({"name":"a","input_schema":{}})",
                          R"({"name":"a","description":"A"})", R"({"name":1,"description":"A","input_schema":{}})",
                          R"({"name":"a","description":null,"input_schema":{}})", R"(["a","A",{}])"})
    EXPECT_FALSE(read_host_tool(parsed(bad))) << bad;
}

// Params must be an object with a non-empty string name; " " passes. Absent or null arguments
// become "{}". An object becomes compact, sorted text with its escapes decoded, and any other type
// is refused. Each refusal carries the text shown in the case.
TEST(ToolCall, Params) {
  struct Case {
    std::string params;
    std::string refusal;  // empty: accepted
    std::string name;
    std::string arguments;
  } cases[] = {
      {R"({"name":"echo","arguments":{"b":[1],"a":"x"}})", "", "echo", R"({"a":"x","b":[1]})"},
      {R"({"name":"echo","arguments":{"b":[1],"a":"\u0078"}})", "", "echo", R"({"a":"x","b":[1]})"},
      {R"({"name":" ","arguments":null,"_meta":{"progressToken":1}})", "", " ", "{}"},
      {R"({"name":"echo"})", "", "echo", "{}"},
      {"null", "params must be an object", "", ""},
      {R"(["echo"])", "params must be an object", "", ""},
      {R"({"arguments":{}})", "name must be a string", "", ""},
      {R"({"name":null})", "name must be a string", "", ""},
      {R"({"name":""})", "name must not be empty", "", ""},
      {R"({"name":"echo","arguments":[]})", "arguments must be an object", "", ""},
      {R"({"name":"echo","arguments":"{}"})", "arguments must be an object", "", ""},
  };
  for (const auto& c : cases) {
    auto p = tool_call_params(parsed(c.params));
    if (c.refusal.empty()) {
      ASSERT_TRUE(p.has_value()) << c.params;
      EXPECT_EQ(p->name, c.name);
      EXPECT_EQ(p->arguments, c.arguments);
    } else {
      ASSERT_FALSE(p.has_value()) << c.params;
      EXPECT_EQ(p.error().text, c.refusal);
    }
  }
}

// The text member holds the compact JSON of the value, so a string result keeps its quotes: "done"
// becomes "\"done\"". isError follows the flag.
TEST(ToolCall, ResultIsTheCompactTextOfTheValue) {
  struct Case {
    std::string result;
    bool is_error;
    std::string text;  // the JSON string literal of the text member
  } cases[] = {
      {R"("done")", false, R"("\"done\"")"},
      {"null", false, R"("null")"},
      {R"({"z":1e3,"a":"é\n"})", true, R"("{\"a\":\"é\\n\",\"z\":1000.0}")"},
      {"[1,-1,1.5]", false, R"("[1,-1,1.5]")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact_json(tool_call_result(parsed(c.result), c.is_error)),
              R"({"content":[{"text":)" + c.text + R"(,"type":"text"}],"isError":)" +
                  (c.is_error ? "true" : "false") + "}")
        << c.result;
}

TEST(HostUrl, Normalised) {
  struct Case {
    const char* url;
    std::optional<std::string> base;
  } cases[] = {
      {"http://127.0.0.1:4123", "http://127.0.0.1:4123"},
      {"http://127.0.0.1:4123/", "http://127.0.0.1:4123"},
      {"http://127.0.0.1:04123", "http://127.0.0.1:04123"},
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"http://127.0.0.1:00000", std::nullopt},
      {"http://127.0.0.1:065535/", std::nullopt},
      {"http://127.0.0.1:65535/", "http://127.0.0.1:65535"},
      {"http://127.0.0.1:99999", std::nullopt},
      {"http://127.0.0.1:4123 ", std::nullopt},
      {"http://127.0.0.1:-1", std::nullopt},
      {"http://127.0.0.1:/", std::nullopt},
      {"http://127.0.0.1:4123#f", std::nullopt},
      {"http://127.0.0.2:4123", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server::loopback_base_url(c.url), c.base) << c.url;
}

}  // namespace
}  // namespace korvel::mcp::protocol
