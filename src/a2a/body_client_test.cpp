// Byte-array bodies, the reply-size guard, the status and cancel documents,
// and what a caller reports: error texts, request limits, the catalog walk.
#include <gtest/gtest.h>

#include "a2a/body.h"
#include "a2a/client_error.h"
#include "rpc/rpc_error.h"

namespace orv::a2a {
namespace {

TEST(A2aBody, ByteArrayRoundTripAndLenientDecode) {
  EXPECT_EQ(encode_body_bytes(std::string_view("\"t1\"")), "[34,116,49,34]");
  EXPECT_EQ(encode_body_bytes(std::string_view()), "[]");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::vector<uint8_t> back = decode_body_bytes(encode_body_bytes(all));
  EXPECT_EQ(std::string(back.begin(), back.end()), all);
  EXPECT_EQ(decode_body_bytes(" [ 1 ,\n2\t]\r\n"), (std::vector<uint8_t>{1, 2}));
  // Anything else is empty bytes, so the inner reader names the fault.
  for (const char* bad : {"[256]", "[-1]", "[1.0]", "[1,]", "[1] x", "{}", "\"abc\"", "", "[\"1\"]", "[1e2]"}) {
    EXPECT_TRUE(decode_body_bytes(bad).empty()) << bad;
  }
  EXPECT_EQ(read_body_bytes("[1,256]").error(), "invalid value: integer `256`, expected u8 at line 1 column 6");
  EXPECT_EQ(read_body_bytes("{}").error(), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(A2aBody, ReplySizeGuardAtTheLimit) {
  EXPECT_FALSE(reply_size_refusal("submit reply", 7084));
  EXPECT_EQ(reply_size_refusal("status record", 7085),
            "status record is 7085 bytes on the wire, over the 7084-byte per-packet limit; a reply that large is never "
            "delivered, so it is refused instead");
}

TEST(A2aBody, StatusAndCancelRequests) {
  EXPECT_EQ(task_id_request_json("t1"), "\"t1\"");
  EXPECT_EQ(task_id_request_json("a\"b"), R"("a\"b")");
  const std::pair<std::string, std::string> cases[] = {
      {encode_body_bytes(std::string_view("\"t1\"")), "t1"},
      {encode_body_bytes(std::string_view(" \"t1\" \n")), "t1"},
      {encode_body_bytes(std::string_view("\"t1\" x")), ""},
      {encode_body_bytes(std::string_view("17")), ""},
      {encode_body_bytes(std::string_view("null")), ""},
      {"\"t1\"", ""},  // a bare JSON string is not a byte array
      {"[300]", ""},
  };
  for (const auto& [body, id] : cases) EXPECT_EQ(decode_task_id_request(body), id) << body;
}

TEST(A2aBody, StatusAndCancelReplies) {
  EXPECT_EQ(status_reply_json(std::nullopt), "null");
  TaskBrief b;
  b.task_id = "t";
  TaskRecord r{b, TaskState::interrupted("paid_not_started"), 9};
  std::string text = status_reply_json(r);
  EXPECT_EQ(text,
            R"({"brief":{"task_id":"t","prompt":"","context_refs":[],"tags":[]},)"
            R"("state":{"state":"interrupted","detail":"paid_not_started"},"updated_at":9})");
  auto back = parse_status_reply(text + " \n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  auto none = parse_status_reply("null  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(parse_status_reply("null x").error(), "trailing characters at line 1 column 6");
  EXPECT_EQ(parse_status_reply("7").error(), "invalid type: integer `7`, expected struct TaskRecord at line 1 column 1");
  EXPECT_EQ(cancel_reply_json(true), "true");
  EXPECT_EQ(cancel_reply_json(false), "false");
  EXPECT_EQ(parse_cancel_reply("true\n").value(), true);
  EXPECT_EQ(parse_cancel_reply(" false").value(), false);
  EXPECT_EQ(parse_cancel_reply("1").error(), "invalid type: integer `1`, expected a boolean at line 1 column 1");
}

TEST(A2aClientError, DisplayTexts) {
  EXPECT_EQ(A2aClientError::transport("call: x").message, "a2a transport failed: call: x");
  // A task ack that does not read carries the prefix twice.
  EXPECT_EQ(A2aClientError::decode("a2a decode error: trailing characters at line 1 column 3").message,
            "a2a decode error: a2a decode error: trailing characters at line 1 column 3");
  EXPECT_EQ(A2aClientError::payment_refused("no quote", std::nullopt).message, "a2a payment refused: no quote");
  EXPECT_EQ(A2aClientError::timeout().message, "a2a call timed out after 30s");
  EXPECT_EQ(A2aClientError::brief_too_large(1388, 1387).message,
            "a2a brief is 1388 bytes encoded, over the 1387-byte wire limit \xE2\x80\x94 the task id, the prompt, every "
            "context ref, every tag and JSON escaping share that one budget, so shorten the prompt or move the bulk "
            "into a context artifact ref");
  EXPECT_EQ(A2aClientError::reply_too_large("m").message, "a2a reply exceeded the deliverable size: m");
  EXPECT_EQ(A2aClientError::org_admission_unavailable("m").message,
            "a2a org admission unavailable for this provider: m");
  EXPECT_EQ(A2aClientError::proof_not_presentable("m").message, "a2a payment proof is not presentable: m");
}

TEST(A2aClientError, MapsRpcErrors) {
  struct Case {
    rpc::RpcError error;
    A2aClientErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {rpc::RpcError::timeout(30000), A2aClientErrorKind::Timeout, "a2a call timed out after 30s"},
      {rpc::RpcError::server_error(0x8008, "submit reply is 9000 bytes"), A2aClientErrorKind::ReplyTooLarge,
       "a2a reply exceeded the deliverable size: submit reply is 9000 bytes"},
      {rpc::RpcError::codec(rpc::CodecDirection::Encode, "too big"), A2aClientErrorKind::ProofNotPresentable,
       "a2a payment proof is not presentable: too big"},
      {rpc::RpcError::codec(rpc::CodecDirection::Decode, "bad body"), A2aClientErrorKind::Transport,
       "a2a transport failed: call: codec (Decode): bad body"},
      // The unpaid path does not single out 0x8006.
      {rpc::RpcError::server_error(0x8006, "refused"), A2aClientErrorKind::Transport,
       "a2a transport failed: call: server returned status 0x8006: refused"},
      {rpc::RpcError::cancelled(), A2aClientErrorKind::Transport, "a2a transport failed: call: call cancelled by caller"},
  };
  for (const Case& c : cases) {
    A2aClientError e = map_call_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(A2aClientError, QuoteHeaderLimitsInOrder) {
  EXPECT_TRUE(check_quote_header_limit(4096, 10, 100));
  EXPECT_EQ(check_quote_header_limit(4097, 5000, 100).error().message,
            "a2a payment proof is not presentable: the quote id is 4097 bytes, over the 4096-byte request-header limit");
  EXPECT_EQ(check_quote_header_limit(10, 4097, 100).error().text,
            "the binding signature is 4097 bytes, over the 4096-byte request-header limit");
  // body + quote + signature + 178: 8108 passes, 8109 fails.
  EXPECT_TRUE(check_quote_header_limit(4096, 3000, 8108 - 178 - 4096 - 3000));
  auto over = check_quote_header_limit(4096, 3000, 8109 - 178 - 4096 - 3000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, A2aClientErrorKind::ProofNotPresentable);
  EXPECT_EQ(over.error().text,
            "the framed request is 8109 bytes with this proof on it, over the 8108-byte per-packet limit \xE2\x80\x94 a "
            "request that large is never delivered");
  EXPECT_FALSE(check_quote_header_limit(0, 0, SIZE_MAX));
}

TEST(A2aClientError, BriefWireLimit) {
  TaskBrief b;
  b.task_id = "t";
  std::size_t base = to_json(b).size();
  b.prompt.assign(1387 - base, 'x');
  auto fits = brief_wire_text(b);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 1387u);
  b.prompt.push_back('x');
  auto over = brief_wire_text(b);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, A2aClientErrorKind::BriefTooLarge);
  EXPECT_EQ(over.error().length, 1388u);
  EXPECT_EQ(over.error().limit, 1387u);
  // Escaping counts: a newline is two bytes on the wire.
  b.prompt.assign(1387 - base - 1, '\n');
  EXPECT_FALSE(brief_wire_text(b));
}

A2aOffer offer(std::string id) {
  A2aOffer o;
  o.service_id = std::move(id);
  return o;
}

TEST(A2aCatalogWalk, WalksPagesAndChecksTheCount) {
  CatalogWalk w;
  EXPECT_EQ(w.request(), "{}");
  auto first = w.accept(A2aCatalogPage{{offer("a"), offer("b")}, "b", 3});
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(w.request(), R"({"after":"b"})");
  auto last = w.accept(A2aCatalogPage{{offer("c")}, std::nullopt, 3});
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last);
  EXPECT_EQ(w.offers().size(), 3u);
  EXPECT_EQ(w.pages(), 2u);

  CatalogWalk single;
  EXPECT_TRUE(single.accept(A2aCatalogPage{{}, std::nullopt, 0}).value());
  CatalogWalk short_count;
  EXPECT_EQ(short_count.accept(A2aCatalogPage{{offer("a"), offer("b")}, std::nullopt, 3}).error().message,
            "a2a decode error: catalog walk collected 2 offers but the provider reports 3 services");
}

TEST(A2aCatalogWalk, RefusesACursorThatDoesNotAdvance) {
  for (const char* next : {"b\"", "a", "ab"}) {
    CatalogWalk w;
    // The first page's next is never compared.
    ASSERT_TRUE(w.accept(A2aCatalogPage{{offer("x")}, "b\"", 9}));
    auto r = w.accept(A2aCatalogPage{{offer("y")}, std::string(next), 9});
    ASSERT_FALSE(r) << next;
    std::string quoted_next = std::string(next) == "b\"" ? "\"b\\\"\"" : "\"" + std::string(next) + "\"";
    EXPECT_EQ(r.error().message, "a2a decode error: catalog cursor did not advance: \"b\\\"\" -> " + quoted_next);
  }
  // Byte order, not signed char order: 0xC3 sorts after 'z'.
  CatalogWalk w;
  ASSERT_TRUE(w.accept(A2aCatalogPage{{offer("x")}, "z", 9}));
  EXPECT_TRUE(w.accept(A2aCatalogPage{{offer("y")}, "\xC3\xA9", 9}));
  // A proper prefix is smaller.
  CatalogWalk p;
  ASSERT_TRUE(p.accept(A2aCatalogPage{{offer("x")}, "ab", 9}));
  EXPECT_TRUE(p.accept(A2aCatalogPage{{offer("y")}, "abc", 9}));
}

TEST(A2aCatalogWalk, EndlessCatalogStopsAfter64Pages) {
  CatalogWalk w;
  std::string cursor = "a";
  for (int i = 1; i < 64; ++i) {
    cursor.push_back('a');
    auto r = w.accept(A2aCatalogPage{{offer(cursor)}, cursor, 1000});
    ASSERT_TRUE(r) << i;
    ASSERT_FALSE(*r);
  }
  cursor.push_back('a');
  auto r = w.accept(A2aCatalogPage{{offer(cursor)}, cursor, 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, A2aClientErrorKind::Transport);
  EXPECT_EQ(r.error().message, "a2a transport failed: catalog did not complete within 64 pages");
  EXPECT_EQ(w.pages(), 64u);
}

}  // namespace
}  // namespace orv::a2a
