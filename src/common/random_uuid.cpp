#include "common/random_uuid.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "common/hex_text.hpp"

namespace tarnel {

namespace {

// Random bytes drawn from the generator a few hundred at a time: each draw
// costs about as much as a small request's other work.
class RandomBytes {
 public:
  void take(unsigned char* out, std::size_t count) {
    if (used_ + count > sizeof pool_) {
      if (RAND_bytes(pool_, sizeof pool_) != 1) throw std::runtime_error("Cannot draw random bytes for a UUID");
      used_ = 0;
    }
    std::memcpy(out, pool_ + used_, count);
    std::memset(pool_ + used_, 0, count);  // handed out once
    used_ += count;
  }

 private:
  unsigned char pool_[512];
  std::size_t used_ = sizeof pool_;
};

}  // namespace

std::string random_uuid4() {
  thread_local RandomBytes random;
  unsigned char bytes[16];
  random.take(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text = hex::lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) text.insert(dash, 1, '-');
  return text;
}

}  // namespace tarnel
