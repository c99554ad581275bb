#include "a2a/service/free_service.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <string>
#include <string_view>

#include "a2a/body.h"
#include "a2a/brief.h"
#include "a2a/refusal.h"
#include "a2a/service/service.h"
#include "common/async.h"

namespace orv::a2a {

using orv::rpc::HandlerContext;
using orv::rpc::HandlerOutcome;

namespace {

std::string_view free_body_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The document as a byte-array body, or 0x8008 when that is too large for
// one packet.
HandlerOutcome free_encoded_reply(std::string_view label, std::string_view document) {
  std::string body = encode_body_bytes(document);
  if (auto refusal = reply_size_refusal(label, body.size())) {
    return orv::rpc::HandlerAppError{kStatusReplyTooLarge, std::vector<uint8_t>(refusal->begin(), refusal->end())};
  }
  return orv::rpc::RpcResponse{orv::rpc::status::kOk, {}, std::vector<uint8_t>(body.begin(), body.end())};
}

HandlerOutcome free_ack_reply(const TaskAck& ack) { return free_encoded_reply("submit ack", ack.to_json()); }

struct FreeService {
  std::shared_ptr<A2aTaskTable> table;
  std::shared_ptr<TaskExecutor> executor;

  HandlerOutcome task(const HandlerContext& ctx) const {
    const std::vector<uint8_t> bytes = decode_body_bytes(free_body_text(ctx.body));
    auto brief = decode_task_brief(free_body_text(bytes));
    if (!brief) return free_ack_reply(TaskAck::refuse(cut_reason("a2a decode error: " + brief.error())));
    const auto owner = AdmissionOwner::peer(ctx.caller_node);
    const std::string task_id = brief->task_id;
    auto reg = table->register_task(owner, *brief, unix_seconds_now());
    switch (reg.kind) {
      case A2aTaskTable::RegisterKind::Conflict:
        return free_ack_reply(TaskAck::refuse(TaskRefusal::task_id_conflict(task_id).reason_text()));
      // A concurrent first submission is launching it: no need to wait, a
      // free launch cannot be refused once registered.
      case A2aTaskTable::RegisterKind::InFlight:
      case A2aTaskTable::RegisterKind::Duplicate: return free_ack_reply(TaskAck::accept(task_id));
      case A2aTaskTable::RegisterKind::Fresh: break;
    }
    auto token = table->mark_launched(owner, task_id, kFreeTaskRetentionSecs, unix_seconds_now());
    if (token) {
      spawn(A2aTaskTable::run_task(table, executor, owner, std::move(*brief), *token, nullptr));
    }
    return free_ack_reply(TaskAck::accept(task_id));
  }

  HandlerOutcome status(const HandlerContext& ctx) const {
    const std::string task_id = decode_task_id_request(free_body_text(ctx.body));
    std::optional<TaskRecord> record;
    if (auto live = table->find(AdmissionOwner::peer(ctx.caller_node), task_id)) {
      record = TaskRecord{std::move(live->brief), std::move(live->state), live->updated_at};
    }
    return free_encoded_reply("status record", status_reply_json(record));
  }

  HandlerOutcome cancel(const HandlerContext& ctx) const {
    const std::string task_id = decode_task_id_request(free_body_text(ctx.body));
    const bool cancelled = table->cancel(AdmissionOwner::peer(ctx.caller_node), task_id);
    return free_encoded_reply("cancel reply", cancel_reply_json(cancelled));
  }
};

}  // namespace

Result<std::vector<orv::mesh::ServeHandle>, orv::rpc::ServeError> serve_free_a2a(
    const std::shared_ptr<orv::mesh::MeshNode>& node, std::shared_ptr<A2aTaskTable> table,
    std::shared_ptr<TaskExecutor> executor, Runtime* runtime) {
  auto service = std::make_shared<const FreeService>(FreeService{std::move(table), std::move(executor)});
  using Method = HandlerOutcome (FreeService::*)(const HandlerContext&) const;
  const std::pair<std::string_view, Method> services[] = {
      {kTaskService, &FreeService::task},
      {kStatusService, &FreeService::status},
      {kCancelService, &FreeService::cancel},
  };
  const orv::mesh::MeshRpc rpc(node);
  std::vector<orv::mesh::ServeHandle> handles;
  for (const auto& [name, method] : services) {
    orv::rpc::RpcHandler handler = [service, method](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
      co_return ((*service).*method)(ctx);
    };
    auto served = rpc.serve(std::string(name), std::move(handler), runtime);
    if (!served) {
      // The most recent registration goes first.
      while (!handles.empty()) handles.pop_back();
      return fail(std::move(served.error()));
    }
    handles.push_back(std::move(*served));
  }
  return handles;
}

}  // namespace orv::a2a
