#include "a2a/body.h"

#include "a2a/read_text.h"
#include "common/json.h"
#include "common/json_record.h"

namespace orv::a2a {

Result<std::vector<uint8_t>, std::string> read_body_bytes(std::string_view body) {
  return read_text<std::vector<uint8_t>>(body);
}

std::vector<uint8_t> decode_body_bytes(std::string_view body) {
  auto r = json::read<std::vector<uint8_t>>(body);
  if (!r) return {};
  return std::move(*r);
}

std::string encode_body_bytes(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 + bytes.size() * 4);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    unsigned v = bytes[i];
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  }
  out.push_back(']');
  return out;
}

std::string encode_body_bytes(std::string_view bytes) {
  return encode_body_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> reply_size_refusal(std::string_view label, std::size_t body_length) {
  if (body_length <= kReplyBodyLimit) return std::nullopt;
  std::string m(label);
  m.append(" is ")
      .append(std::to_string(body_length))
      .append(" bytes on the wire, over the ")
      .append(std::to_string(kReplyBodyLimit))
      .append("-byte per-packet limit; a reply that large is never delivered, so it is refused instead");
  return m;
}

std::string decode_task_id_request(std::string_view body) {
  std::vector<uint8_t> bytes = decode_body_bytes(body);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto r = json::parse(text);
  if (!r) return {};
  std::string* s = r->as_string();
  return s ? std::move(*s) : std::string();
}

std::string task_id_request_json(std::string_view task_id) {
  std::string out;
  json::append_quoted(out, task_id);
  return out;
}

std::string status_reply_json(const std::optional<TaskRecord>& record) {
  if (!record) return "null";
  std::string out;
  record->to_status_json(out);
  return out;
}

std::string cancel_reply_json(bool cancelled) { return cancelled ? "true" : "false"; }

Result<std::optional<TaskRecord>, std::string> parse_status_reply(std::string_view bytes) {
  return read_text<std::optional<TaskRecord>>(bytes);
}

Result<bool, std::string> parse_cancel_reply(std::string_view bytes) { return read_text<bool>(bytes); }

}  // namespace orv::a2a
