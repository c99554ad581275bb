/*
 * Builds, encodes, decodes and checks blob references in three forms: a Small names one payload by
 * its hash, a Manifest lists chunks, and a Tree names a root hash and a depth. An encoded
 * reference starts with a four-byte discriminator and a version byte that picks the form. A Small
 * then has fixed offsets, while the other two carry a body written through the codec. The
 * factories and the decoders share their limit checks, and decoding tells bytes that are no
 * reference at all from a reference that is damaged.
 */
#include "blob/blob_ref.h"

#include <cstring>

#include "blob/decimal.h"
#include "blob/utf8_error.h"

namespace orv::blob {
namespace {

// What hash() and tree_root_hash() return when the form holds no such hash.
const Hash kZeroHash{};

using detail::n;

// The product wraps silently past 64 bits, so the exponent must be small. Both paths that lead
// here check the tree depth against its maximum first.
uint64_t pow128(uint8_t exponent) {
  uint64_t v = 1;
  for (uint8_t i = 0; i < exponent; ++i) v *= kTreeFanout;
  return v;
}

// These five bytes open each form; the decoders rely on that length when they skip to offset 5.
void put_discriminator(std::vector<uint8_t>& out, uint8_t version) {
  out.insert(out.end(), std::begin(kBlobRefDiscriminator), std::end(kBlobRefDiscriminator));
  out.push_back(version);
}

// Uri as a length-prefixed byte string: the same bytes as a text field, and
// encoding cannot fail whatever the caller put in the uri.
void put_uri(codec::Writer& w, const std::string& uri) {
  w.bytes({reinterpret_cast<const uint8_t*>(uri.data()), uri.size()});
}

// The field order has to mirror decode_manifest: body version, uri, encoding, chunks, total. The
// fields are written without names, so a changed order would be misread instead of recognised.
std::vector<uint8_t> manifest_body(const ManifestRef& m) {
  std::vector<uint8_t> body;
  codec::Writer w(body);
  // Separate from the frame's version byte: that one picks the form, this one the layout of the
  // body.
  w.u8(kBlobRefBodyVersion);
  put_uri(w, m.uri);
  m.encoding.encode(w);
  w.seq(m.chunks, [](codec::Writer& wr, const ChunkRef& c) {
    wr.fixed(c.hash);
    wr.u32(c.size);
  });
  w.u64(m.total_size);
  return body;
}

// Has to match the order in which decode_tree reads: the shared head, then root hash, total size
// and depth.
std::vector<uint8_t> tree_body(const TreeRef& t) {
  std::vector<uint8_t> body;
  codec::Writer w(body);
  w.u8(kBlobRefBodyVersion);
  put_uri(w, t.uri);
  t.encoding.encode(w);
  w.fixed(t.root_hash);
  w.u64(t.total_size);
  w.u8(t.depth);
  return body;
}

// Looks only at the chunk list, not at total_size, which each caller derives or compares after
// this passes. The limits on chunk count and chunk size are what keep that later sum from
// overflowing.
Result<void, BlobError> check_manifest_totals(const ManifestRef& m) {
  if (m.chunks.empty()) return fail(decode_error("manifest must carry at least one chunk"));
  if (m.chunks.size() > kMaxManifestChunks) {
    return fail(decode_error("manifest chunk count " + n(m.chunks.size()) + " exceeds cap " + n(kMaxManifestChunks)));
  }
  return check_manifest_layout(m.chunks);
}

Result<void, BlobError> check_tree_fanout(uint8_t depth, uint64_t total_size) {
  // Each level beyond the first multiplies the smallest size allowed by the fan-out. With a
  // fan-out of 128, depth 3 needs 128 * 128 = 16384 bytes, while depth 1 has no minimum here.
  if (depth >= 2) {
    uint64_t need = pow128(depth - 1);
    if (total_size < need) {
      return fail(decode_error("tree depth " + n(depth) + " requires total_size >= " + n(need) +
                               " (TREE_FANOUT^(depth-1)); got " + n(total_size)));
    }
  }
  return {};
}

// Call this before check_tree_fanout, which raises the fan-out to the power depth - 1 and needs
// the depth bounded.
Result<void, BlobError> check_tree_size_and_depth(uint64_t total_size, uint8_t depth) {
  if (total_size > kMaxTreeTotalSize) {
    return fail(decode_error("tree total_size " + n(total_size) + " exceeds cap " + n(kMaxTreeTotalSize)));
  }
  if (depth < 1 || depth > kMaxTreeDepth) {
    return fail(decode_error("tree depth " + n(depth) + " out of range 1..=" + n(kMaxTreeDepth)));
  }
  return {};
}

std::string codec_text(const codec::CodecError& e) { return e.message; }

}  // namespace

// Full chunks everywhere but at the end let a byte offset be turned into a chunk index by
// division. With 4 MiB chunks, a 10 MiB blob must be 4, 4 and 2. An empty list passes here;
// check_manifest_totals refuses it.
Result<void, BlobError> check_manifest_layout(std::span<const ChunkRef> chunks) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    bool last = i + 1 == chunks.size();
    uint32_t size = chunks[i].size;
    if (!last && size != kBlobChunkSizeBytes) {
      return fail(decode_error("manifest non-last chunk " + n(i) + " has size " + n(size) + " (expected " +
                               n(kBlobChunkSizeBytes) + ")"));
    }
    // The last chunk may be full but not empty, so a blob that is an exact multiple of the chunk
    // size ends with a full chunk.
    if (last && (size == 0 || size > kBlobChunkSizeBytes)) {
      return fail(decode_error("manifest last chunk " + n(i) + " has size " + n(size) + " (expected 1..=" +
                               n(kBlobChunkSizeBytes) + ")"));
    }
  }
  return {};
}

// Cannot fail and checks nothing: a size over the cap is encoded as given, and decode then refuses
// it. Use checked_small where the size is not known to be within the cap.
BlobRef BlobRef::small(std::string uri, const Hash& hash, uint64_t size) {
  return BlobRef(SmallRef{std::move(uri), hash, size});
}

Result<BlobRef, BlobError> BlobRef::checked_small(std::string uri, const Hash& hash, uint64_t size) {
  if (size > kMaxBlobSizeBytes) {
    return fail(decode_error("blob size " + n(size) + " exceeds cap " + n(kMaxBlobSizeBytes)));
  }
  return small(std::move(uri), hash, size);
}

Result<BlobRef, BlobError> BlobRef::tree(std::string uri, Encoding encoding, const Hash& root_hash,
                                         uint64_t total_size, uint8_t depth) {
  // A depth-1 tree has no minimum in the fan-out check, so an empty tree would pass without this
  // test.
  if (total_size == 0) return fail(decode_error("tree total_size must be > 0; use BlobRef::Small for empty payloads"));
  if (auto r = check_tree_size_and_depth(total_size, depth); !r) return fail(r.error());
  if (auto r = check_tree_fanout(depth, total_size); !r) return fail(r.error());
  TreeRef t{std::move(uri), encoding, root_hash, total_size, depth};
  // The uri has no fixed length, so the body is encoded once just to measure it.
  size_t body = tree_body(t).size();
  if (body > kMaxTreeBodyBytes) {
    return fail(decode_error("tree body " + n(body) + " bytes exceeds cap " + n(kMaxTreeBodyBytes)));
  }
  return BlobRef(std::move(t));
}

Result<BlobRef, BlobError> BlobRef::manifest(Stored stored, std::string uri) {
  // A payload stored as a single piece needs no chunk list and becomes a Small with that piece's
  // hash and size.
  if (auto* piece = std::get_if<StoredPiece>(&stored)) return small(std::move(uri), piece->hash, piece->size);
  ManifestRef m{std::move(uri), Encoding::replicated(), std::move(std::get<std::vector<ChunkRef>>(stored)), 0};
  // Runs before the sum below, whose freedom from overflow depends on these limits.
  if (auto r = check_manifest_totals(m); !r) return fail(r.error());
  uint64_t sum = 0;
  for (const ChunkRef& c : m.chunks) sum += c.size;  // at most 8192 * 4 MiB: no overflow
  if (sum > kMaxBlobSizeBytes) {
    return fail(decode_error("manifest total_size " + n(sum) + " exceeds cap " + n(kMaxBlobSizeBytes)));
  }
  // Taken from the chunks and not from the caller, so it equals the sum that decode_manifest
  // compares it with.
  m.total_size = sum;
  size_t body = manifest_body(m).size() - 1;  // everything after the body version byte
  if (body > kMaxManifestBodyBytes) {
    return fail(decode_error("manifest body " + n(body) + " bytes exceeds legitimate upper bound " +
                             n(kMaxManifestBodyBytes)));
  }
  return BlobRef(std::move(m));
}

std::vector<uint8_t> BlobRef::encode() const {
  std::vector<uint8_t> out;
  put_discriminator(out, version());
  if (const auto* s = as_small()) {
    out.insert(out.end(), s->hash.begin(), s->hash.end());
    // Lowest byte first: a size of 258 is written as 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(s->size >> (8 * i)));
    // The uri has no length of its own and runs to the end of the frame, so it must stay the last
    // field.
    out.insert(out.end(), s->uri.begin(), s->uri.end());
    return out;
  }
  std::vector<uint8_t> body = as_manifest() ? manifest_body(*as_manifest()) : tree_body(*as_tree());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

Result<std::optional<BlobRef>, BlobError> decode_small(std::span<const uint8_t> p) {
  // p is the whole frame, so the 45 header bytes are 5 + 32 + 8. The subtraction in the message
  // cannot wrap, because decode calls this only with at least five bytes; a 20-byte frame reports
  // 15.
  if (p.size() < kSmallHeaderBytes) {
    return fail(decode_error("small frame too short: " + n(p.size() - 5) + " bytes after version, need at least 40"));
  }
  Hash hash;
  std::memcpy(hash.data(), p.data() + 5, 32);
  uint64_t size = 0;
  // The size sits at offsets 37 to 44, right after the hash. Each byte is widened before the
  // shift, since shifting an int this far would be undefined.
  for (int i = 0; i < 8; ++i) size |= uint64_t{p[37 + i]} << (8 * i);
  if (size > kMaxBlobSizeBytes) {
    return fail(decode_error("blob size " + n(size) + " exceeds cap " + n(kMaxBlobSizeBytes)));
  }
  auto uri_bytes = p.subspan(kSmallHeaderBytes);
  // Encoding accepts any bytes as a uri, so this is where a Small's uri is checked. An empty rest
  // gives an empty uri.
  if (auto bad = utf8_error(uri_bytes)) return fail(decode_error("URI not UTF-8: " + *bad));
  return std::optional<BlobRef>(
      BlobRef::small(std::string(reinterpret_cast<const char*>(uri_bytes.data()), uri_bytes.size()), hash, size));
}

// The fields that open both the Manifest and the Tree body.
struct BodyHead {
  uint8_t body_version;
  std::string uri;
  Encoding encoding;
};

// Hands back the body version unchecked; each caller judges it after reading its remaining fields.
codec::CodecResult<BodyHead> read_head(codec::Reader& r) {
  auto v = r.u8();
  if (!v) return fail(v.error());
  auto uri = r.str();
  if (!uri) return fail(uri.error());
  auto enc = Encoding::decode(r);
  if (!enc) return fail(enc.error());
  return BodyHead{*v, std::move(*uri), *enc};
}

Result<std::optional<BlobRef>, BlobError> decode_manifest(std::span<const uint8_t> body) {
  // Refuses an oversized body by its length before any of it is parsed or allocated for.
  if (body.size() > kMaxManifestBodyBytes) {
    return fail(decode_error("manifest body " + n(body.size()) + " bytes exceeds legitimate upper bound " +
                             n(kMaxManifestBodyBytes)));
  }
  codec::Reader r(body);
  auto bad = [](const codec::CodecError& e) { return decode_error("manifest body decode failed: " + codec_text(e)); };
  auto head = read_head(r);
  if (!head) return fail(bad(head.error()));
  auto chunks = r.seq([](codec::Reader& rd) -> codec::CodecResult<ChunkRef> {
    auto h = rd.array<32>();
    if (!h) return fail(h.error());
    auto s = rd.u32();
    if (!s) return fail(s.error());
    return ChunkRef{*h, *s};
  });
  if (!chunks) return fail(bad(chunks.error()));
  auto total = r.u64();
  if (!total) return fail(bad(total.error()));
  // Comes after the whole body has been read, so a truncated body reports a decode failure even
  // when its version is unknown as well.
  if (head->body_version != kBlobRefBodyVersion) return fail(unsupported_version(head->body_version));
  ManifestRef m{std::move(head->uri), head->encoding, std::move(*chunks), *total};
  if (auto c = check_manifest_totals(m); !c) return fail(c.error());
  uint64_t sum = 0;
  for (const ChunkRef& c : m.chunks) sum += c.size;
  // The total is stored beside the chunk sizes it repeats, and a reference whose two accounts
  // disagree is refused: chunks adding up to 10 with a declared 11 fail here.
  if (sum != m.total_size) {
    return fail(decode_error("manifest total_size mismatch: declared " + n(m.total_size) + ", iterated " + n(sum)));
  }
  if (m.total_size > kMaxBlobSizeBytes) {
    return fail(decode_error("manifest total_size " + n(m.total_size) + " exceeds cap " + n(kMaxBlobSizeBytes)));
  }
  // from_checked_form takes the reference as it stands, so the checks above must all have passed
  // first.
  return std::optional<BlobRef>(BlobRef::from_checked_form(std::move(m)));
}

Result<std::optional<BlobRef>, BlobError> decode_tree(std::span<const uint8_t> body) {
  if (body.size() > kMaxTreeBodyBytes) {
    return fail(decode_error("tree body " + n(body.size()) + " bytes exceeds cap " + n(kMaxTreeBodyBytes)));
  }
  codec::Reader r(body);
  auto bad = [](const codec::CodecError& e) { return decode_error("tree body decode failed: " + codec_text(e)); };
  auto head = read_head(r);
  if (!head) return fail(bad(head.error()));
  auto root = r.array<32>();
  if (!root) return fail(bad(root.error()));
  auto total = r.u64();
  if (!total) return fail(bad(total.error()));
  auto depth = r.u8();
  if (!depth) return fail(bad(depth.error()));
  // As for a manifest, the version is judged only once the fields have been read.
  if (head->body_version != kBlobRefBodyVersion) return fail(unsupported_version(head->body_version));
  // Tested separately because neither of the next two checks refuses zero for a depth-1 tree.
  if (*total == 0) return fail(decode_error("tree total_size must be > 0; empty payloads use BlobRef::Small"));
  if (auto c = check_tree_size_and_depth(*total, *depth); !c) return fail(c.error());
  if (auto c = check_tree_fanout(*depth, *total); !c) return fail(c.error());
  return std::optional<BlobRef>(
      BlobRef::from_checked_form(TreeRef{std::move(head->uri), head->encoding, *root, *total, *depth}));
}

}  // namespace

Result<std::optional<BlobRef>, BlobError> BlobRef::decode(std::span<const uint8_t> p) {
  // An empty optional means the bytes are not a reference, which differs from an error. The length
  // is tested first so that memcmp does not read past a short input.
  if (p.size() < 4 || std::memcmp(p.data(), kBlobRefDiscriminator, 4) != 0) return std::optional<BlobRef>();
  // With the discriminator present the bytes count as a reference, so a missing version byte is
  // damage.
  if (p.size() == 4) return fail(decode_error("frame too short for version byte: 4 bytes"));
  switch (p[4]) {
    case 1:
      // decode_small gets the whole frame because its offsets count from the start; the other two
      // get only the body after the five leading bytes.
      return decode_small(p);
    case 2:
      return decode_manifest(p.subspan(5));
    case 3:
      return decode_tree(p.subspan(5));
    default:
      return fail(unsupported_version(p[4]));
  }
}

// Only a Small holds the hash of its complete payload. The other forms return an error, so a
// caller cannot mistake an unchecked payload for a verified one.
Result<void, BlobError> BlobRef::verify(std::span<const uint8_t> payload) const {
  if (const auto* s = as_small()) {
    Hash got = hash::blake3(payload);
    if (got != s->hash) return fail(hash_mismatch(s->hash, got));
    return {};
  }
  if (as_manifest()) return fail(decode_error("verify is undefined on a Manifest variant; verify chunks individually"));
  return fail(decode_error("verify is undefined on a Tree variant; verify chunks individually via tree walk"));
}

const std::string& BlobRef::uri() const noexcept {
  // The lambda's return type must be spelled out: plain deduction would copy the string and leave
  // the caller with a reference to a destroyed temporary. The reference returned is valid as long
  // as this object keeps its form.
  return std::visit([](const auto& f) -> const std::string& { return f.uri; }, form_);
}

Hash BlobRef::hash() const noexcept { return as_small() ? as_small()->hash : kZeroHash; }

// Whatever the form, this is the size of the payload, not of the encoded reference. The last line
// relies on a reference that is neither Small nor Manifest being a Tree.
uint64_t BlobRef::size() const noexcept {
  if (const auto* s = as_small()) return s->size;
  if (const auto* m = as_manifest()) return m->total_size;
  return as_tree()->total_size;
}

Hash BlobRef::tree_root_hash() const noexcept { return as_tree() ? as_tree()->root_hash : kZeroHash; }

// 0 cannot be a real depth, since the checks require at least 1, so it marks a reference that is
// not a tree.
uint8_t BlobRef::tree_depth() const noexcept { return as_tree() ? as_tree()->depth : 0; }

std::optional<Encoding> BlobRef::encoding() const noexcept {
  if (const auto* m = as_manifest()) return m->encoding;
  if (const auto* t = as_tree()) return t->encoding;
  return std::nullopt;
}

}  // namespace orv::blob
