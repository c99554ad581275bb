// Decodes arbitrary bytes as an encoded blob reference. Whatever decodes must
// encode back to a payload that decodes to the same reference, and whatever
// is refused must be refused with a blob error, never a crash.
#include <cstdint>
#include <cstdlib>

#include "blob/blob_ref.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(blob_ref_fuzz, data, size) {
  using orv::blob::BlobRef;
  auto r = BlobRef::decode({data, size});
  if (!r || !*r) return 0;
  auto again = BlobRef::decode((*r)->encode());
  if (!again || !*again || **again != **r) std::abort();
  return 0;
}
