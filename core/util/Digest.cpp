#include "core/util/Digest.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

#include "i4min/file/file.h"

namespace {

// Whole files are read in pieces of this size through a stack buffer
// (stdio buffers them further).
constexpr uint32_t kPiece = 1024;
// File ranges are read in larger pieces: one system call per kilobyte would
// cost more than the digest itself. The outcome is the same: the range fails
// at the first read that delivers fewer bytes than asked.
constexpr uint32_t kRangePiece = 64 * 1024;

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// One unaligned load on little-endian hosts, assembled bytewise elsewhere.
inline uint32_t loadLE(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void storeLE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The end of every block: the words of the block are added to the state.
inline void addToState(uint32_t state[4], uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// ------------------------------------------------------------------- MD4

inline uint32_t md4F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t md4G(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
inline uint32_t md4H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

#define MD4_STEP(f, a, b, c, d, x, s) a = rotl(a + f(b, c, d) + (x), s)
// The same step for a second state (a2 ... d2) over the same word.
#define MD4_STEP_BOTH(f, a, b, c, d, x, s) \
  MD4_STEP(f, a, b, c, d, x, s);           \
  MD4_STEP(f, a##2, b##2, c##2, d##2, x, s)

const uint32_t k2 = 0x5A827999u, k3 = 0x6ED9EBA1u;

// The 48 steps of one block over the words x0 ... x15, each step given to STEP.
#define MD4_ROUNDS(STEP)                \
  STEP(md4F, a, b, c, d, x0, 3);        \
  STEP(md4F, d, a, b, c, x1, 7);        \
  STEP(md4F, c, d, a, b, x2, 11);       \
  STEP(md4F, b, c, d, a, x3, 19);       \
  STEP(md4F, a, b, c, d, x4, 3);        \
  STEP(md4F, d, a, b, c, x5, 7);        \
  STEP(md4F, c, d, a, b, x6, 11);       \
  STEP(md4F, b, c, d, a, x7, 19);       \
  STEP(md4F, a, b, c, d, x8, 3);        \
  STEP(md4F, d, a, b, c, x9, 7);        \
  STEP(md4F, c, d, a, b, x10, 11);      \
  STEP(md4F, b, c, d, a, x11, 19);      \
  STEP(md4F, a, b, c, d, x12, 3);       \
  STEP(md4F, d, a, b, c, x13, 7);       \
  STEP(md4F, c, d, a, b, x14, 11);      \
  STEP(md4F, b, c, d, a, x15, 19);      \
  STEP(md4G, a, b, c, d, x0 + k2, 3);   \
  STEP(md4G, d, a, b, c, x4 + k2, 5);   \
  STEP(md4G, c, d, a, b, x8 + k2, 9);   \
  STEP(md4G, b, c, d, a, x12 + k2, 13); \
  STEP(md4G, a, b, c, d, x1 + k2, 3);   \
  STEP(md4G, d, a, b, c, x5 + k2, 5);   \
  STEP(md4G, c, d, a, b, x9 + k2, 9);   \
  STEP(md4G, b, c, d, a, x13 + k2, 13); \
  STEP(md4G, a, b, c, d, x2 + k2, 3);   \
  STEP(md4G, d, a, b, c, x6 + k2, 5);   \
  STEP(md4G, c, d, a, b, x10 + k2, 9);  \
  STEP(md4G, b, c, d, a, x14 + k2, 13); \
  STEP(md4G, a, b, c, d, x3 + k2, 3);   \
  STEP(md4G, d, a, b, c, x7 + k2, 5);   \
  STEP(md4G, c, d, a, b, x11 + k2, 9);  \
  STEP(md4G, b, c, d, a, x15 + k2, 13); \
  STEP(md4H, a, b, c, d, x0 + k3, 3);   \
  STEP(md4H, d, a, b, c, x8 + k3, 9);   \
  STEP(md4H, c, d, a, b, x4 + k3, 11);  \
  STEP(md4H, b, c, d, a, x12 + k3, 15); \
  STEP(md4H, a, b, c, d, x2 + k3, 3);   \
  STEP(md4H, d, a, b, c, x10 + k3, 9);  \
  STEP(md4H, c, d, a, b, x6 + k3, 11);  \
  STEP(md4H, b, c, d, a, x14 + k3, 15); \
  STEP(md4H, a, b, c, d, x1 + k3, 3);   \
  STEP(md4H, d, a, b, c, x9 + k3, 9);   \
  STEP(md4H, c, d, a, b, x5 + k3, 11);  \
  STEP(md4H, b, c, d, a, x13 + k3, 15); \
  STEP(md4H, a, b, c, d, x3 + k3, 3);   \
  STEP(md4H, d, a, b, c, x11 + k3, 9);  \
  STEP(md4H, c, d, a, b, x7 + k3, 11);  \
  STEP(md4H, b, c, d, a, x15 + k3, 15);

// Loads the sixteen little-endian words of a block into x0 ... x15.
#define MD4_LOAD_WORDS(in)                                                                        \
  const uint32_t x0 = loadLE(in), x1 = loadLE(in + 4), x2 = loadLE(in + 8), x3 = loadLE(in + 12), \
                 x4 = loadLE(in + 16), x5 = loadLE(in + 20), x6 = loadLE(in + 24),                \
                 x7 = loadLE(in + 28), x8 = loadLE(in + 32), x9 = loadLE(in + 36),                \
                 x10 = loadLE(in + 40), x11 = loadLE(in + 44), x12 = loadLE(in + 48),             \
                 x13 = loadLE(in + 52), x14 = loadLE(in + 56), x15 = loadLE(in + 60)

// Fully unrolled: the sixteen words stay in registers across the 48 steps.
void md4Blocks(uint32_t state[4], const uint8_t* in, size_t blocks) {
  for (; blocks > 0; --blocks, in += 64) {
    MD4_LOAD_WORDS(in);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    MD4_ROUNDS(MD4_STEP)
    addToState(state, a, b, c, d);
  }
}

// The same blocks into two states at once. Each state is a chain of steps
// that wait on one another; two independent chains keep the processor's
// arithmetic units busy, so both cost little more than one.
void md4BlocksBoth(uint32_t first[4], uint32_t second[4], const uint8_t* in, size_t blocks) {
  for (; blocks > 0; --blocks, in += 64) {
    MD4_LOAD_WORDS(in);
    uint32_t a = first[0], b = first[1], c = first[2], d = first[3];
    uint32_t a2 = second[0], b2 = second[1], c2 = second[2], d2 = second[3];
    MD4_ROUNDS(MD4_STEP_BOTH)
    addToState(first, a, b, c, d);
    addToState(second, a2, b2, c2, d2);
  }
}

// ------------------------------------------------------------------- MD5

inline uint32_t md5F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t md5G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t md5H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t md5I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

#define MD5_STEP(f, a, b, c, d, x, t, s) a = b + rotl(a + f(b, c, d) + (x) + (t), s)

// The sine table of RFC 1321: floor(abs(sin(i + 1)) * 2^32).
const uint32_t kMD5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

void md5Blocks(uint32_t state[4], const uint8_t* in, size_t blocks) {
  for (; blocks > 0; --blocks, in += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLE(in + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 16; i += 4) {
      MD5_STEP(md5F, a, b, c, d, x[i], kMD5T[i], 7);
      MD5_STEP(md5F, d, a, b, c, x[i + 1], kMD5T[i + 1], 12);
      MD5_STEP(md5F, c, d, a, b, x[i + 2], kMD5T[i + 2], 17);
      MD5_STEP(md5F, b, c, d, a, x[i + 3], kMD5T[i + 3], 22);
    }
    for (int i = 0; i < 16; i += 4) {
      MD5_STEP(md5G, a, b, c, d, x[(5 * i + 1) & 15], kMD5T[16 + i], 5);
      MD5_STEP(md5G, d, a, b, c, x[(5 * i + 6) & 15], kMD5T[17 + i], 9);
      MD5_STEP(md5G, c, d, a, b, x[(5 * i + 11) & 15], kMD5T[18 + i], 14);
      MD5_STEP(md5G, b, c, d, a, x[(5 * i) & 15], kMD5T[19 + i], 20);
    }
    for (int i = 0; i < 16; i += 4) {
      MD5_STEP(md5H, a, b, c, d, x[(3 * i + 5) & 15], kMD5T[32 + i], 4);
      MD5_STEP(md5H, d, a, b, c, x[(3 * i + 8) & 15], kMD5T[33 + i], 11);
      MD5_STEP(md5H, c, d, a, b, x[(3 * i + 11) & 15], kMD5T[34 + i], 16);
      MD5_STEP(md5H, b, c, d, a, x[(3 * i + 14) & 15], kMD5T[35 + i], 23);
    }
    for (int i = 0; i < 16; i += 4) {
      MD5_STEP(md5I, a, b, c, d, x[(7 * i) & 15], kMD5T[48 + i], 6);
      MD5_STEP(md5I, d, a, b, c, x[(7 * i + 7) & 15], kMD5T[49 + i], 10);
      MD5_STEP(md5I, c, d, a, b, x[(7 * i + 14) & 15], kMD5T[50 + i], 15);
      MD5_STEP(md5I, b, c, d, a, x[(7 * i + 21) & 15], kMD5T[51 + i], 21);
    }
    addToState(state, a, b, c, d);
  }
}

// --------------------------------------------- buffering shared by both

typedef void (*BlockFunction)(uint32_t state[4], const uint8_t* in, size_t blocks);

const uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

template <typename Context>
void startDigest(Context* context) {
  context->count[0] = context->count[1] = 0;
  std::memcpy(context->state, kInitialState, sizeof kInitialState);
}

// Adds length bytes: completes the buffered block first, transforms whole
// blocks straight from the input, and keeps the rest.
template <typename Context>
uint32_t heldBytes(const Context* context) {
  return (context->count[0] >> 3) & 63;
}

// Counts length more bytes and tops up the block held from earlier input,
// transforming it when it fills. Answers how many bytes of in that took.
template <typename Context>
uint32_t topUpHeldBlock(Context* context, BlockFunction blocks, const uint8_t* in,
                        uint32_t length) {
  uint32_t held = heldBytes(context);
  uint32_t bitsLow = length << 3;
  context->count[0] += bitsLow;
  if (context->count[0] < bitsLow) ++context->count[1];
  context->count[1] += length >> 29;
  if (!held) return 0;
  uint32_t room = 64 - held;
  if (length < room) {
    std::memcpy(context->buffer + held, in, length);
    return length;
  }
  std::memcpy(context->buffer + held, in, room);
  blocks(context->state, context->buffer, 1);
  return room;
}

// Keeps the bytes after the last whole block for later input.
template <typename Context>
void holdTail(Context* context, const uint8_t* in, uint32_t length) {
  std::memcpy(context->buffer, in + (length & ~63u), length & 63);
}

// Adds length bytes: completes the buffered block first, transforms whole
// blocks straight from the input, and keeps the rest.
template <typename Context>
void feedDigest(Context* context, BlockFunction blocks, const uint8_t* in, uint32_t length) {
  uint32_t taken = topUpHeldBlock(context, blocks, in, length);
  in += taken;
  length -= taken;
  blocks(context->state, in, length / 64);
  holdTail(context, in, length);
}

// Pads with 0x80 and zeros to 56 modulo 64, appends the bit count (low word
// first) and writes the state words little-endian.
template <typename Context>
void finishDigest(Context* context, BlockFunction blocks, uint8_t digest[16]) {
  uint8_t bits[8];
  storeLE(bits, context->count[0]);
  storeLE(bits + 4, context->count[1]);
  static const uint8_t kPadding[64] = {0x80};
  uint32_t held = (context->count[0] >> 3) & 63;
  feedDigest(context, blocks, kPadding, held < 56 ? 56 - held : 120 - held);
  feedDigest(context, blocks, bits, 8);
  for (int i = 0; i < 4; ++i) storeLE(digest + 4 * i, context->state[i]);
}

void hexText(const uint8_t digest[16], char* text) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  text[32] = 0;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Feeds a whole stdio file to feed() in pieces; false on a read error.
template <typename Feed>
bool digestStream(const char* path, const char* mode, Feed feed) {
  if (!path) return false;
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, mode));
  if (!file) return false;
  uint8_t piece[kPiece];
  size_t got;
  while ((got = std::fread(piece, 1, sizeof piece, file.get())) > 0)
    feed(piece, static_cast<uint32_t>(got));
  return !std::ferror(file.get());
}

}  // namespace

MD4Context::MD4Context() { MD4Init(this); }

void MD4Init(MD4Context* context) { startDigest(context); }

void MD4Update(MD4Context* context, const void* input, uint32_t length) {
  feedDigest(context, md4Blocks, static_cast<const uint8_t*>(input), length);
}

void MD4UpdateBoth(MD4Context* first, MD4Context* second, const void* input, uint32_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(input);
  if (heldBytes(first) != heldBytes(second)) {
    feedDigest(first, md4Blocks, in, length);
    feedDigest(second, md4Blocks, in, length);
    return;
  }
  uint32_t taken = topUpHeldBlock(first, md4Blocks, in, length);
  topUpHeldBlock(second, md4Blocks, in, length);
  in += taken;
  length -= taken;
  md4BlocksBoth(first->state, second->state, in, length / 64);
  holdTail(first, in, length);
  holdTail(second, in, length);
}

void MD4Final(MD4Context* context, uint8_t digest[16]) {
  finishDigest(context, md4Blocks, digest);
  std::memset(static_cast<void*>(context), 0, sizeof *context);
}

void MD5Init(MD5Context* context) { startDigest(context); }

void MD5Update(MD5Context* context, const void* input, int length) {
  if (length <= 0) return;
  feedDigest(context, md5Blocks, static_cast<const uint8_t*>(input), static_cast<uint32_t>(length));
}

void MD5Final(MD5Context* context, uint8_t digest[16]) { finishDigest(context, md5Blocks, digest); }

void md4OfString(UniqueID* out, const char* text) {
  MD4Context context;
  if (text) MD4Update(&context, text, static_cast<uint32_t>(std::strlen(text)));
  MD4Final(&context, out->data);
}

bool md4OfRange(uint8_t out[16], i4_file* file, uint32_t start, uint32_t end) {
  if (!file || end < start || file->seek(start) != start) return false;
  MD4Context context;
  uint8_t piece[kRangePiece];
  for (uint32_t left = end - start; left > 0;) {
    uint32_t want = left < kRangePiece ? left : kRangePiece;
    if (file->read(piece, static_cast<int>(want)) != static_cast<int>(want)) return false;
    MD4Update(&context, piece, want);
    left -= want;
  }
  MD4Final(&context, out);
  return true;
}

bool md4OfFile(UniqueID* out, const char* path) {
  MD4Context context;
  if (!digestStream(path, "rb", [&](const uint8_t* p, uint32_t n) { MD4Update(&context, p, n); }))
    return false;
  MD4Final(&context, out->data);
  return true;
}

void md4PrintString(const char* text) {
  UniqueID digest;
  md4OfString(&digest, text);
  char hex[33];
  hexText(digest.data, hex);
  std::fputs("MD4 (\"", stdout);
  std::fputs(text ? text : "", stdout);
  std::fputs("\") = ", stdout);
  std::fputs(hex, stdout);
  std::fputs("\n", stdout);
}

void md5OfFile(const char* path, char* text) {
  MD5Context context;
  MD5Init(&context);
  auto feed = [&](const uint8_t* p, uint32_t n) { MD5Update(&context, p, static_cast<int>(n)); };
  if (!text || !digestStream(path, "r", feed)) return;
  uint8_t digest[16];
  MD5Final(&context, digest);
  hexText(digest, text);
}

void md5OfFile(i4_file* file, char* text) {
  if (!file || !text) return;
  MD5Context context;
  MD5Init(&context);
  uint8_t piece[kRangePiece];
  int got;
  while ((got = file->read(piece, int(sizeof piece))) > 0) MD5Update(&context, piece, got);
  if (got < 0) return;
  uint8_t digest[16];
  MD5Final(&context, digest);
  hexText(digest, text);
}
