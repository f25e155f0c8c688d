// The parser's promise, checked for any text: what it accepts is exactly the
// canonical decimal form of a value in 1..MAX_BLOCK_COUNT, and a refusal leaves
// the output alone.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/parse_block_count.h"
#include "fuzz_input.h"

namespace {
// Out of range on purpose, so that any store into the output is seen.
constexpr uint64_t UNTOUCHED = 0xA5A5A5A5A5A5A5A5;

// Digit by digit, without the C library's conversion, so that it shares no
// code with the parser it judges.
bool reference_value(const char* text, uint64_t* value) {
  if (text[0] < '1' || text[0] > '9') return false;
  uint64_t sum = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    sum = sum * 10 + static_cast<uint64_t>(*c - '0');
    if (sum > MAX_BLOCK_COUNT) return false;
  }
  *value = sum;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text ends at the first NUL, as an argument of the command line does.
  std::string text(reinterpret_cast<const char*>(data), size);
  uint64_t out = UNTOUCHED;
  int result = parse_block_count(text.c_str(), &out);
  uint64_t expected = 0;
  bool valid = reference_value(text.c_str(), &expected);
  if (result == 0) {
    char canonical[32];
    std::snprintf(canonical, sizeof canonical, "%llu", static_cast<unsigned long long>(out));
    require(valid, "accepted a text that is not a decimal in range");
    require(out == expected, "stored a value other than the text's");
    require(std::strcmp(canonical, text.c_str()) == 0, "accepted a non-canonical form");
  } else {
    require(result == -1, "returned neither 0 nor -1");
    require(!valid, "refused a canonical decimal in range");
    require(out == UNTOUCHED, "wrote the output on a refusal");
  }
  return 0;
}
