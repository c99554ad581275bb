// The stdio MCP invoker against real server processes: a scripted stand-in
// that replays answers recorded from the reference server (and misbehaves
// on cue), and the pinned reference server itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"
#include "common/json.h"
#include "mcp/stdio/stdio_invoker.h"
#include "mcp/stdio_tool_invoker.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::mcp {
namespace {

using json::Value;
using testing::TempDir;
using testing::TestRuntime;
using Invoker = std::shared_ptr<McpStdioInvoker>;

// The scripted peer opens a name that starts with "/" as it stands and puts its script's folder
// before any other. The scripts are written into a temporary folder, so the scripts name the
// recordings by this full prefix. kHandshake is built from this string, so the definition has to
// stay above it.
const std::string kFixtures = std::string(ORV_MCP_TEST_DIR) + "/fixtures";
// Entry script of the installed reference server. ReferenceServerTest checks that it exists and
// then passes it to node as the first argument.
const std::string kRealServer = std::string(ORV_MCP_TEST_DIR) +
                                "/server-everything/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Every script starts with the recorded handshake.
const std::string kHandshake =
    "expect initialize\n"
    "reply_result " + kFixtures + "/initialize.json\n"
    "expect notifications/initialized\n";

// Generous: only a hung invoker should ever reach it.
constexpr auto kSafety = std::chrono::seconds(120);

// A file that cannot be opened reads as an empty string, with no error raised here. The stream is
// binary, so the bytes come back unchanged.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The parse result is unwrapped without a check, so the name must be that of a recording holding
// valid JSON.
Value fixture(const std::string& name) { return json::parse(read_file(kFixtures + "/" + name)).value(); }

// Meant for literals written in the tests: the text is unwrapped without a check and must be valid
// JSON.
Value args(std::string_view text) { return json::parse(text).value(); }

// The text of a CallToolResult's first content item.
std::string first_text(const Value& result) {
  // An unexpected shape gives a marker text instead of a null dereference, so a wrong answer shows
  // up as a readable mismatch in the comparison. {"content":[]} gives "<no content>", and
  // {"content":[{"type":"image"}]} gives "<no text>".
  const Value* content = result.find("content");
  if (!content || !content->as_array() || content->as_array()->empty()) return "<no content>";
  const Value* text = (*content->as_array())[0].find("text");
  return text && text->as_string() ? *text->as_string() : "<no text>";
}

// Gives each test its own runtime, temporary folder and script counter. A test writes a script,
// starts the peer on it as a child process, and then drives the returned invoker from the test
// thread through the runtime. The script and the test body are two halves of one conversation: the
// peer exits with status 2 on the first message whose method or id does not fit, so the order of
// calls in a test must follow the order of its script.
class StdioInvokerTest : public ::testing::Test {
 protected:
  // Starts the scripted peer on `script` (after the handshake).
  Result<Invoker, McpClientError> start_scripted(const std::string& script, McpServerCommand cmd = {}) {
    // The counter gives a test that starts several peers a separate script for each: peer0.script,
    // then peer1.script.
    std::string path = (dir_ / ("peer" + std::to_string(scripts_++) + ".script")).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // peer must find the whole script when it opens the file in the start below.
    std::ofstream(path) << kHandshake << script;
    // The program and arguments are overwritten whatever the caller passed; cmd is a parameter so
    // that a test can set other options, such as the size of the standard error ring.
    cmd.program = ORV_MCP_SCRIPTED_PEER;
    cmd.args = {path};
    return start(std::move(cmd));
  }

  // Blocks the test thread until the start has succeeded or failed. A failed start comes back as
  // an error value, which the spawn tests read.
  Result<Invoker, McpClientError> start(McpServerCommand cmd) {
    return rt_.block_on(guard(McpStdioInvoker::start(rt_.runtime(), std::move(cmd))));
  }

  // One call, waited for on the test thread. Tests that need several calls pending at once spawn
  // them on the runtime instead, because this one returns only when its answer is there.
  Result<Value, McpClientError> call(const Invoker& inv, std::string name, Value arguments) {
    return rt_.block_on(guard(inv->call_tool(std::move(name), std::move(arguments))));
  }

  // The awaited result, or a test failure if it never comes.
  template <class T>
  static asio::awaitable<T> guard(asio::awaitable<T> task) {
    // Two results are nested here. The outer one is empty when kSafety runs out and becomes an
    // exception, so a hang cannot pass for an error that the invoker reported. The inner T is
    // handed on untouched, and may itself be a Result holding an McpClientError.
    auto r = co_await with_timeout(std::move(task), kSafety);
    if (!r) throw std::runtime_error("the invoker did not answer");
    co_return std::move(*r);
  }

  // Declared first, so it is destroyed last of the three members. The invokers live in locals of
  // the test body and go out of scope before the fixture is torn down.
  TestRuntime rt_;
  TempDir dir_;
  int scripts_ = 0;
};

TEST_F(StdioInvokerTest, ReplaysTheRecordedReferenceServer) {
  // After the last reply the script is over, and the peer keeps reading until its input ends. The
  // process therefore stays alive through the checks below.
  auto inv = start_scripted(
      "expect tools/list\n"
      "reply_result " + kFixtures + "/tools-list.json\n"
      "expect tools/call\n"
      "reply_result " + kFixtures + "/call-echo.json\n"
      "expect tools/call\n"
      "reply_result " + kFixtures + "/call-get-sum.json\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  EXPECT_EQ((*inv)->server().protocol_version, "2025-06-18");
  EXPECT_EQ(*(*inv)->server().server_info.find("name")->as_string(), "mcp-servers/everything");

  auto tools = rt_.block_on(guard((*inv)->list_tools()));
  ASSERT_TRUE(tools) << tools.error().to_string();
  // Ties the count to the recording in tools-list.json; a new recording with more or fewer tools
  // needs a new number here and in ListsAndCallsTools.
  ASSERT_EQ(tools->size(), 13u);
  EXPECT_EQ(*(*tools)[0].find("name")->as_string(), "echo");

  // The peer checks the method of a request but not the tool it names, so the recorded answers go
  // out purely by position. Calling get-sum before echo would return the echo text to it.
  auto echo = call(*inv, "echo", args(R"({"message":"hi"})"));
  ASSERT_TRUE(echo) << echo.error().to_string();
  EXPECT_EQ(first_text(*echo), "Echo: hi");
  auto sum = call(*inv, "get-sum", args(R"({"a":2,"b":3})"));
  ASSERT_TRUE(sum) << sum.error().to_string();
  EXPECT_EQ(first_text(*sum), "The sum of 2 and 3 is 5.");
}

TEST_F(StdioInvokerTest, FollowsTheToolListCursor) {
  // One list_tools() call has to produce both requests. The second reply uses $cursor as the
  // tool's name, which the peer fills from the params of the request it has just read.
  auto inv = start_scripted(
      "expect tools/list\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"result":{"tools":[{"name":"a"}],"nextCursor":"page-2"}})" "\n"
      "expect tools/list\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"result":{"tools":[{"name":$cursor}]}})" "\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  auto tools = rt_.block_on(guard((*inv)->list_tools()));
  ASSERT_TRUE(tools) << tools.error().to_string();
  ASSERT_EQ(tools->size(), 2u);
  // This name proves that the cursor went back to the server: "page-2" from the first page returns
  // as the second tool's name. Without a cursor in the second request the peer would fill in null,
  // which is no string.
  EXPECT_EQ(*(*tools)[1].find("name")->as_string(), "page-2");
}

TEST_F(StdioInvokerTest, RefusesACursorGivenTwice) {
  // Both pages are empty and name the same next cursor. Following it again could go on for ever,
  // so the second sighting has to end the listing with an error instead of a third request.
  auto inv = start_scripted(
      "expect tools/list\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"result":{"tools":[],"nextCursor":"again"}})" "\n"
      "expect tools/list\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"result":{"tools":[],"nextCursor":"again"}})" "\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  auto tools = rt_.block_on(guard((*inv)->list_tools()));
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().to_string(), "MCP message decode error: tools/list repeated the cursor \"again\"");
}

// A call the server answers badly, or does not answer: the error the caller
// sees, and whether the session survives it.
struct FailureCase {
  // Also becomes the last part of the test's name through the generator below, so it must be
  // unique in the table and made of characters that GoogleTest accepts in a name.
  const char* name;
  std::string script;  // after "expect tools/call"
  std::string text;
  // True when the second call must fail with the same text as the first, false when it must
  // succeed.
  bool session_ends;
};

// GoogleTest picks this overload up for the parameter type and prints the case's name in its
// reports instead of a dump of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StdioInvokerFailureTest : public StdioInvokerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StdioInvokerFailureTest, GivesTheCallerTheExactError) {
  const FailureCase& c = GetParam();
  // The last two steps serve the second call. They come into play only if the session survives the
  // case's own script; otherwise the invoker fails that call without a usable answer from the
  // peer.
  auto inv = start_scripted("expect tools/call\n" + c.script +
                            "expect tools/call\n"
                            R"(reply {"jsonrpc":"2.0","id":$id,"result":{"content":[]}})" "\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  auto r = call(*inv, "echo", args(R"({"message":"hi"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), c.text);
  // A broken stream ends the session with the same error for later calls;
  // a server's error answer does not.
  auto again = call(*inv, "echo", args(R"({"message":"hi"})"));
  // The text must be the same, not just some error: the session keeps its first cause, so a later
  // caller still learns what broke it.
  if (c.session_ends) {
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), c.text);
  } else {
    // The result has an empty content list. What counts is that the session still carries a
    // request and its answer.
    EXPECT_TRUE(again) << again.error().to_string();
  }
}

// Worked values: in the NotJson line the bytes up to and including the comma take columns 1 to 17,
// so the bare word starts at column 18. send_big counts the newline, so 16777218 gives a message
// of 16777217 bytes, one over the limit of 16 * 1024 * 1024 = 16777216. The code -3.2601E4 is the
// integer -32601. A bad error code still comes under a readable id, which is why it fails one call
// and leaves the session up.
INSTANTIATE_TEST_SUITE_P(
    Cases, StdioInvokerFailureTest,
    ::testing::Values(
        FailureCase{"JsonRpcError",
                    R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":-32000,"message":"boom"}})" "\n",
                    "MCP protocol error -32000: boom", false},
        FailureCase{"NotJson", "send {\"jsonrpc\":\"2.0\",oops}\n",
                    "MCP message decode error: key must be a string at line 1 column 18", true},
        FailureCase{"LogLineOnStdout", "send Starting server...\n",
                    "MCP message decode error: expected value at line 1 column 1", true},
        FailureCase{"NotJsonRpc", "send {\"id\":1,\"result\":{}}\n",
                    "MCP message decode error: not a JSON-RPC 2.0 message: \"jsonrpc\" is not \"2.0\"", true},
        FailureCase{"ServerExits", "exit 3\n", "MCP transport closed: server exited with status 3", true},
        FailureCase{"OverSixteenMebibytes", "send_big 16777218\n",
                    "MCP message decode error: message longer than 16777216 bytes", true},
        // An error code is a JSON number: an integral one is that integer
        // however it is written, any other fails this call only.
        FailureCase{"ErrorCodeWrittenAsAFloat",
                    R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":-32700.0,"message":"Parse error"}})" "\n",
                    "MCP protocol error -32700: Parse error", false},
        FailureCase{"ErrorCodeWithAnExponent",
                    R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":-3.2601E4,"message":"m"}})" "\n",
                    "MCP protocol error -32601: m", false},
        FailureCase{"ErrorCodeMinusZero",
                    R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":-0,"message":"m"}})" "\n",
                    "MCP protocol error 0: m", false},
        FailureCase{"ErrorCodeLowestOfSixtyFourBitsAsAFloat",
                    R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":-9223372036854775808.0,"message":"m"}})" "\n",
                    "MCP protocol error -9223372036854775808: m", false},
        FailureCase{"ErrorCodeWithAFraction",
                    R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":-32700.5,"message":"Parse error"}})" "\n",
                    "MCP message decode error: not a JSON-RPC 2.0 message: \"error.code\" is not an integer: -32700.5",
                    false},
        // A double would round this one onto 1.
        FailureCase{"ErrorCodeWithAFractionBelowADoublesPrecision",
                    R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":1.00000000000000001,"message":"m"}})" "\n",
                    "MCP message decode error: not a JSON-RPC 2.0 message: \"error.code\" is not an integer: "
                    "1.00000000000000001",
                    false},
        FailureCase{"ErrorCodePastSixtyFourBits",
                    R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":9223372036854775808,"message":"m"}})" "\n",
                    "MCP message decode error: not a JSON-RPC 2.0 message: \"error.code\" is out of range: "
                    "9223372036854775808",
                    false},
        // ... and this one onto the lowest 64-bit integer.
        FailureCase{"ErrorCodeJustBelowSixtyFourBits",
                    R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":-9223372036854775809,"message":"m"}})" "\n",
                    "MCP message decode error: not a JSON-RPC 2.0 message: \"error.code\" is out of range: "
                    "-9223372036854775809",
                    false},
        FailureCase{"ErrorCodeAFloatPastSixtyFourBits",
                    R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":1e19,"message":"m"}})" "\n",
                    "MCP message decode error: not a JSON-RPC 2.0 message: \"error.code\" is out of range: 1e19",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StdioInvokerTest, KeepsTheProtocolErrorCode) {
  auto inv = start_scripted(
      "expect tools/call\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":-32602,"message":"Unknown tool: nope","data":{}}})" "\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  auto r = call(*inv, "nope", Value());
  ASSERT_FALSE(r);
  // The parts are checked one by one because a caller may branch on them: the kind says that the
  // server refused, the code is the server's own number, and the detail is its message without the
  // prefix that to_string() adds.
  EXPECT_EQ(r.error().kind, McpClientErrorKind::Protocol);
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_EQ(r.error().detail, "Unknown tool: nope");
}

// The wrap side's invoker over the server: its answers are read as tool
// results, a server error stays the caller's error, and an answer that is
// no tool result is a decode error.
TEST_F(StdioInvokerTest, TheWrapSideReadsTheServersAnswersAsToolResults) {
  auto inv = start_scripted(
      "expect tools/call\n"
      "reply_result " + kFixtures + "/call-echo.json\n"
      "expect tools/call\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":-32000,"message":"boom"}})" "\n"
      "expect tools/call\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"result":{"content":"not a list"}})" "\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  // Works over the same invoker and session as the test, so its calls consume the script's steps
  // in order.
  StdioToolInvoker tools(*inv);
  // Sends the same request each time. Which of the three answers comes back depends only on how
  // far the script has moved on.
  auto ask = [&] { return rt_.block_on(guard(tools.call("echo", args(R"({"message":"hi"})")))); };

  auto echo = ask();
  ASSERT_TRUE(std::holds_alternative<CallToolResult>(echo));
  const auto& result = std::get<CallToolResult>(echo);
  EXPECT_FALSE(result.is_error);
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(*result.content[0].find("text")->as_string(), "Echo: hi");

  auto refused = ask();
  ASSERT_TRUE(std::holds_alternative<McpClientError>(refused));
  EXPECT_EQ(std::get<McpClientError>(refused).to_string(), "MCP protocol error -32000: boom");

  // This answer is a well-formed JSON-RPC result, but its content is a string where a tool result
  // needs a list. The kind alone is compared, so the wording of the decode error may change
  // freely.
  auto odd = ask();
  ASSERT_TRUE(std::holds_alternative<McpClientError>(odd));
  EXPECT_EQ(std::get<McpClientError>(odd).kind, McpClientErrorKind::Decode);
}

TEST_F(StdioInvokerTest, AcceptsAMessageOfExactlySixteenMebibytes) {
  // send_big includes the newline in its count, so 16777217 gives a message of exactly 16777216
  // bytes, the longest accepted. The table above holds the neighbouring case, one byte longer,
  // which ends the session.
  auto inv = start_scripted(
      "expect tools/call\n"
      "send_big 16777217\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"result":{"content":[{"type":"text","text":"after"}]}})" "\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  // The big line is a notification with no id, so it cannot answer this call. The call goes on
  // waiting until the ordinary reply behind it arrives, which also shows that the reader found the
  // start of the next line correctly.
  auto r = call(*inv, "echo", Value());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(first_text(*r), "after");
}

TEST_F(StdioInvokerTest, MissingProgramFailsToSpawn) {
  struct Case {
    std::string program;
    std::string text;
  };
  // The first two have no file to run, once by full path and once by bare name, and give error 2.
  // The third is a recording that exists but is not executable, so it gives error 13. The caller
  // must be able to tell these apart from the text.
  for (const Case& c : {Case{"/nonexistent/orv-mcp-server", "failed to spawn MCP server: No such file or directory (os error 2)"},
                        Case{"orv-no-such-mcp-server", "failed to spawn MCP server: No such file or directory (os error 2)"},
                        Case{std::string(ORV_MCP_TEST_DIR) + "/fixtures/initialize.json",
                             "failed to spawn MCP server: Permission denied (os error 13)"},
                        Case{"", "failed to spawn MCP server: no program given"}}) {
    McpServerCommand cmd;
    cmd.program = c.program;
    auto r = start(cmd);
    // Names the program in the message, since all the cases share this one loop.
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST_F(StdioInvokerTest, ThirtyTwoCallsAnsweredOutOfOrderEachGetTheirOwn) {
  // Must equal the count in the collect line below. With fewer calls the peer would wait for the
  // rest and answer none.
  constexpr int kCalls = 32;
  auto inv = start_scripted(
      "collect 32 tools/call\n"
      R"(reply_all_reversed {"jsonrpc":"2.0","id":$id,"result":{"content":[],"structuredContent":$args}})" "\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  std::vector<std::future<Result<Value, McpClientError>>> calls;
  // All the calls are spawned before any is waited for. The peer replies only once it has read all
  // 32, so waiting inside this loop would block on the first.
  for (int i = 0; i < kCalls; ++i) {
    Value a = json::Object{};
    // A mark that travels with the request: the peer copies the arguments into structuredContent
    // of the answer that carries the same id.
    a.set("n", i);
    calls.push_back(rt_.spawn(guard((*inv)->call_tool("echo", std::move(a)))));
  }
  for (int i = 0; i < kCalls; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().to_string();
    // If answers were handed out by arrival instead of by id, the reversed order would give a call
    // some other call's number. The test does not depend on the order in which the spawned
    // requests reach the peer.
    EXPECT_EQ(r->find("structuredContent")->find("n")->as_u64(), static_cast<uint64_t>(i));
  }
}

TEST_F(StdioInvokerTest, AnswersServerRequests) {
  // While one call waits, the server asks three things of its own. The ids are a string and two
  // numbers, and expect_reply compares them as JSON values, so each has to come back in the type
  // it was sent. -32601 is JSON-RPC's "method not found"; ping must get a result. expect_reply
  // leaves the last expected message alone, so $id in the final reply is still the id of the tool
  // call.
  auto inv = start_scripted(
      "expect tools/call\n"
      R"(send {"jsonrpc":"2.0","id":"srv-1","method":"roots/list"})" "\n"
      R"(expect_reply "srv-1" -32601)" "\n"
      R"(send {"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})" "\n"
      "expect_reply 7 -32601\n"
      R"(send {"jsonrpc":"2.0","id":8,"method":"ping"})" "\n"
      "expect_reply 8 result\n"
      R"(send {"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}})" "\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"result":{"content":[{"type":"text","text":"done"}]}})" "\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  // The peer answers the call only after it has read the right answers.
  auto r = call(*inv, "echo", Value());
  // On a mismatch the peer writes its reason to standard error before it exits, so the tail is
  // added to the failure message.
  ASSERT_TRUE(r) << r.error().to_string() << "\n" << (*inv)->stderr_tail();
  EXPECT_EQ(first_text(*r), "done");
  // Counts roots/list, sampling/createMessage and ping. The notification has no id, asks for no
  // answer and is not counted.
  EXPECT_EQ((*inv)->server_requests(), 3u);
}

TEST_F(StdioInvokerTest, AnAbandonedCallIsCancelledOnTheServer) {
  auto inv = start_scripted(
      "expect tools/call\n"
      // No answer: the caller gives up, and the peer waits for the notice.
      "expect_cancel\n"
      "expect tools/call\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"result":{"content":[{"type":"text","text":"second"}]}})" "\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  // Uses with_timeout directly, not guard(), because here running out of time is the expected
  // outcome and must not throw.
  auto abandoned = rt_.block_on(with_timeout((*inv)->call_tool("slow", Value()), std::chrono::milliseconds(100)));
  ASSERT_FALSE(abandoned);
  EXPECT_EQ((*inv)->cancelled_calls(), 1u);
  // The peer answers this one only if the cancellation named the first call.
  auto r = call(*inv, "echo", Value());
  // expect_cancel compares the requestId with the id of the first call and ends the peer on any
  // difference. This second call would then meet a closed session instead of the answer "second".
  ASSERT_TRUE(r) << r.error().to_string() << "\n" << (*inv)->stderr_tail();
  EXPECT_EQ(first_text(*r), "second");
}

// Answers whose id is not a plain match: each call gets what is certainly
// its answer, and every answer that reached no call is counted with why.
struct IdCase {
  const char* name;
  // Must match the number of tools/call messages the script expects or collects, since all of them
  // are started together.
  int calls;
  std::string script;  // after the handshake
  std::string outcome;  // of every call: its first text, or "error: <text>"
  // The total at the end of the test, including answers that came before the calls started.
  uint64_t unmatched;
  std::string last;  // a part of the last unmatched answer's description
  // Unmatched answers to see before the calls start: an answer the server
  // sends unasked must arrive while no call waits.
  uint64_t unmatched_before_calls = 0;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class StdioInvokerIdTest : public StdioInvokerTest, public ::testing::WithParamInterface<IdCase> {};

// Sent as written, with nothing filled in. It carries its own command and newline, so a script can
// join it between other steps as one complete line. A null id is what JSON-RPC prescribes when a
// server could not read the id of the request it is refusing.
const std::string kNullIdError = R"(send {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n";
// Only the JSON, without command or newline, so that a case can put it behind reply or
// reply_all_reversed. The peer fills in the id of the message being answered.
const std::string kAnswer = R"({"jsonrpc":"2.0","id":$id,"result":{"content":[{"type":"text","text":"right"}]}})";

TEST_P(StdioInvokerIdTest, MatchesWhatIsCertainAndCountsTheRest) {
  const IdCase& c = GetParam();
  auto inv = start_scripted(c.script);
  ASSERT_TRUE(inv) << inv.error().to_string();
  // Holds the calls back until the answers sent unasked have been counted. If a call were already
  // waiting, an error with a null id would be taken as its answer and the case would test
  // something else. Cases that expect none leave the loop at once.
  for (auto until = std::chrono::steady_clock::now() + kSafety;
       (*inv)->unmatched_answers() < c.unmatched_before_calls && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ((*inv)->unmatched_answers(), c.unmatched_before_calls);
  std::vector<std::future<Result<Value, McpClientError>>> calls;
  // Every call is started before any result is awaited, because a script that collects two
  // messages answers neither until both are there.
  for (int i = 0; i < c.calls; ++i) calls.push_back(rt_.spawn(guard((*inv)->call_tool("echo", Value()))));
  for (auto& f : calls) {
    auto r = f.get();
    // Success and failure are folded into one text so that a single field of the case can describe
    // either.
    EXPECT_EQ(r ? first_text(*r) : "error: " + r.error().to_string(), c.outcome) << (*inv)->stderr_tail();
  }
  // In the scripts that have unmatched answers, these are written ahead of the last proper one.
  // Messages come in order on one stream, so the count is final once all calls have returned.
  EXPECT_EQ((*inv)->unmatched_answers(), c.unmatched);
  EXPECT_NE((*inv)->last_unmatched_answer().find(c.last), std::string::npos) << (*inv)->last_unmatched_answer();
}

// The peer replaces $id inside numbers too. For id 3, $id.0 becomes 3.0, which is the same
// integer, while "$id" becomes the string "3", a different id. $id.99999999999999999 becomes
// 3.99999999999999999, which a double would round to 4, perhaps the id of the second call. The
// integer 9007199254740993 is 2^53 + 1, which a double cannot hold, and 1.8446744073709551615e19
// is 2^64 - 1. The expected descriptions quote the id as the server wrote it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StdioInvokerIdTest,
    ::testing::Values(
        IdCase{"TheSameNumberWrittenAsAFloat", 1,
               "expect tools/call\n"
               R"(reply {"jsonrpc":"2.0","id":$id.0,"result":{"content":[{"type":"text","text":"right"}]}})" "\n",
               "right", 0, ""},
        IdCase{"AStringIsAnotherId", 1,
               "expect tools/call\n"
               R"(reply {"jsonrpc":"2.0","id":"$id","result":{"content":[{"type":"text","text":"wrong"}]}})" "\n"
               "reply " + kAnswer + "\n",
               "right", 1, "\" (result): not an id this client sent"},
        // A double would make these fractions whole, and the last one the
        // id of the other call waiting.
        IdCase{"ADigitPastADoubleIsStillAFraction", 1,
               "expect tools/call\n"
               R"(reply {"jsonrpc":"2.0","id":$id.00000000000000001,"result":{"content":[{"type":"text","text":"wrong"}]}})" "\n"
               "reply " + kAnswer + "\n",
               "right", 1, ".00000000000000001 (result): not an id this client sent"},
        IdCase{"AnExponentDoesNotMakeAFractionWhole", 1,
               "expect tools/call\n"
               R"(reply {"jsonrpc":"2.0","id":$id00000000000000000001e-20,"result":{"content":[{"type":"text","text":"wrong"}]}})" "\n"
               "reply " + kAnswer + "\n",
               "right", 1, "00000000000000000001e-20 (result): not an id this client sent"},
        IdCase{"AFractionJustUnderTheNextIdIsNoCallsAnswer", 2,
               "collect 2 tools/call\n"
               R"(reply_all_reversed {"jsonrpc":"2.0","id":$id.99999999999999999,"result":{"content":[{"type":"text","text":"wrong"}]}})" "\n"
               "reply_all_reversed " + kAnswer + "\n",
               "right", 2, ".99999999999999999 (result): not an id this client sent"},
        // Whole numbers past 2^53 are still the integers written.
        IdCase{"AWholeNumberPastADoubleIsThatInteger", 1,
               "expect tools/call\n"
               R"(send {"jsonrpc":"2.0","id":9007199254740993.0,"result":{}})" "\n"
               "reply " + kAnswer + "\n",
               "right", 1, "answer with id 9007199254740993.0 (result): no call of that id is waiting"},
        IdCase{"TheLargestIdWrittenAsAFloat", 1,
               "expect tools/call\n"
               R"(send {"jsonrpc":"2.0","id":1.8446744073709551615e19,"result":{}})" "\n"
               "reply " + kAnswer + "\n",
               "right", 1, "answer with id 1.8446744073709551615e19 (result): no call of that id is waiting"},
        IdCase{"AFractionIsAnotherId", 1,
               "expect tools/call\n"
               R"(reply {"jsonrpc":"2.0","id":$id.5,"result":{"content":[]}})" "\n"
               "reply " + kAnswer + "\n",
               "right", 1, "not an id this client sent"},
        IdCase{"AnIdNeverSent", 1,
               "expect tools/call\n"
               R"(send {"jsonrpc":"2.0","id":999,"result":{}})" "\n"
               "reply " + kAnswer + "\n",
               "right", 1, "answer with id 999 (result): no call of that id is waiting"},
        IdCase{"ANullIdErrorWithOneCallWaitingIsItsAnswer", 1, "expect tools/call\n" + kNullIdError,
               "error: MCP protocol error -32700: Parse error", 0, ""},
        IdCase{"ANullIdErrorWithSeveralWaitingFailsNone", 2,
               "collect 2 tools/call\n" + kNullIdError + "reply_all_reversed " + kAnswer + "\n",
               "right", 1, "answer with id null (error -32700: Parse error): several calls are waiting"},
        IdCase{"ANullIdErrorWithNoneWaiting", 1,
               kNullIdError + "expect tools/call\nreply " + kAnswer + "\n",
               "right", 1, "no call is waiting", 1},
        IdCase{"ANullIdErrorWithAnUnreadableCodeFailsTheOneCallWaiting", 1,
               "expect tools/call\n"
               R"(send {"jsonrpc":"2.0","id":null,"error":{"code":1.5,"message":"Parse error"}})" "\n",
               "error: MCP message decode error: not a JSON-RPC 2.0 message: \"error.code\" is not an integer: 1.5",
               0, ""},
        IdCase{"AnUnreadableCodeUnderAnIdNeverSent", 1,
               "expect tools/call\n"
               R"(send {"jsonrpc":"2.0","id":999,"error":{"code":-32700.5,"message":"Parse error"}})" "\n"
               "reply " + kAnswer + "\n",
               "right", 1, "answer with id 999 (error -32700.5: Parse error): no call of that id is waiting"},
        IdCase{"ANullIdResultIsNoAnswer", 1,
               "expect tools/call\n"
               R"(send {"jsonrpc":"2.0","id":null,"result":{}})" "\n"
               "reply " + kAnswer + "\n",
               "right", 1, "answer with id null (result)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A call whose only answer names another id waits for its caller's
// deadline, but the answer is visible while it waits, and the session goes on.
TEST_F(StdioInvokerTest, AnAnswerUnderAnotherIdIsCountedWhileTheCallWaits) {
  auto inv = start_scripted(
      "expect tools/call\n"
      R"(reply {"jsonrpc":"2.0","id":"$id","result":{"content":[]}})" "\n"
      "expect_cancel\n"
      "expect tools/call\n"
      "reply " + kAnswer + "\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  // Spawned, so that the test thread is free to watch the counter while the call is pending. The
  // one second is the caller's own deadline and is expected to run out.
  auto waiting = rt_.spawn(with_timeout((*inv)->call_tool("echo", Value()), std::chrono::seconds(1)));
  for (auto until = std::chrono::steady_clock::now() + kSafety;
       (*inv)->unmatched_answers() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ((*inv)->unmatched_answers(), 1u);
  EXPECT_NE((*inv)->last_unmatched_answer().find("not an id this client sent"), std::string::npos);
  // get() blocks until the deadline has passed; the empty result shows that the call was not
  // completed by the answer under the string id.
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ((*inv)->cancelled_calls(), 1u);
  // Reaching this answer needs the peer to have accepted the cancellation first, so it shows both
  // that the notice named the right call and that the session goes on.
  auto r = call(*inv, "echo", Value());
  ASSERT_TRUE(r) << r.error().to_string() << "\n" << (*inv)->stderr_tail();
  EXPECT_EQ(first_text(*r), "right");
}

TEST_F(StdioInvokerTest, ServerDeathFailsEveryPendingCall) {
  // Collecting three messages before the exit makes sure that all three calls have reached the
  // server and are pending when it dies.
  auto inv = start_scripted(
      "collect 3 tools/call\n"
      "stderr dying now\n"
      "exit 9\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  std::vector<std::future<Result<Value, McpClientError>>> calls;
  // Spawned together: a call waited for on its own would never be answered, as the peer goes on
  // only after the third.
  for (int i = 0; i < 3; ++i) calls.push_back(rt_.spawn(guard((*inv)->call_tool("echo", Value()))));
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_FALSE(r);
    // Each caller gets the exit status itself, not a bare end of stream, so 9 from the script must
    // appear in all three texts.
    EXPECT_EQ(r.error().to_string(), "MCP transport closed: server exited with status 9");
  }
}

TEST_F(StdioInvokerTest, DrainsStandardErrorIntoABoundedRing) {
  // Far more than a pipe holds: a client that did not drain would leave the
  // peer blocked on its standard error, and the call unanswered.
  McpServerCommand cmd;
  // Passed through start_scripted(), which replaces the program and arguments of this command but
  // leaves this setting.
  cmd.stderr_capacity = 1024;
  auto inv = start_scripted(
      "expect tools/call\n"
      "stderr_flood 1000000\n"
      R"(reply {"jsonrpc":"2.0","id":$id,"result":{"content":[]}})" "\n",
      cmd);
  ASSERT_TRUE(inv) << inv.error().to_string();
  auto r = call(*inv, "echo", Value());
  ASSERT_TRUE(r) << r.error().to_string();
  std::string tail;
  // The reply travels on standard output and the flood on standard error. They are separate pipes,
  // so the answer can be here before the last bytes of the flood have been drained, and the tail
  // has to be polled.
  for (auto deadline = std::chrono::steady_clock::now() + kSafety; std::chrono::steady_clock::now() < deadline;) {
    tail = (*inv)->stderr_tail();
    if (tail.ends_with("END-OF-STDERR")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(tail.ends_with("END-OF-STDERR"));
  // The ring keeps the newest bytes: of the 1000000 letters and the 13 bytes of the marker, the
  // last 1011 letters and the whole marker remain, 1024 in all.
  EXPECT_EQ(tail.size(), 1024u);
}

TEST_F(StdioInvokerTest, CloseEndsTheServerAndLaterCalls) {
  // The peer reads until its input ends and then exits with status 0, so it plays the server that
  // stops willingly when asked.
  auto inv = start_scripted("drain\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  rt_.block_on((*inv)->close());
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has exited
  // but was not yet waited for would still be found, so this checks more than the exit.
  EXPECT_NE(::kill((*inv)->pid(), 0), 0);  // reaped: the process is gone
  auto r = call(*inv, "echo", Value());
  ASSERT_FALSE(r);
  // The text names the client's own close, not the server's exit, although the server has exited
  // as well.
  EXPECT_EQ(r.error().to_string(), "MCP transport closed: the client was closed");
}

// Whether process `pid` has ended (gone, or a zombie no one has reaped yet).
bool process_ended(int pid) {
  // Linux describes a process here as "42 (sh) Z 1 ...", with the state letter after the name. The
  // name may itself contain spaces and parentheses, so the search is for the last ')'. In this
  // example it is at index 6, and the state is two further on, at index 8. A process that is gone
  // has no such file, the read fails, and that counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

TEST_F(StdioInvokerTest, CloseStopsWhatAWrapperStarted) {
  // A shell that runs the peer as its child: both hold the pipes, and the
  // peer ignores the end of its input.
  std::string path = (dir_ / "wrapped.script").string();
  // The pid line comes after the handshake. The peer then sleeps for 600 seconds without reading,
  // so nothing but a signal ends it within the time this test waits.
  std::ofstream(path) << kHandshake << "stderr_pid\nsleep_ms 600000\n";
  McpServerCommand cmd;
  cmd.program = "/bin/sh";
  // The "; exit 0" gives the shell something to do after the peer. Without it a shell may replace
  // itself with its last command, and there would be no wrapper left to test.
  cmd.args = {"-c", std::string(ORV_MCP_SCRIPTED_PEER) + " " + path + "; exit 0"};
  auto inv = start(cmd);
  ASSERT_TRUE(inv) << inv.error().to_string();
  int peer = 0;
  for (auto deadline = std::chrono::steady_clock::now() + kSafety; std::chrono::steady_clock::now() < deadline;) {
    std::string tail = (*inv)->stderr_tail();
    // The newline is required as well, because the tail may be read while the line is only partly
    // there, and a cut-off number would name some other process.
    if (auto at = tail.find("pid "); at != std::string::npos && tail.find('\n', at) != std::string::npos) {
      peer = std::stoi(tail.substr(at + 4));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(peer, 0);
  // Confirms the setup: the invoker's pid is the shell, and the peer is a separate process below
  // it.
  ASSERT_NE(peer, (*inv)->pid());
  rt_.block_on((*inv)->close(std::chrono::milliseconds(100)));
  bool ended = false;
  // The peer is a grandchild, so this process cannot wait for it and has to look at its state
  // until it ends. The limit of 120 seconds is well below the peer's sleep of 600, so running out
  // on its own cannot make the test pass.
  for (auto deadline = std::chrono::steady_clock::now() + kSafety; !ended && std::chrono::steady_clock::now() < deadline;) {
    ended = process_ended(peer);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
}

// A server that ends its output but keeps running (here it waits for its
// input to end, which the client never closes on its own) has ended the
// session all the same: the caller hears why, and the process is gone by
// then rather than living on beside a dead session.
TEST_F(StdioInvokerTest, AServerThatClosesItsOutputIsStoppedWithTheSession) {
  // Once its output is closed the script is over, and the peer sits reading its input. It would
  // stay there for as long as the client holds that pipe open.
  auto inv = start_scripted("expect tools/call\nclose_stdout\n");
  ASSERT_TRUE(inv) << inv.error().to_string();
  auto r = call(*inv, "echo", Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "MCP transport closed: server closed its standard output");
  // Checked once, with no polling: the process has to be gone by the time the caller has its
  // error, not some time later.
  EXPECT_TRUE(process_ended((*inv)->pid()));
  auto again = call(*inv, "echo", Value());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), r.error().to_string());
}

// A server that exits mid-call while something it started keeps its
// output open: the output never ends, yet the server is gone. The call
// hears how the server ended rather than waiting for a deadline the caller
// may not have, and what the server left behind in its group is stopped.
TEST_F(StdioInvokerTest, AServerThatExitsWhileItsChildHoldsTheOutputEndsTheSession) {
  std::string path = (dir_ / "forking.script").string();
  // The handshake succeeds and the call is received, and only then does the server exit, so the
  // call is certainly pending at that moment.
  std::ofstream(path) << kHandshake << "expect tools/call\nexit 3\n";
  McpServerCommand cmd;
  cmd.program = "/bin/sh";
  // The background sleep inherits standard output; exec keeps the server's pid.
  cmd.args = {"-c", "sleep 600 & echo \"child $!\" >&2; exec " + std::string(ORV_MCP_SCRIPTED_PEER) + " " + path};
  auto inv = start(cmd);
  ASSERT_TRUE(inv) << inv.error().to_string();
  // The outer result tells whether the call returned in time, the inner one what it returned. The
  // 30 seconds lie far below the background sleep of 600, so a call that waits for the output to
  // end fails here.
  auto r = rt_.block_on(with_timeout((*inv)->call_tool("echo", Value()), std::chrono::seconds(30)));
  ASSERT_TRUE(r) << "the call still waits after the server exited";
  ASSERT_FALSE(*r);
  // The status is that of the peer: the shell replaced itself with it through exec, so the peer's
  // exit is the server's exit.
  EXPECT_EQ(r->error().to_string(), "MCP transport closed: server exited with status 3");
  std::string tail = (*inv)->stderr_tail();
  auto at = tail.find("child ");
  ASSERT_NE(at, std::string::npos) << tail;
  // Skips the six characters of "child "; the number after it is the background process that the
  // shell reported before it became the peer.
  int child = std::stoi(tail.substr(at + 6));
  bool ended = false;
  for (auto deadline = std::chrono::steady_clock::now() + kSafety; !ended && std::chrono::steady_clock::now() < deadline;) {
    // The sleep was started by the server, not by this process, so its end can be seen only by
    // looking at its state again and again.
    ended = process_ended(child);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
  auto again = call(*inv, "echo", Value());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), r->error().to_string());
}

// A server that exits as asked when its input ends, leaving a background
// process of its group behind with the output: closing the session stops
// that process too.
TEST_F(StdioInvokerTest, CloseStopsWhatAServerLeftBehindWhenItExited) {
  std::string path = (dir_ / "leaves-child.script").string();
  // The handshake alone: the peer then waits for the end of its input and exits with status 0, so
  // here the server itself needs no force.
  std::ofstream(path) << kHandshake;
  McpServerCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "sleep 600 & echo \"child $!\" >&2; exec " + std::string(ORV_MCP_SCRIPTED_PEER) + " " + path};
  auto inv = start(cmd);
  ASSERT_TRUE(inv) << inv.error().to_string();
  // With the server gone willingly, the sleep in its group still holds the output. Closing must
  // deal with the group and not stop at the server's own exit.
  rt_.block_on((*inv)->close());
  std::string tail = (*inv)->stderr_tail();
  auto at = tail.find("child ");
  ASSERT_NE(at, std::string::npos) << tail;
  int child = std::stoi(tail.substr(at + 6));
  bool ended = false;
  // The limit of 20 seconds is far shorter than the sleep of 600, so the process counts as ended
  // only if something stopped it.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !ended && std::chrono::steady_clock::now() < deadline;) {
    ended = process_ended(child);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
}

// The pinned reference server. CI installs it; a missing install is a
// failure, not a skip.
class ReferenceServerTest : public StdioInvokerTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing install gives this
    // one message instead of a string of errors from a failed start.
    ASSERT_TRUE(std::filesystem::exists(kRealServer))
        << "the MCP reference server is not installed: run scripts/install-deps";
  }
  // The variables in env are the ones named for the server. The default passes none, and the
  // environment test below relies on nothing else being handed over without notice.
  Result<Invoker, McpClientError> start_real(std::vector<std::pair<std::string, std::string>> env = {}) {
    McpServerCommand cmd;
    cmd.program = "node";
    cmd.args = {kRealServer, "stdio"};
    cmd.env = std::move(env);
    return start(std::move(cmd));
  }
};

TEST_F(ReferenceServerTest, ListsAndCallsTools) {
  auto inv = start_real();
  ASSERT_TRUE(inv) << inv.error().to_string();
  auto tools = rt_.block_on(guard((*inv)->list_tools()));
  ASSERT_TRUE(tools) << tools.error().to_string();
  std::set<std::string> names;
  for (const auto& t : *tools) names.insert(*t.find("name")->as_string());
  // Counts the list and not the set of names, so a tool listed twice would raise the number.
  EXPECT_EQ(tools->size(), 13u);
  for (const char* n : {"echo", "get-sum", "get-env", "get-structured-content", "get-tiny-image"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  // The recorded list is what this server lists.
  EXPECT_EQ(Value(json::Array(*tools)), *fixture("tools-list.json").find("tools"));

  auto echo = call(*inv, "echo", args(R"({"message":"hi"})"));
  ASSERT_TRUE(echo) << echo.error().to_string();
  EXPECT_EQ(first_text(*echo), "Echo: hi");
  auto sum = call(*inv, "get-sum", args(R"({"a":2,"b":3})"));
  ASSERT_TRUE(sum) << sum.error().to_string();
  EXPECT_EQ(first_text(*sum), "The sum of 2 and 3 is 5.");
  auto structured = call(*inv, "get-structured-content", args(R"({"location":"New York"})"));
  ASSERT_TRUE(structured) << structured.error().to_string();
  ASSERT_TRUE(structured->find("structuredContent"));
  // The server sends the same data twice, as structuredContent and as JSON text in the first
  // content item. Parsing the text and comparing values ignores differences in spacing.
  EXPECT_EQ(*structured->find("structuredContent"), json::parse(first_text(*structured)).value());
  auto image = call(*inv, "get-tiny-image", Value(json::Object{}));
  ASSERT_TRUE(image) << image.error().to_string();
  // Compares the entire result with the recording, image data included, so a byte lost or changed
  // in a long string would show.
  EXPECT_EQ(*image, fixture("call-get-tiny-image.json"));

  auto unknown = call(*inv, "no-such-tool", Value(json::Object{}));
  // Depending on the server, an unknown tool is a protocol error or a tool
  // error result; either way it is not a success without "isError".
  if (unknown) {
    const Value* is_error = unknown->find("isError");
    EXPECT_TRUE(is_error && is_error->as_bool() == true) << json::to_string(*unknown);
  } else {
    EXPECT_EQ(unknown.error().kind, McpClientErrorKind::Protocol);
  }
}

TEST_F(ReferenceServerTest, TheServerSeesOnlyTheNamedEnvironment) {
  ::setenv("ORV_MCP_PLANTED_SECRET", "must-not-leak", 1);
  // The planted variable is set in this process while the server starts and removed again right
  // after. A child's environment is fixed when it starts, so a leak would still be visible in the
  // get-env answer.
  auto inv = start_real({{"ORV_MCP_NAMED", "visible"}});
  ::unsetenv("ORV_MCP_PLANTED_SECRET");
  ASSERT_TRUE(inv) << inv.error().to_string();
  auto env = call(*inv, "get-env", Value(json::Object{}));
  ASSERT_TRUE(env) << env.error().to_string();
  auto vars = json::parse(first_text(*env));
  ASSERT_TRUE(vars) << first_text(*env);
  std::set<std::string> keys;
  for (const auto& m : *vars->as_object()) keys.insert(m.key);
  // The comparison is exact in both directions: the named variable must be there, and nothing
  // beyond it but PATH, which the server gets without being named.
  EXPECT_EQ(keys, (std::set<std::string>{"ORV_MCP_NAMED", "PATH"}));
  EXPECT_EQ(*vars->find("ORV_MCP_NAMED")->as_string(), "visible");
  EXPECT_EQ(*vars->find("PATH")->as_string(), std::string(::getenv("PATH")));
}

TEST_F(ReferenceServerTest, ManyConcurrentEchoes) {
  auto inv = start_real();
  ASSERT_TRUE(inv) << inv.error().to_string();
  std::vector<std::future<Result<Value, McpClientError>>> calls;
  for (int i = 0; i < 32; ++i) {
    Value a = json::Object{};
    // A different text for each call, m0 to m31, so that an answer given to the wrong caller
    // cannot go unnoticed.
    a.set("message", "m" + std::to_string(i));
    calls.push_back(rt_.spawn(guard((*inv)->call_tool("echo", std::move(a)))));
  }
  // Results are collected in the order of the calls, whatever order the server answers in; each
  // future holds its own answer until it is asked for.
  for (int i = 0; i < 32; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(first_text(*r), "Echo: m" + std::to_string(i));
  }
  rt_.block_on((*inv)->close());
}

}  // namespace
}  // namespace orv::mcp
