// Bodies of the A2A services that carry their document as a JSON array of
// byte values, the reply-size guard every A2A reply passes, and the small
// documents of the status and cancel services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/task_record.h"
#include "common/error.h"

namespace orv::a2a {

// Largest reply body one packet carries.
inline constexpr std::size_t kReplyBodyLimit = 7084;

// Application statuses of the A2A handlers.
inline constexpr uint16_t kStatusBadRequest = 0x8000;
inline constexpr uint16_t kStatusNoOrgAdmission = 0x8001;
inline constexpr uint16_t kStatusPaymentFailure = 0x8006;
inline constexpr uint16_t kStatusReplyTooLarge = 0x8008;

inline constexpr std::string_view kNoOrgAdmissionText =
    "configured A2A handler reached without verified org admission";

// Strict reading of a byte-array body: one JSON array of integers 0..255,
// whitespace around tokens allowed. The error is the reader's text.
Result<std::vector<uint8_t>, std::string> read_body_bytes(std::string_view body);
// The provider's reading: anything but such an array is empty bytes, so the
// inner document's own reader reports the fault.
std::vector<uint8_t> decode_body_bytes(std::string_view body);
// "[b0,b1,…]" in decimal, no spaces.
std::string encode_body_bytes(std::span<const uint8_t> bytes);
std::string encode_body_bytes(std::string_view bytes);

// The 0x8008 message for a reply body longer than kReplyBodyLimit; nothing
// when the body fits. Labels: "catalog page", "prepare reply", "status
// record", "cancel reply", "submit reply".
std::optional<std::string> reply_size_refusal(std::string_view label, std::size_t body_length);

// The task id a status or cancel request names: the body's bytes must be one
// JSON string with only whitespace after it; anything else names no task
// (the empty id).
std::string decode_task_id_request(std::string_view body);
// The request document of status and cancel: the id as a JSON string.
std::string task_id_request_json(std::string_view task_id);

// The status reply document: the record, or null when there is nothing to
// report.
std::string status_reply_json(const std::optional<TaskRecord>& record);
std::string cancel_reply_json(bool cancelled);

// The caller's reading of the decoded reply bytes: one value, only JSON
// whitespace after it; the reader's text otherwise.
Result<std::optional<TaskRecord>, std::string> parse_status_reply(std::string_view bytes);
Result<bool, std::string> parse_cancel_reply(std::string_view bytes);

}  // namespace orv::a2a
