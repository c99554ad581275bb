/*
 * Renders a metrics record into one text string, block by block: a HELP line, a TYPE line, then
 * the samples. Most numbers come from the record's cells; the GC backlog is passed in by the
 * caller. The adapter id is escaped once and reused in the label set of every sample. Blocks with
 * one integer sample go through a shared lambda, while the rejection counts and the disk ratio are
 * written out by hand because they need an extra label or a decimal value.
 */
#include "blob/metrics.h"

#include <cstdio>

#include "common/prometheus.h"

namespace orv::blob {
namespace {

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels must arrive with their braces and already escaped, since they are glued straight onto
// the name. The value is text so that integers and the formatted ratio share one path.
void sample(std::string& out, std::string_view name, const std::string& labels, std::string_view value) {
  out.append(name).append(labels).append(" ").append(value).append("\n");
}

struct Block {
  const char* name;
  const char* type;
  const char* help;
};

}  // namespace

std::string prometheus_text(std::string_view adapter_id, const BlobMetrics& m, uint64_t gc_pending) {
  using C = BlobMetrics;
  const std::string id = escape_label_value(adapter_id);
  const std::string labels = "{adapter=\"" + id + "\"}";
  std::string out;
  out.reserve(4096);
  // One call adds exactly three lines, and the order of the calls is the order of the output.
  auto simple = [&](const Block& b, uint64_t v) {
    header(out, b.name, b.type, b.help);
    sample(out, b.name, labels, std::to_string(v));
  };
  simple({"duzarirad_blobs_stored_total", "counter", "Successful blob stores."}, m.get(C::kBlobsStored));
  simple({"duzarirad_blobs_fetched_total", "counter", "Successful blob fetches."}, m.get(C::kBlobsFetched));
  simple({"duzarirad_blob_bytes_stored_total", "counter", "Bytes accepted by store."}, m.get(C::kBytesStored));
  simple({"duzarirad_blob_gc_swept_total", "counter", "Blobs removed by GC sweep."}, m.get(C::kGcSwept));
  simple({"duzarirad_blob_gc_pending", "gauge", "Zero-refcount blobs waiting on retention floor."}, gc_pending);
  simple({"duzarirad_blob_disk_used_bytes", "gauge", "Bytes the adapter currently holds."}, m.get(C::kDiskUsedBytes));
  simple({"duzarirad_blob_disk_capacity_bytes", "gauge", "Operator-configured disk cap."},
         m.get(C::kDiskCapacityBytes));
  simple({"duzarirad_blob_overflow_pushes_admitted_total", "counter", "Successful overflow pushes (Accepted ack)."},
         m.get(C::kOverflowPushesAdmitted));
  simple({"duzarirad_blob_overflow_push_errors_total", "counter",
          "Send-side overflow failures (non-Accepted ack + transport errors)."},
         m.get(C::kOverflowPushErrors));
  simple({"duzarirad_blob_overflow_pushed_bytes_total", "counter",
          "Bytes pushed via overflow (sum of size_bytes on Accepted)."},
         m.get(C::kOverflowPushedBytes));
  simple({"duzarirad_blob_overflow_rejected_no_target_total", "counter",
          "Tick computed a cold candidate but no overflow-enabled peer was reachable."},
         m.get(C::kOverflowNoTarget));

  const char* rejected = "duzarirad_blob_overflow_rejected_total";
  header(out, rejected, "counter", "Receive-side admission rejections by reason.");
  // Ties each reason label to its cell. A rejection cell without an entry here would be counted
  // but never shown.
  const std::pair<const char*, C::Cell> reasons[] = {
      {"no_storage_cap", C::kRejectedNoStorageCap},
      {"not_participating", C::kRejectedNotParticipating},
      {"sender_not_overflowing", C::kRejectedSenderNotOverflowing},
      {"unhealthy", C::kRejectedUnhealthy},
      {"scope_mismatch", C::kRejectedScopeMismatch},
      {"insufficient_disk", C::kRejectedInsufficientDisk},
  };
  // The shared label set already has its closing brace, so each sample builds its own with the
  // reason added. The reasons are fixed literals that need no escaping; only the id does.
  for (const auto& [reason, cell] : reasons) {
    sample(out, rejected, "{adapter=\"" + id + "\",reason=\"" + reason + "\"}", std::to_string(m.get(cell)));
  }

  simple({"duzarirad_blob_overflow_high_water_triggered_total", "counter",
          "Hysteresis transitions from inactive to active (false -> true)."},
         m.get(C::kHighWaterTriggered));
  simple({"duzarirad_blob_overflow_low_water_cleared_total", "counter",
          "Hysteresis transitions from active to inactive (true -> false)."},
         m.get(C::kLowWaterCleared));
  // Any nonzero cell is shown as 1, so a stored 7 still reads as active.
  simple({"duzarirad_blob_overflow_active", "gauge", "1 iff the overflow tick is actively shedding (hysteresis high)."},
         m.get(C::kOverflowActive) != 0 ? 1 : 0);

  const char* ratio = "duzarirad_blob_overflow_disk_ratio";
  header(out, ratio, "gauge", "Local disk usage ratio observed at the most recent tick.");
  char buf[64];
  // The cell holds thousandths: 875 is printed as 0.875 and 1234 as 1.234, with no cap at 1. Even
  // the largest 64-bit value takes only 21 characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(m.get(C::kDiskRatioMilli)) / 1000.0);
  sample(out, ratio, labels, buf);
  return out;
}

}  // namespace orv::blob
