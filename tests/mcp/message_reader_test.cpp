/*
 * Checks how text from an MCP server's stdio becomes messages, or errors with an exact wording.
 * Single lines go straight to decode_stdio_message, and numbers to exact_integer, in tables that
 * pair an input with its outcome. The reader tests feed bytes and then call next, which gives
 * nothing while no full line is there, otherwise a message or an error. A line over the length cap
 * is an error the reader then keeps.
 */
#include "mcp/stdio/message_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orv::mcp {
namespace {

using Kind = StdioMessage::Kind;

TEST(StdioMessageReader, ClassifiesMessages) {
  struct Case {
    std::string line;
    Kind kind;
    std::string method;
  };
  // The first two differ in key order and id type, and neither may change the outcome. A message
  // with a method is a request if it has an id, a notification if not; a response leaves method
  // empty.
  for (const Case& c : {
           Case{R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})", Kind::Response, ""},
           Case{R"({"result":{},"jsonrpc":"2.0","id":"x"})", Kind::Response, ""},
           Case{R"({"jsonrpc":"2.0","id":2,"method":"roots/list"})", Kind::Request, "roots/list"},
           Case{R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", Kind::Notification,
                "notifications/tools/list_changed"},
       }) {
    auto m = decode_stdio_message(c.line);
    ASSERT_TRUE(m) << c.line << ": " << m.error().to_string();
    EXPECT_EQ(m->kind, c.kind) << c.line;
    EXPECT_EQ(m->method, c.method) << c.line;
  }
  auto err = decode_stdio_message(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"boom"}})");
  // An error answer is still a well-formed message, so decoding succeeds and the failure is
  // carried in is_error, the code and the message.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is_error);
  EXPECT_EQ(err->error_code, -32000);
  EXPECT_EQ(err->error_message, "boom");
}

// The code is read from its digits, not through a double, which would make
// some fractions whole and move integers past 2^53.
TEST(StdioMessageReader, ReadsAnErrorCodeExactly) {
  struct Case {
    std::string code;
    std::optional<int64_t> value;  // none: the answer's call fails
  };
  // -320E+2 is -320 times 100, so -32000. 92233720368547758070e-1 has more digits than 64 bits
  // hold, yet its last zero cancels against the exponent and INT64_MAX remains;
  // 92233720368547758080e-1 is one above it. With a huge exponent zero stays zero, and
  // 1e-999999999999 is a fraction.
  for (const Case& c : {
           Case{"-32000", -32000},
           Case{"-32000.000", -32000},
           Case{"-3.2e4", -32000},
           Case{"-320E+2", -32000},
           Case{"10e-1", 1},
           Case{"0.0", 0},
           Case{"0e999999999999", 0},
           Case{"123456789012345678.0", 123456789012345678},
           Case{"9223372036854775807", INT64_MAX},
           Case{"9.223372036854775807e18", INT64_MAX},
           Case{"92233720368547758070e-1", INT64_MAX},
           Case{"-9223372036854775808", INT64_MIN},
           Case{"0.5", std::nullopt},
           Case{"1e-1", std::nullopt},
           Case{"123456789012345678.5", std::nullopt},
           Case{"1e-999999999999", std::nullopt},
           Case{"9223372036854775808", std::nullopt},
           Case{"92233720368547758080e-1", std::nullopt},
           Case{"-9223372036854775809", std::nullopt},
           Case{"1e19", std::nullopt},
           Case{"18446744073709551616", std::nullopt},
       }) {
    auto m = decode_stdio_message(R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + c.code + R"(,"message":"m"}})");
    ASSERT_TRUE(m) << c.code << ": " << m.error().to_string();
    EXPECT_TRUE(m->is_error) << c.code;
    EXPECT_EQ(m->error_code_text, c.code);
    // An unreadable code does not refuse the message; unreadable_code is set instead, and
    // error_code_text keeps the code as it was sent.
    EXPECT_EQ(m->unreadable_code.has_value(), !c.value.has_value()) << c.code;
    if (c.value) {
      EXPECT_EQ(m->error_code, *c.value) << c.code;
    }
  }
}

// The whole unsigned range an id may take, and where it ends.
TEST(StdioMessageReader, ReadsAnIntegerToSixtyFourBits) {
  struct Case {
    std::string text;
    std::optional<ExactInteger> value;
    NotAnInteger why = NotAnInteger::OutOfRange;  // when no value
  };
  // Zero carries no sign, so -0.0 gives negative as false. Sign and magnitude are separate, so the
  // range reaches UINT64_MAX on both sides. The last case adds a fraction to the largest integer
  // part and is reported as Fraction, not OutOfRange.
  for (const Case& c : {
           Case{"-0.0", ExactInteger{false, 0}},
           Case{"-1e0", ExactInteger{true, 1}},
           Case{"18446744073709551615", ExactInteger{false, UINT64_MAX}},
           Case{"1.8446744073709551615e19", ExactInteger{false, UINT64_MAX}},
           Case{"-184467440737095516150e-1", ExactInteger{true, UINT64_MAX}},
           Case{"1.8446744073709551616e19", std::nullopt},
           Case{"99999999999999999999", std::nullopt},
           Case{"1e20", std::nullopt},
           Case{"18446744073709551615.5", std::nullopt, NotAnInteger::Fraction},
       }) {
    auto r = exact_integer(c.text);
    if (c.value) {
      const auto* v = std::get_if<ExactInteger>(&r);
      ASSERT_NE(v, nullptr) << c.text;
      EXPECT_EQ(v->negative, c.value->negative) << c.text;
      EXPECT_EQ(v->magnitude, c.value->magnitude) << c.text;
    } else {
      const auto* why = std::get_if<NotAnInteger>(&r);
      ASSERT_NE(why, nullptr) << c.text;
      EXPECT_EQ(*why, c.why) << c.text;
    }
  }
}

TEST(StdioMessageReader, RefusesWhatIsNotAJsonRpcMessage) {
  struct Case {
    std::string line;
    std::string text;
  };
  const std::string p = "MCP message decode error: ";
  // Broken JSON is reported with its position: the second line is 35 characters long and lacks its
  // closing brace, hence column 35. Having both result and error is reported ahead of the empty
  // error's missing code. A code that is a string is refused here, unlike 0.5, which decodes with
  // unreadable_code set.
  for (const Case& c : {
           Case{"hello", p + "expected value at line 1 column 1"},
           Case{R"({"jsonrpc":"2.0","id":1,"result":{})", p + "EOF while parsing an object at line 1 column 35"},
           Case{"[1]", p + "not a JSON-RPC 2.0 message: not an object"},
           Case{R"({"jsonrpc":"1.0","id":1,"result":{}})", p + "not a JSON-RPC 2.0 message: \"jsonrpc\" is not \"2.0\""},
           Case{R"({"jsonrpc":"2.0"})", p + "not a JSON-RPC 2.0 message: neither \"method\" nor \"id\""},
           Case{R"({"jsonrpc":"2.0","id":1})", p + "not a JSON-RPC 2.0 message: a response without \"result\" or \"error\""},
           Case{R"({"jsonrpc":"2.0","id":1,"result":1,"error":{}})",
                p + "not a JSON-RPC 2.0 message: both \"result\" and \"error\""},
           Case{R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})",
                p + "not a JSON-RPC 2.0 message: \"error.code\" is not an integer"},
           Case{R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})",
                p + "not a JSON-RPC 2.0 message: \"error.message\" is not a string"},
           Case{R"({"jsonrpc":"2.0","id":{},"method":"m"})",
                p + "not a JSON-RPC 2.0 message: \"id\" is not a string or an integer"},
           Case{R"({"jsonrpc":"2.0","method":7})", p + "not a JSON-RPC 2.0 message: \"method\" is not a string"},
       }) {
    auto m = decode_stdio_message(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error().to_string(), c.text) << c.line;
  }
}

TEST(StdioMessageReader, SplitsLinesAcrossAnyPieces) {
  const std::string stream =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
      "\r\n"
      "   \n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"n\"}\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n";
  // Tries each piece size from one byte to the whole stream. One piece can complete several lines,
  // so next is called until it gives nothing.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    StdioMessageReader r;
    std::vector<Kind> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      r.feed(std::string_view(stream).substr(at, piece));
      while (auto m = r.next()) {
        ASSERT_TRUE(*m) << m->error().to_string();
        got.push_back((*m)->kind);
      }
    }
    // Empty and whitespace-only lines give no message and \r\n ends a line as \n does, so five
    // lines yield three messages whatever the piece size.
    EXPECT_EQ(got, (std::vector<Kind>{Kind::Response, Kind::Notification, Kind::Response})) << piece;
    EXPECT_EQ(r.pending_bytes(), 0u);
  }
}

TEST(StdioMessageReader, CapsALineAndStaysFailed) {
  const std::string ok = R"({"jsonrpc":"2.0","method":"n"})";
  // The cap here is 30 bytes, the length of the message itself; the newline does not count towards
  // it.
  StdioMessageReader at_cap(ok.size());
  at_cap.feed(ok + "\n");
  auto m = at_cap.next();
  ASSERT_TRUE(m && *m);

  // One byte over, whether or not its newline has come.
  for (bool with_newline : {false, true}) {
    StdioMessageReader r(ok.size());
    // A trailing space is harmless in JSON, so the length alone can cause the error. It has to
    // come before the newline too, or an unfinished line could keep growing.
    r.feed(ok + " ");
    if (with_newline) r.feed("\n");
    auto e = r.next();
    ASSERT_TRUE(e && !*e);
    EXPECT_EQ(e->error().to_string(), "MCP message decode error: message longer than " + std::to_string(ok.size()) + " bytes");
    // The newline would end the long line and a good message follows, yet the reader does not
    // recover: next repeats the same error.
    r.feed("\n" + ok + "\n");
    auto again = r.next();
    ASSERT_TRUE(again && !*again);
    EXPECT_EQ(again->error(), e->error());
  }
}

// Each kind puts its own prefix before the detail it is given; protocol also shows the code.
TEST(StdioMessageReader, ErrorTextsOfTheClient) {
  EXPECT_EQ(McpClientError::spawn("No such file or directory (os error 2)").to_string(),
            "failed to spawn MCP server: No such file or directory (os error 2)");
  EXPECT_EQ(McpClientError::io("Broken pipe (os error 32)").to_string(), "MCP stdio I/O error: Broken pipe (os error 32)");
  EXPECT_EQ(McpClientError::closed("server exited with status 1").to_string(),
            "MCP transport closed: server exited with status 1");
  EXPECT_EQ(McpClientError::protocol(-32000, "boom").to_string(), "MCP protocol error -32000: boom");
  EXPECT_EQ(McpClientError::decode("x at line 1 column 2").to_string(), "MCP message decode error: x at line 1 column 2");
}

}  // namespace
}  // namespace orv::mcp
