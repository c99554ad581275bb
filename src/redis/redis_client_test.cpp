/*
 * Runs the client against real Redis servers and scripted fake ones, and checks what callers are
 * told when requests succeed, are refused, time out, are cancelled or lose their link. Tests stay
 * on their own thread and hand coroutines to IoThreads: run waits for the result, while spawn
 * gives a future, so the test can pause or kill the server while requests wait. Effects on a real
 * server are often read back through server.cli, which does not go through the connection under
 * test. Many tests finish with one more command, and some with connect_count, to show that replies
 * still line up with requests and whether the link was kept.
 */
#include "redis/redis_client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "redis/test_io.h"
#include "support/redis_server.h"

namespace orv::redis {
namespace {

using namespace std::chrono_literals;
using orv::testing::FakeRespServer;
using orv::testing::RedisServer;
using orv::testing::RedisServerOptions;
using testing::IoThreads;
using Conn = std::shared_ptr<Connection>;

constexpr const char* kPassword = "Pa55-w0rd-x9";

RedisServerOptions password_options(std::string pw) {
  RedisServerOptions o;
  o.requirepass = std::move(pw);
  return o;
}
RedisServerOptions args_options(std::vector<std::string> args) {
  RedisServerOptions o;
  o.extra_args = std::move(args);
  return o;
}
RedisServerOptions socket_options() {
  RedisServerOptions o;
  o.unix_socket = true;
  return o;
}

// Opens the URL and waits until the link is up. A failure is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value, and nullptr comes back; callers therefore
// check the pointer before using it.
Conn connect_ok(IoThreads& io, const std::string& url, ClientOptions options = {}) {
  auto client = Client::open(url, options);
  EXPECT_TRUE(client);
  auto conn = io.run(client->connect());
  EXPECT_TRUE(conn) << conn.error().to_string();
  return conn ? *conn : nullptr;
}

// For links that are expected to fail: an unusable URL and a failed connection attempt come back
// through the same Result, so a test can put both kinds through one check.
Result<std::shared_ptr<Connection>, RedisError> try_connect(IoThreads& io, const std::string& url,
                                                            ClientOptions options = {}) {
  auto client = Client::open(url, options);
  if (!client) return fail(client.error());
  return io.run(client->connect());
}

// Blocks the test thread until the reply or the error is there, so consecutive calls are
// sequential: the second is not issued before the first has ended.
Result<Reply, RedisError> cmd(IoThreads& io, const Conn& c, Command command,
                              std::optional<Duration> timeout = std::nullopt) {
  return io.run(c->command(std::move(command), timeout));
}

// A transaction of one XADD: how the adapter writes a batch.
Result<std::vector<Reply>, RedisError> one_xadd_transaction(IoThreads& io, const Conn& c) {
  std::vector<Command> tx;
  // The chain ends in std::move so that the finished command can be moved into the vector. The
  // temporary lives until the end of the statement, so moving from it here is valid.
  tx.push_back(std::move(Command("XADD").arg("s").arg("*").arg("d").arg("1")));
  return io.run(c->transaction(std::move(tx)));
}

// Bytes the kernel holds, not yet taken by the peer, on this host's TCP
// connections to 127.0.0.1:`port`: how a test sees that a write has started.
size_t unsent_bytes_to(uint16_t port) {
  // Linux lists its IPv4 TCP sockets here, one per row, with addresses, ports and queue sizes in
  // hexadecimal.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  size_t total = 0;
  // Ports appear as four upper-case hex digits after a colon, so port 6379 is looked for as
  // ":18EB".
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues;
    fields >> sl >> local >> remote >> state >> queues;
    // The length test comes first because size() is unsigned: subtracting 5 from a shorter field
    // would wrap around and make substr throw.
    if (remote.size() < 5 || remote.substr(remote.size() - 5) != want) continue;
    // The queue field is "send:receive" in hex and only the part before the colon counts.
    // "00000A00:00000000" adds 2560 bytes.
    total += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return total;
}

// The steps share one server and build on each other: the key k stays a string for the later
// wrong-type failure, and the length of stream s adds up across the transactions.
TEST(RedisClient, CommandsPipelinesAndTransactions) {
  RedisServer server;
  // Declared after the server and before the connection, so destruction runs the other way: the
  // connection goes first, then the runtime its work runs on, then the server.
  IoThreads io;
  auto c = connect_ok(io, server.url());
  ASSERT_TRUE(c);

  // The explicit length 4 is needed because the value holds a zero byte, where a plain C string
  // would end. The CR LF inside it shows that replies are cut by their announced length and not at
  // line ends.
  EXPECT_EQ(cmd(io, c, Command("SET").arg("k").arg(std::string("v\0\r\n", 4)))->str, "OK");
  EXPECT_EQ(cmd(io, c, Command("GET").arg("k"))->str, std::string("v\0\r\n", 4));
  EXPECT_TRUE(cmd(io, c, Command("GET").arg("missing"))->is_nil());

  std::vector<Command> p;
  p.push_back(std::move(Command("INCR").arg("n")));
  p.push_back(std::move(Command("INCRBY").arg("n").arg(int64_t{41})));
  p.push_back(std::move(Command("LPUSH").arg("n").arg("x")));  // wrong type: stays a value
  auto replies = io.run(c->pipeline(std::move(p)));
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 3u);
  // INCR takes the missing n to 1 and INCRBY adds 41, so 42 at index 1 shows both that the
  // commands ran in order and that the replies kept that order.
  EXPECT_EQ((*replies)[1], Reply::of_integer(42));
  // The same error through command() would fail the call; in a pipeline it fills its own slot and
  // the other replies stay usable.
  EXPECT_TRUE((*replies)[2].is_error());

  std::vector<Command> tx;
  tx.push_back(std::move(Command("XADD").arg("s").arg("*").arg("d").arg("1")));
  tx.push_back(std::move(Command("XADD").arg("s").arg("*").arg("d").arg("2")));
  auto ids = io.run(c->transaction(std::move(tx)));
  ASSERT_TRUE(ids) << ids.error().to_string();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_TRUE((*ids)[0].is_string());
  EXPECT_EQ(server.cli({"XLEN", "s"}), "2");

  // A command failing inside the transaction fails the whole call with its index.
  std::vector<Command> bad_run;
  // Index 0 is valid and is applied even though index 1 fails, because Redis does not roll back a
  // transaction. It adds the third entry to s.
  bad_run.push_back(std::move(Command("XADD").arg("s").arg("*").arg("d").arg("3")));
  bad_run.push_back(std::move(Command("XADD").arg("k").arg("*").arg("d").arg("4")));  // k is a string
  // The outcome hook hears which command failed; the other one ran.
  TransactionReport report;
  // The hook writes to a local by reference, and report is read right after run returns without
  // any waiting. This relies on the outcome being settled before the call hands back its result.
  OutcomeHook hook = [&report](TransactionReport r) { report = std::move(r); };
  auto r1 = io.run(c->transaction(std::move(bad_run), std::nullopt, std::move(hook)));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().code, "WRONGTYPE");
  // Indexes count the caller's commands only. MULTI is not counted, so the second XADD is 1 and
  // not 2.
  EXPECT_EQ(r1.error().failed_command, 1u);
  // Sending it again would meet the same string under k, so a retry loop must not treat this as a
  // passing fault.
  EXPECT_FALSE(is_transient(r1.error()));
  EXPECT_EQ(report.outcome, TransactionOutcome::CommandsFailed);
  EXPECT_EQ(report.failed, std::vector<size_t>{1});
  EXPECT_EQ(report.first_failure, r1.error());

  // A command refused while queuing aborts the transaction.
  std::vector<Command> bad_queue;
  // XADD with nothing but a key has too few arguments, which Redis notices when the command is
  // queued, before EXEC. The whole transaction is then discarded.
  bad_queue.push_back(std::move(Command("XADD").arg("s")));
  auto r2 = io.run(c->transaction(std::move(bad_queue)));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code, "ERR");
  EXPECT_EQ(r2.error().failed_command, 0u);
  // Two entries from the first transaction, one from the partly failed one and none from the
  // aborted one.
  EXPECT_EQ(server.cli({"XLEN", "s"}), "3");

  // The connection is still in step afterwards.
  EXPECT_EQ(cmd(io, c, Command("PING"))->str, "PONG");
  // Still the first link: error replies, even inside a transaction, are ordinary answers and do
  // not cause a reconnection.
  EXPECT_EQ(c->connect_count(), 1u);
}

// Four threads drive eight tasks over one link. Each task awaits its own commands in turn, so the
// interleaving that is tested is the one between tasks.
TEST(RedisClient, ConcurrentCallersShareOneConnectionAndGetTheirOwnReplies) {
  RedisServer server;
  IoThreads io(4);
  auto c = connect_ok(io, server.url());
  ASSERT_TRUE(c);
  constexpr int kTasks = 8, kRounds = 300;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kTasks; ++t) {
    // The lambda captures nothing and takes c and t as parameters, which are copied into the
    // coroutine frame. Captures would live in the lambda object, a temporary that is gone while
    // the coroutine still runs.
    done.push_back(io.spawn(
        [](Conn c, int t) -> asio::awaitable<int> {
          int mismatches = 0;
          for (int i = 0; i < kRounds; ++i) {
            // The key is also the stored value and is unique to task and round, such as "k3:17",
            // so a GET reply meant for another caller cannot match.
            const std::string key = "k" + std::to_string(t) + ":" + std::to_string(i);
            auto set = co_await c->command(std::move(Command("SET").arg(key).arg(key)));
            auto get = co_await c->command(std::move(Command("GET").arg(key)));
            auto inc = co_await c->command(std::move(Command("INCR").arg("total")));
            if (!set || !get || get->str != key || !inc) ++mismatches;
          }
          co_return mismatches;
        }(c, t)));
  }
  for (auto& f : done) EXPECT_EQ(f.get(), 0);
  // Each of the 8 tasks adds 300, so the total must be 2400. A lost or repeated INCR would change
  // it even if each reply looked right.
  EXPECT_EQ(server.cli({"GET", "total"}), std::to_string(kTasks * kRounds));
  EXPECT_EQ(c->connect_count(), 1u);
}

TEST(RedisClient, AuthenticatesAndSelectsTheDatabase) {
  RedisServer server(password_options(kPassword));
  IoThreads io;
  auto c = connect_ok(io, server.url(3));
  ASSERT_TRUE(c);
  ASSERT_TRUE(cmd(io, c, Command("SET").arg("where").arg("db3")));
  // The -n option picks the database for this read. Finding the key in 3 and not in 0 shows that
  // SELECT took effect, and not merely that SET was answered.
  EXPECT_EQ(server.cli({"-n", "3", "GET", "where"}), "db3");
  EXPECT_EQ(server.cli({"-n", "0", "EXISTS", "where"}), "0");

  // After a reconnection the link is authenticated and in db 3 again.
  server.cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  // Starts out as a failure so that the loop below runs at least once.
  Result<Reply, RedisError> after = fail(RedisError{});
  // The first try may be written to the link that was just killed and fail with it. GET changes
  // nothing, so repeating it is harmless.
  for (int i = 0; i < 3 && !after; ++i) after = cmd(io, c, Command("GET").arg("where"));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->str, "db3");
}

TEST(RedisClient, AuthenticationFailuresAreFatalAndNeverShowThePassword) {
  RedisServer server(password_options(kPassword));
  IoThreads io;

  // Wrong password: refused during the handshake.
  const std::string wrong_pw = "wr0ng-Secret-77";
  // The URL gives a password without a user name. The refusal has to end connect() itself, so no
  // Connection is handed out.
  auto wrong = try_connect(io, "redis://:" + wrong_pw + "@127.0.0.1:" + std::to_string(server.port()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "WRONGPASS");
  // The same credentials would be refused again, so this must not count as worth retrying.
  EXPECT_FALSE(is_transient(wrong.error()));
  EXPECT_EQ(wrong.error().to_string().find(wrong_pw), std::string::npos);

  // No password: connects, then every command is refused with NOAUTH.
  auto c = connect_ok(io, "redis://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(c);
  auto r = cmd(io, c, Command("PING"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "NOAUTH");
  EXPECT_FALSE(is_transient(r.error()));
  // The server refuses MULTI and what follows it. The call has to report NOAUTH as the cause and
  // not a secondary error from EXEC.
  auto t = one_xadd_transaction(io, c);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, "NOAUTH");
  EXPECT_FALSE(is_transient(t.error()));
}

TEST(RedisClient, NoErrorTextCarriesTheUrlPassword) {
  IoThreads io;
  // A distinctive marker that ordinary error text would not contain, so finding it in a message
  // means that the URL leaked.
  const std::string pw = "Zq8-leak-canary";
  const uint16_t closed_port = orv::testing::free_tcp_port();
  // Each entry fails in its own way: nothing listening, with and without TLS, a missing local
  // socket with the password in either place the URL allows, a host name under the reserved
  // invalid domain, and a malformed port, database or scheme.
  std::vector<std::string> urls = {
      "redis://user:" + pw + "@127.0.0.1:" + std::to_string(closed_port),
      "rediss://user:" + pw + "@127.0.0.1:" + std::to_string(closed_port),
      "unix://user:" + pw + "@/nonexistent/redis.sock",
      "unix:///nonexistent/redis.sock?pass=" + pw,
      "redis://user:" + pw + "@no-such-host.invalid:6379",
      "redis://user:" + pw + "@127.0.0.1:notaport",
      "redis://user:" + pw + "@127.0.0.1/notadb",
      "gopher://user:" + pw + "@127.0.0.1",
  };
  ClientOptions quick;
  // Keeps a slow name lookup from using the full default of five seconds.
  quick.connect_timeout = 2s;
  for (const auto& url : urls) {
    auto r = try_connect(io, url, quick);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().to_string().find(pw), std::string::npos) << r.error().to_string();
    // Looks for the marker's first characters too, so a message that cuts the URL short in the
    // middle of the password is also caught.
    EXPECT_EQ(r.error().to_string().find("Zq8"), std::string::npos) << r.error().to_string();
  }

  // A server that echoes what it was sent in its refusal of AUTH.
  FakeRespServer echo([](const std::vector<std::string>& c) -> std::optional<std::string> {
    // Puts every argument it received into the error line, so the password comes back in the
    // server's own words. Keeping the URL out of messages is not enough; text quoted from the
    // server has to be covered as well.
    std::string all;
    for (const auto& a : c) all += a + " ";
    return "-ERR refused " + all + "\r\n";
  });
  auto r = try_connect(io, "redis://user:" + pw + "@127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().find(pw), std::string::npos) << r.error().to_string();
}

TEST(RedisClient, ReconnectsAfterClientKillMidPipeline) {
  RedisServer server;
  IoThreads io(4);
  auto c = connect_ok(io, server.url());
  ASSERT_TRUE(c);
  // The server's id for this link lets the kill below hit exactly this connection.
  auto id = cmd(io, c, Command("CLIENT").arg("ID"));
  ASSERT_TRUE(id);

  // Many requests in flight while the server drops the connection.
  std::vector<std::future<Result<Reply, RedisError>>> inflight;
  // Nothing waits between the spawns, so when the kill lands some requests may be answered, some
  // written without a reply and some not yet sent.
  for (int i = 0; i < 2000; ++i)
    inflight.push_back(io.spawn(c->command(std::move(Command("INCR").arg("n")))));
  server.cli({"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  size_t ok = 0;
  for (auto& f : inflight) {
    auto r = f.get();
    if (r) {
      ++ok;
    } else {
      // Each caller must end either with a reply or with a transient Io error. A future that never
      // became ready would hang the loop at get().
      EXPECT_EQ(r.error().kind, RedisErrorKind::Io) << r.error().to_string();
      EXPECT_TRUE(is_transient(r.error()));
    }
  }
  // Whatever was lost, the next command succeeds on a new link.
  auto next = cmd(io, c, Command("INCR").arg("n"));
  // One retry is allowed because the first command may still have met the link on its way down.
  if (!next) next = cmd(io, c, Command("INCR").arg("n"));
  ASSERT_TRUE(next) << next.error().to_string();
  // At least, not exactly: an INCR may have been applied although its reply was lost. With 700
  // confirmed and 40 more applied silently, the next value is 741, which satisfies the bound of
  // 701.
  EXPECT_GE(next->integer, static_cast<int64_t>(ok) + 1);
  EXPECT_TRUE(c->is_connected());
}

// A server that turns a connection away answers an error and closes: the
// callers hear what it said, not only that the link went.
TEST(RedisClient, AServerThatTurnsTheLinkAwayIsQuoted) {
  RedisServer server;
  IoThreads io;
  auto c = connect_ok(io, server.url());
  // Has to be connected before the limit drops: Redis checks maxclients when a client arrives and
  // keeps those it already has.
  auto admin = connect_ok(io, server.url());
  ASSERT_TRUE(c && admin);
  auto id = cmd(io, c, Command("CLIENT").arg("ID"));
  ASSERT_TRUE(id);
  // The admin link alone fills the limit of one, so once c is killed each of its reconnections is
  // turned away.
  ASSERT_TRUE(cmd(io, admin, Command("CONFIG").arg("SET").arg("maxclients").arg("1")));
  ASSERT_TRUE(cmd(io, admin, Command("CLIENT").arg("KILL").arg("ID").arg(id->integer)));

  // The first request may still meet the killed link, which went without a
  // word. Later ones meet the server's refusal, whether its words arrive
  // before or after the request went out.
  (void)one_xadd_transaction(io, c);
  for (int round = 0; round < 3; ++round) {
    auto tx = one_xadd_transaction(io, c);
    ASSERT_FALSE(tx);
    // Io and not Server, although the text is the server's: the refusal concerns the link and does
    // not answer any command.
    EXPECT_EQ(tx.error().kind, RedisErrorKind::Io) << tx.error().to_string();
    EXPECT_NE(tx.error().to_string().find("max number of clients reached"), std::string::npos)
        << tx.error().to_string();
  }
  // With a password the server speaks before AUTH is answered.
  ASSERT_TRUE(cmd(io, admin, Command("CONFIG").arg("SET").arg("requirepass").arg(kPassword)));
  std::string url = server.url();
  url.insert(std::string("redis://").size(), std::string(":") + kPassword + "@");
  auto refused = try_connect(io, url);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("max number of clients reached"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(refused.error().to_string().find(kPassword), std::string::npos);
  ASSERT_TRUE(cmd(io, admin, Command("CONFIG").arg("SET").arg("requirepass").arg("")));
  ASSERT_TRUE(cmd(io, admin, Command("CONFIG").arg("SET").arg("maxclients").arg("100")));
}

TEST(RedisClient, ServerKilledAndRestartedThenCommandsWorkAgain) {
  RedisServer server;
  IoThreads io;
  auto c = connect_ok(io, server.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(cmd(io, c, Command("PING")));
  server.kill();
  // This may meet the dead link or a refused reconnection, depending on whether the client has
  // noticed the kill yet. Both are Io, so only the kind is checked here.
  auto down = cmd(io, c, Command("PING"), 2s);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, RedisErrorKind::Io) << down.error().to_string();
  EXPECT_TRUE(is_transient(down.error()));
  // By now the loss is known, so this command has to try a new connection, and the message must
  // say that connecting is what failed.
  auto still_down = cmd(io, c, Command("PING"), 2s);
  ASSERT_FALSE(still_down);
  EXPECT_NE(still_down.error().to_string().find("could not connect to 127.0.0.1:"), std::string::npos)
      << still_down.error().to_string();
  EXPECT_FALSE(c->is_connected());

  // The same Connection is used again without reopening anything, so the reconnection happens on
  // demand when the next command is issued.
  server.start();
  auto up = cmd(io, c, Command("PING"), 2s);
  ASSERT_TRUE(up) << up.error().to_string();
  EXPECT_EQ(up->str, "PONG");
  EXPECT_TRUE(c->is_connected());
  EXPECT_GE(c->connect_count(), 2u);
}

// A socket bound to a port and connected to that same port opens onto
// itself; the client must never take such a link for a server.
TEST(RedisClient, ASocketConnectedToItselfIsToldApartFromAServer) {
  // Port 0 lets the kernel choose a free port when the address is bound. The port and address are
  // stored in network byte order, as the socket calls require.
  auto loopback = [](uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  };
  // Reads back the port the kernel assigned, which is not known until after bind.
  auto port_of = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
  };
  int self = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(self, 0);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(::bind(self, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  sockaddr_in itself = loopback(port_of(self));
  // No one listens here. The socket's own SYN comes back to it, and TCP's simultaneous open
  // completes the connection with the same address and port at both ends.
  ASSERT_EQ(::connect(self, reinterpret_cast<sockaddr*>(&itself), sizeof itself), 0) << std::strerror(errno);
  EXPECT_TRUE(socket_connected_to_itself(self));
  ::close(self);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  // The kernel completes the handshake for a listening socket by itself, so the connect below
  // succeeds without an accept.
  ASSERT_EQ(::listen(listener, 1), 0);
  sockaddr_in server = loopback(port_of(listener));
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  EXPECT_FALSE(socket_connected_to_itself(client));
  int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  // A socket without a peer has no second end to compare, and the answer must then be false.
  EXPECT_FALSE(socket_connected_to_itself(unconnected));
  for (int fd : {client, unconnected, listener}) ::close(fd);
}

// Connecting again and again to a port of the ephemeral range where nothing
// listens: sooner or later the kernel picks that port as the source and the
// socket opens onto itself. Every attempt must fail.
TEST(RedisClient, ConnectsToAPortWithoutAServerNeverSucceed) {
  // Bound only to learn a port from the range the kernel gives out, then closed so that nothing
  // holds it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &len), 0);
  // An even port: the kernel tries those first for outgoing connects.
  const uint16_t port = static_cast<uint16_t>(ntohs(any.sin_port) & ~1u);
  ::close(probe);
  IoThreads io;
  const std::string url = "redis://127.0.0.1:" + std::to_string(port);
  size_t connected = 0, refused = 0, itself = 0;
  // Which source port the kernel picks is outside the test's control, hence the many attempts. The
  // loop ends early at the first self-connection, or at once if a connect wrongly succeeds.
  for (int i = 0; i < 30000; ++i) {
    auto c = try_connect(io, url);
    if (c) {
      ++connected;
      (*c)->close();
      break;
    }
    ++refused;
    if (c.error().to_string().find("connected to itself") != std::string::npos) ++itself;
    if (itself > 0) break;
  }
  // Only this count is asserted. A run in which the kernel never picked the matching source port
  // also passes, and then the check below is skipped.
  EXPECT_EQ(connected, 0u) << "after " << refused << " refusals";
  // The port is free again at once: the link that opened onto itself left
  // nothing in TIME_WAIT there, which would keep a server off the port for
  // a minute. (Binding the port to check would race other programs, which
  // may take a port of this range as their own source.)
  if (itself > 0) {
    char self[32];
    // A row of the table with the same loopback address and port at both ends, in state 06, which
    // is TIME_WAIT. The text is 30 characters plus the terminator, so it fits the 32-byte buffer.
    std::snprintf(self, sizeof self, "0100007F:%04X 0100007F:%04X 06", port, port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    bool lingering = false;
    while (std::getline(table, line)) lingering = lingering || line.find(self) != std::string::npos;
    EXPECT_FALSE(lingering) << self;
  }
}

TEST(RedisClient, SilentServerGivesTheCommandTimeout) {
  // Returning nothing makes the fake server take a command and stay silent while the link stays
  // open, so only the caller's own deadline can end the wait.
  FakeRespServer silent([](const std::vector<std::string>&) { return std::nullopt; });
  IoThreads io;
  auto c = connect_ok(io, silent.url());
  ASSERT_TRUE(c);
  auto r = cmd(io, c, Command("PING"), 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RedisErrorKind::Timeout);
  EXPECT_EQ(r.error().to_string(), "Redis command timeout");
  EXPECT_TRUE(is_transient(r.error()));
  std::vector<Command> tx;
  tx.push_back(std::move(Command("XADD").arg("s").arg("*").arg("d").arg("1")));
  // The second request waits behind the PING that will not be answered. The deadline still ends
  // it, and it covers the whole transaction, not each command in it.
  auto t = io.run(c->transaction(std::move(tx), 50ms));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "Redis command timeout");
}

TEST(RedisClient, CannedServerErrorsKeepTheirCodes) {
  // The code is the first word of the error line. The rest, such as a slot number and a node, must
  // not end up in it.
  FakeRespServer loading([](const std::vector<std::string>& c) -> std::optional<std::string> {
    if (c[0] == "GET") return "-MOVED 3999 127.0.0.1:6381\r\n";
    if (c[0] == "SET") return "-TRYAGAIN Multiple keys request during rehashing of slot\r\n";
    return "-LOADING Redis is loading the dataset in memory\r\n";
  });
  IoThreads io;
  auto c = connect_ok(io, loading.url());
  ASSERT_TRUE(c);
  // Only the first element spells out std::pair; it fixes the list's type, and the other braces
  // are converted to it.
  for (auto [command, code] : {std::pair{"PING", "LOADING"}, {"GET", "MOVED"}, {"SET", "TRYAGAIN"}}) {
    auto r = cmd(io, c, Command(command));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RedisErrorKind::Server);
    EXPECT_EQ(r.error().code, code);
    EXPECT_TRUE(is_transient(r.error()));
  }
  // MULTI, XADD and EXEC each get the LOADING error here, and the call must still report that code
  // so its caller knows to try again.
  auto t = one_xadd_transaction(io, c);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, "LOADING");
  EXPECT_TRUE(is_transient(t.error()));
}

TEST(RedisClient, BusyScriptIsTransient) {
  // The threshold is in milliseconds, so the server starts answering BUSY soon after the endless
  // script begins.
  RedisServer server(args_options({"--busy-reply-threshold", "10"}));
  IoThreads io(3);
  // Two links are needed: the runner's is taken up by the script until it ends, while the other
  // one watches the server and finally stops the script.
  auto runner = connect_ok(io, server.url());
  auto c = connect_ok(io, server.url());
  ASSERT_TRUE(runner && c);
  // A script that never ends by itself keeps the server busy.
  auto script = io.spawn(runner->command(std::move(Command("EVAL").arg("while true do end").arg(int64_t{0}))));
  // Starts out as a success, because the loop continues for as long as PING is still answered
  // normally.
  Result<Reply, RedisError> r = Reply::status("PONG");
  // Up to 500 tries with 10 ms between them, which gives the script about five seconds to get
  // started and pass the threshold.
  for (int i = 0; i < 500 && r; ++i) {
    r = cmd(io, c, Command("PING"));
    if (r) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(r) << "the server never reported BUSY";
  EXPECT_EQ(r.error().code, "BUSY");
  EXPECT_TRUE(is_transient(r.error()));
  auto t = one_xadd_transaction(io, c);
  ASSERT_FALSE(t);
  EXPECT_TRUE(is_transient(t.error())) << t.error().to_string();

  // Redis accepts this command even while busy, and it works because the script has written
  // nothing. Without it the runner's call would not end.
  ASSERT_TRUE(cmd(io, c, Command("SCRIPT").arg("KILL")));
  auto killed = script.get();
  ASSERT_FALSE(killed);
  EXPECT_EQ(cmd(io, c, Command("PING"))->str, "PONG");
}

TEST(RedisClient, CancelledAndTimedOutCallersLeaveTheReplyOrderIntact) {
  using namespace asio::experimental::awaitable_operators;
  RedisServer server;
  IoThreads io;
  auto c = connect_ok(io, server.url());
  ASSERT_TRUE(c);

  // A per-command timeout while the server is still working on it.
  auto slow = cmd(io, c, Command("BLPOP").arg("nothing").arg("0.2"), 20ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, RedisErrorKind::Timeout);
  // BLPOP blocks this link for 0.2 seconds, but its caller left after 20 ms. Its late nil reply
  // arrives first and must be dropped, or ECHO would receive it and each later reply would be off
  // by one.
  EXPECT_EQ(cmd(io, c, Command("ECHO").arg("after-timeout"))->str, "after-timeout");

  // A caller cancelled from outside.
  auto raced = io.run([](Conn c) -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    // The operator waits for whichever side finishes first and cancels the other. Index 0 would
    // mean that the command won and 1 that the timer did.
    auto r = co_await (c->command(std::move(Command("BLPOP").arg("nothing").arg("0.2"))) ||
                       t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }(c));
  EXPECT_EQ(raced, 1);
  EXPECT_EQ(cmd(io, c, Command("ECHO").arg("after-cancel"))->str, "after-cancel");
  // Neither giving up by deadline nor being cancelled may cost the other users of the connection
  // their link.
  EXPECT_EQ(c->connect_count(), 1u);
}

// Stops the server and starts a write far larger than the socket buffers to
// a stopped server hold, so it stalls until the server runs again. Returns
// the large write's reply once it has really begun (nothing when it never did).
std::optional<std::future<Result<Reply, RedisError>>> stall_writes(IoThreads& io, const Conn& c,
                                                                   RedisServer& server) {
  server.pause();
  // 64 MiB, that is 67108864 bytes, in a single value. The spawn returns at once, so this thread
  // is free to watch the socket.
  auto big = io.spawn(c->command(std::move(Command("SET").arg("big").arg(std::string(64u << 20, 'x')))));
  // Bytes waiting in the kernel's send queue are the sign that the write has begun. The wait is
  // bounded at 1000 steps of 5 ms, about five seconds.
  for (int i = 0; i < 1000 && unsent_bytes_to(server.port()) == 0; ++i) std::this_thread::sleep_for(5ms);
  if (unsent_bytes_to(server.port()) == 0) return std::nullopt;
  return big;
}

TEST(RedisClient, CallersThatGaveUpBeforeTheirRequestWasWrittenSendNothing) {
  RedisServer server;
  IoThreads io;
  auto c = connect_ok(io, server.url());
  ASSERT_TRUE(c);
  auto stalled = stall_writes(io, c, server);
  ASSERT_TRUE(stalled) << "the large write never started";
  auto big = std::move(*stalled);

  // Queued behind the stalled write; both callers give up before it is sent.
  auto gave_up = cmd(io, c, Command("INCR").arg("victim"), 50ms);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().kind, RedisErrorKind::Timeout);
  std::vector<Command> tx;
  tx.push_back(std::move(Command("INCR").arg("victim")));
  // Shared so that the promise lives as long as the hook does, whichever thread runs it. A second
  // call to the hook would make set_value throw, so this also guards the exactly-once rule.
  auto told = std::make_shared<std::promise<TransactionOutcome>>();
  auto told_f = told->get_future();
  OutcomeHook hook = [told](TransactionReport r) { told->set_value(r.outcome); };
  auto tx_gave_up = io.run(c->transaction(std::move(tx), 50ms, std::move(hook)));
  ASSERT_FALSE(tx_gave_up);
  EXPECT_EQ(tx_gave_up.error().kind, RedisErrorKind::Timeout);
  // Never to be written, it is known not applied at once.
  ASSERT_EQ(told_f.wait_for(0s), std::future_status::ready);
  // The server is still paused at this point, so the answer can only come from the client knowing
  // that it wrote nothing.
  EXPECT_EQ(told_f.get(), TransactionOutcome::NotApplied);

  server.resume();
  auto stored = big.get();
  ASSERT_TRUE(stored) << stored.error().to_string();
  // Dropping the two requests queued behind the large write must not disturb the write itself,
  // which is finished once the server runs again.
  EXPECT_EQ(stored->str, "OK");
  // A caller told "timed out" must not find its command applied later on.
  EXPECT_TRUE(cmd(io, c, Command("GET").arg("victim"))->is_nil());
  // INCR on a missing key gives 1. Had one of the abandoned increments been sent, the result would
  // be higher.
  EXPECT_EQ(cmd(io, c, Command("INCR").arg("victim"))->integer, 1);
  EXPECT_EQ(c->connect_count(), 1u);
}

TEST(RedisClient, LinkLostWhileAWriteIsStalledFailsEveryWaitingCaller) {
  RedisServer server;
  IoThreads io;
  auto c = connect_ok(io, server.url());
  ASSERT_TRUE(c);
  auto stalled = stall_writes(io, c, server);
  ASSERT_TRUE(stalled) << "the large write never started";
  auto big = std::move(*stalled);
  // Callers without a deadline, queued behind the stalled write.
  std::vector<std::future<Result<Reply, RedisError>>> behind;
  // Without a timeout only the loss of the link can end these calls. If the client overlooked one
  // still in its queue, get() below would block for good.
  for (int i = 0; i < 3; ++i) behind.push_back(io.spawn(c->command(std::move(Command("INCR").arg("n")))));
  std::vector<Command> tx;
  tx.push_back(std::move(Command("INCR").arg("n")));
  auto tx_behind = io.spawn(c->transaction(std::move(tx)));

  server.kill();
  auto b = big.get();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, RedisErrorKind::Io) << b.error().to_string();
  for (auto& f : behind) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RedisErrorKind::Io) << r.error().to_string();
  }
  auto t = tx_behind.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, RedisErrorKind::Io) << t.error().to_string();

  server.start();
  auto up = cmd(io, c, Command("INCR").arg("n"), 5s);
  ASSERT_TRUE(up) << up.error().to_string();
  // Requests that failed with the old link must not be sent again on the new one. Had the three
  // commands and the transaction been replayed first, this would read 5.
  EXPECT_EQ(up->integer, 1);
}

// Many callers at once, some giving up by deadline or cancellation, while the
// server drops the link again and again: whoever gets an answer gets its own.
TEST(RedisClient, RepliesNeverReachTheWrongCallerAcrossTimeoutsCancellationAndReconnects) {
  using namespace asio::experimental::awaitable_operators;
  RedisServer server;
  IoThreads io(4);
  auto c = connect_ok(io, server.url());
  ASSERT_TRUE(c);

  // Each caller answers the values it got back, or an empty list on failure.
  auto caller = [](Conn c, int i) -> asio::awaitable<std::vector<std::string>> {
    // The texts carry the caller's number, so a misdirected reply can be told apart from the right
    // one.
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
    std::optional<Duration> deadline;
    // A quarter of the callers get a deadline between 200 and 800 microseconds, close to how long
    // a reply may take. Caller 5, for example, gets 200 + 5 * 100 = 700.
    if (i % 4 == 1) deadline = std::chrono::microseconds(200 + (i % 7) * 100);
    std::vector<std::string> got;
    // The number modulo 3 picks a single command, a pipeline or a transaction. The checking loop
    // further down uses the same rule, so the two must change together.
    switch (i % 3) {
      case 0: {
        // Within this case it selects multiples of 24. They have no deadline, since 24 leaves no
        // remainder modulo 4, so cancellation is the only way they give up.
        if (i % 8 == 0) {
          // Cancelled from outside after a moment.
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(300));
          auto cmd = c->command(std::move(Command("ECHO").arg(a)));
          auto wait = t.async_wait(asio::use_awaitable);
          auto r = co_await (std::move(cmd) || std::move(wait));
          // Winning the race only means that the command ended first. It may have ended with an
          // error, so the Result is checked as well.
          if (r.index() == 0 && std::get<0>(r)) got.push_back(std::get<0>(r)->str);
          co_return got;
        }
        auto r = co_await c->command(std::move(Command("ECHO").arg(a)), deadline);
        if (r) got.push_back(r->str);
        co_return got;
      }
      case 1: {
        std::vector<Command> p;
        p.push_back(std::move(Command("ECHO").arg(a)));
        p.push_back(std::move(Command("ECHO").arg(b)));
        auto r = co_await c->pipeline(std::move(p), deadline);
        if (r)
          for (auto& x : *r) got.push_back(x.str);
        co_return got;
      }
      default: {
        std::vector<Command> t;
        t.push_back(std::move(Command("ECHO").arg(a)));
        t.push_back(std::move(Command("ECHO").arg(b)));
        auto r = co_await c->transaction(std::move(t), deadline);
        if (r)
          for (auto& x : *r) got.push_back(x.str);
        co_return got;
      }
    }
  };

  size_t answered = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<std::vector<std::string>>> calls;
    // Numbers run from round * 10000, so they do not repeat between rounds, and a reply left over
    // from an earlier link would be recognised as foreign.
    for (int i = 0; i < 1500; ++i) calls.push_back(io.spawn(caller(c, round * 10000 + i)));
    server.cli({"CLIENT", "KILL", "TYPE", "normal"});
    for (int i = 0; i < 1500; ++i) {
      const auto got = calls[static_cast<size_t>(i)].get();
      // Failing is allowed here, whether by deadline, cancellation or a lost link. What is not
      // allowed is a wrong or incomplete answer.
      if (got.empty()) continue;
      ++answered;
      const int n = round * 10000 + i;
      // Caller 10002 is divisible by 3, sent one ECHO and expects "a10002" alone. Caller 10003
      // sent two and expects both texts in order.
      if (n % 3 == 0) {
        EXPECT_EQ(got, std::vector<std::string>{"a" + std::to_string(n)});
      } else {
        EXPECT_EQ(got, (std::vector<std::string>{"a" + std::to_string(n), "b" + std::to_string(n)}));
      }
    }
  }
  // Without this the test would also pass if every call had failed.
  EXPECT_GT(answered, 0u);
  auto after = cmd(io, c, Command("ECHO").arg("last"));
  if (!after) after = cmd(io, c, Command("ECHO").arg("last"));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->str, "last");
}

TEST(RedisClient, OversizedOrBrokenRepliesDropTheLinkAndTheNextOneWorks) {
  // Atomic because the test thread changes it while the fake server's handler reads it.
  std::atomic<int> mode{0};
  FakeRespServer fake([&](const std::vector<std::string>&) -> std::optional<std::string> {
    switch (mode.load()) {
      case 0:
        // Announces a string of nearly a terabyte and sends none of it. The client has to refuse
        // the length itself; waiting for the body would hang this call, which has no timeout.
        return "$999999999999\r\n";
      case 1:
        return "!garbage\r\n";
      default:
        return "+PONG\r\n";
    }
  });
  IoThreads io;
  auto c = connect_ok(io, fake.url());
  ASSERT_TRUE(c);
  auto big = cmd(io, c, Command("GET").arg("x"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, RedisErrorKind::Protocol);
  mode = 1;
  auto junk = cmd(io, c, Command("GET").arg("x"));
  ASSERT_FALSE(junk);
  // After a malformed reply there is no telling where the next one starts, so the link cannot be
  // used further. The error is Protocol and not Io, because the bytes did arrive.
  EXPECT_EQ(junk.error().kind, RedisErrorKind::Protocol);
  mode = 2;
  auto ok = cmd(io, c, Command("PING"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  // One link for each bad reply and a third for the PING. Fewer would mean that a link was reused
  // after it lost its place in the stream.
  EXPECT_EQ(fake.connections(), 3u);
}

TEST(RedisClient, LocalSocket) {
  RedisServer server(socket_options());
  IoThreads io;
  // The path of such a URL is the socket file, so the database is given as a query parameter.
  auto c = connect_ok(io, "unix://" + server.socket_path() + "?db=2");
  ASSERT_TRUE(c);
  ASSERT_TRUE(cmd(io, c, Command("SET").arg("via").arg("socket")));
  EXPECT_EQ(server.cli({"-n", "2", "GET", "via"}), "socket");
}

TEST(RedisClient, TlsVerifiesTheServerAgainstTrustedRoots) {
  RedisServer server;
  // Accepts TLS and passes the traffic to the plain server, so values set through it can be read
  // back from the server directly.
  orv::testing::TlsFront front(server.port());
  IoThreads io;
  const std::string port = std::to_string(front.port());

  // The test certificate is not among the system's roots.
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = try_connect(io, "rediss://:Tls-pw-4@localhost:" + port);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, RedisErrorKind::Io);
  // The message must name the step that failed, so that a certificate problem is not mistaken for
  // a server that is down.
  EXPECT_NE(untrusted.error().to_string().find("TLS handshake"), std::string::npos)
      << untrusted.error().to_string();
  EXPECT_EQ(untrusted.error().to_string().find("Tls-pw-4"), std::string::npos);

  // Trusted (the default verify paths honour SSL_CERT_FILE), by name and by address.
  ::setenv("SSL_CERT_FILE", front.ca_file().c_str(), 1);
  // The certificate has to match both forms: verification compares a host name with its DNS names
  // and a numeric host with its IP addresses.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto c = connect_ok(io, "rediss://" + host + ":" + port + "/1");
    ASSERT_TRUE(c) << host;
    ASSERT_TRUE(cmd(io, c, Command("SET").arg("tls").arg(host)));
    EXPECT_EQ(server.cli({"-n", "1", "GET", "tls"}), host);
  }
  // A certificate for another name.
  orv::testing::TlsFront other(server.port(), "DNS:other.example");
  ::setenv("SSL_CERT_FILE", other.ca_file().c_str(), 1);
  // Here the root is trusted and only the name differs, so a failure shows that the host name is
  // checked too. The variable changes between attempts, so the roots must be read anew for each
  // connection.
  auto wrong_name = try_connect(io, "valkeys://localhost:" + std::to_string(other.port()));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().to_string().find("TLS handshake"), std::string::npos);
}


// A transaction whose caller timed out while the server was stopped is still
// answered in order once it runs again; the answer says what became of it,
// down to the commands EXEC failed.
TEST(RedisClient, ATransactionThatTimedOutStillTellsWhatTheServerMadeOfIt) {
  using Commands = std::vector<std::vector<std::string>>;
  // A null failure_code means that no failed command may be reported, and a null stream_len skips
  // the length check, as for a key that is not a stream or a server that is gone.
  struct Case {
    const char* name;
    Commands before;  // sent before the server stops
    bool kill_while_stopped;
    TransactionOutcome want;
    std::vector<size_t> failed;
    const char* failure_code;  // the first failed command's
    const char* stream_len;    // after the server ran again
  };
  // A stream at the last id but two: two more entries fit, the third is refused.
  const Commands nearly_full = {{"XADD", "s", "1-1", "d", "0"},
                                {"XSETID", "s", "18446744073709551615-18446744073709551613"}};
  // A maxmemory of 1 makes Redis refuse each XADD while queuing, so EXEC aborts. A string under s
  // lets queuing pass and fails all three inside EXEC. In the nearly full stream the last sequence
  // number ends in 613 and the highest possible one in 615: the first two XADDs take 614 and 615,
  // and index 2 fails. One old entry plus two new ones gives the length 3.
  const Case cases[] = {
      {"applied", {}, false, TransactionOutcome::Applied, {}, nullptr, "3"},
      {"refused while queuing", {{"CONFIG", "SET", "maxmemory", "1"}}, false, TransactionOutcome::NotApplied, {},
       nullptr, "0"},
      {"failed inside EXEC", {{"SET", "s", "not a stream"}}, false, TransactionOutcome::CommandsFailed, {0, 1, 2},
       "WRONGTYPE", nullptr},
      {"partly failed inside EXEC", nearly_full, false, TransactionOutcome::CommandsFailed, {2}, "ERR", "3"},
      {"link gone before the reply", {}, true, TransactionOutcome::Unknown, {}, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    RedisServer server;
    IoThreads io;
    auto c = connect_ok(io, server.url());
    ASSERT_TRUE(c) << k.name;
    for (const auto& command : k.before) server.cli(command);
    // A stopped process still has its socket buffers in the kernel, so the small transaction is
    // written although nobody reads it yet. That makes it different from a request still waiting
    // in the client's queue.
    server.pause();
    auto told = std::make_shared<std::promise<TransactionReport>>();
    auto told_f = told->get_future();
    OutcomeHook hook = [told](TransactionReport r) { told->set_value(std::move(r)); };
    std::vector<Command> tx;
    for (int i = 0; i < 3; ++i) tx.push_back(std::move(Command("XADD").arg("s").arg("*").arg("d").arg(int64_t{i})));
    auto r = io.run(c->transaction(std::move(tx), 100ms, std::move(hook)));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().kind, RedisErrorKind::Timeout) << k.name;
    // The caller has its Timeout, but the transaction was written and may still run, so the hook
    // must stay silent until the reply comes or the link goes.
    EXPECT_EQ(told_f.wait_for(0s), std::future_status::timeout) << k.name << ": told before any answer";
    if (k.kill_while_stopped) {
      testing::kill_while_stopped(server);
    } else {
      server.resume();
    }
    // The hook is now called from the client's side with no caller waiting, so the test has to
    // wait for it, with a bound.
    ASSERT_EQ(told_f.wait_for(30s), std::future_status::ready) << k.name;
    const TransactionReport got = told_f.get();
    EXPECT_EQ(got.outcome, k.want) << k.name;
    EXPECT_EQ(got.failed, k.failed) << k.name;
    ASSERT_EQ(got.first_failure.has_value(), k.failure_code != nullptr) << k.name;
    if (k.failure_code) {
      EXPECT_EQ(got.first_failure->code, k.failure_code) << k.name;
      // The failed indexes are in ascending order, so the error kept must belong to the first of
      // them.
      EXPECT_EQ(got.first_failure->failed_command, k.failed.front()) << k.name;
    }
    if (k.stream_len) {
      EXPECT_EQ(server.cli({"XLEN", "s"}), k.stream_len) << k.name;
    }
  }
}

}  // namespace
}  // namespace orv::redis

namespace orv::redis {
namespace {

// A runtime stopped while a request waits drops the waiting caller, and with
// it everything the caller held: the connection and whatever else its frame
// kept go, and a transaction's outcome hook still hears that nobody knows.
TEST(RedisClient, ARuntimeStoppedWhileARequestWaitsLetsGoOfWhatItsCallerHeld) {
  enum class Wait { Reply, TransactionReply, Connecting };
  struct Case {
    const char* name;
    Wait wait;
    // The transaction counts 3 because MULTI, INCR and EXEC all reach the server before any reply.
    // Waiting for this number makes sure that the caller is suspended on the reply and not on the
    // write.
    size_t seen_before_stop;  // commands the server has when the caller waits
  };
  const Case cases[] = {
      {"a command's reply", Wait::Reply, 1},
      {"a transaction's reply", Wait::TransactionReply, 3},
      {"the link's AUTH", Wait::Connecting, 1},
  };
  for (const Case& k : cases) {
    FakeRespServer silent([](const std::vector<std::string>&) { return std::nullopt; });
    auto io = std::make_unique<IoThreads>();
    // A marker that is moved into the coroutine's frame. The test keeps only a weak_ptr, which
    // expires exactly when that frame is destroyed.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> frame_gone = held;
    // Stays empty in the connecting case, where no Connection has been handed out yet. An empty
    // weak_ptr counts as expired, so the later check holds there too.
    std::weak_ptr<Connection> conn_gone;
    auto told = std::make_shared<std::promise<TransactionOutcome>>();
    auto told_f = told->get_future();
    std::future<bool> waiting;
    if (k.wait == Wait::Connecting) {
      ClientOptions o;
      // Far longer than the test runs, so the connect deadline cannot be what ends the wait.
      o.connect_timeout = std::chrono::hours(1);
      auto client = Client::open("redis://:pw@127.0.0.1:" + std::to_string(silent.port()), o);
      ASSERT_TRUE(client) << k.name;
      waiting = io->spawn([](Client cl, std::shared_ptr<int> h) -> asio::awaitable<bool> {
        auto r = co_await cl.connect();
        co_return h && r;
      }(*client, std::move(held)));
    } else {
      auto c = connect_ok(*io, silent.url());
      ASSERT_TRUE(c) << k.name;
      conn_gone = c;
      // The connection is moved into the coroutine's parameters, leaving the test without a
      // reference of its own that would keep it alive. The waiting caller then holds it alone.
      waiting = io->spawn([](Conn c, std::shared_ptr<int> h, bool tx,
                             std::shared_ptr<std::promise<TransactionOutcome>> told) -> asio::awaitable<bool> {
        if (!tx) co_return h && (co_await c->command(Command("PING")));
        std::vector<Command> cmds;
        cmds.push_back(std::move(Command("INCR").arg("n")));
        OutcomeHook hook = [told](TransactionReport r) { told->set_value(r.outcome); };
        co_return h && (co_await c->transaction(std::move(cmds), std::nullopt, std::move(hook)));
      }(std::move(c), std::move(held), k.wait == Wait::TransactionReply, told));
    }
    for (int i = 0; i < 2000 && silent.commands().size() < k.seen_before_stop; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(silent.commands().size(), k.seen_before_stop) << k.name;
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << k.name;
    // Destroys the runtime with the caller still suspended. The three checks after it need no
    // waiting, so the cleanup must be complete when this returns.
    io.reset();
    EXPECT_TRUE(frame_gone.expired()) << k.name << ": the waiting caller's frame was kept";
    EXPECT_TRUE(conn_gone.expired()) << k.name << ": the connection was kept";
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready) << k.name << ": the caller was never let go";
    // The frame was dropped without returning a value, so the promise behind the future was broken
    // and get() throws instead of giving a result.
    EXPECT_THROW(waiting.get(), std::future_error) << k.name;
    if (k.wait == Wait::TransactionReply) {
      ASSERT_EQ(told_f.wait_for(0s), std::future_status::ready) << k.name;
      // The commands were sent and no reply came, so neither applied nor not applied can be
      // claimed. The hook has to be called even though its transaction's coroutine no longer
      // exists.
      EXPECT_EQ(told_f.get(), TransactionOutcome::Unknown) << k.name;
    }
  }
}

}  // namespace
}  // namespace orv::redis
