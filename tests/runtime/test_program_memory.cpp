#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <velmo/program_memory.h>

namespace {

using velmo::ProgramSizes;

// A program of one input value, one one-byte output value and an empty data part needs
// 4 (the input, rounded up) + 16 (its descriptor) + 4 (the output) + 4 (the data part's
// size prefix) = 28 bytes; each row adds to one size. The device has 64 MiB = 67,108,864
// bytes: a program needing exactly that is accepted, one byte (or word) more refused,
// naming what it needs.
TEST(ProgramMemory, TheLargerOfTheBytesAndTheNeedsIsBoundedByTheDevice) {
  constexpr uint64_t limit = uint64_t(64) << 20;
  struct Case {
    std::string what;
    uint64_t program_bytes, data_size, fnp2_filters_words;
    uint8_t slots;
    uint64_t passes;
    uint64_t needed;
  };
  const uint64_t saturated = ~uint64_t(0);
  const Case cases[] = {
      {"nothing but the fixed needs", 0, 0, 0, 0, 0, 28},
      {"program bytes larger than its needs", 1000, 0, 0, 0, 0, 1000},
      {"program bytes filling the device", limit, 0, 0, 0, 0, limit},
      {"one program byte more", limit + 1, 0, 0, 0, 0, limit + 1},
      {"a data part filling the device", 100, limit - 28, 0, 0, 0, limit},
      {"one data byte more", 100, limit - 27, 0, 0, 0, limit + 1},
      // (limit - 28) / 4 = 16,777,209 words of 4 bytes.
      {"FNP2 filters filling the device", 0, 0, 16777209, 0, 0, limit},
      {"one filter word more", 0, 0, 16777210, 0, 0, limit + 4},
      // 16 x 255 slots x 2^60 passes does not fit 64 bits: it stays the largest count.
      {"a descriptor count past 2^64", 0, 0, 0, 255, uint64_t(1) << 60, saturated},
  };
  for (auto const& c : cases) {
    ProgramSizes sizes;
    sizes.program_bytes = c.program_bytes;
    sizes.input_dims = {1};
    sizes.output_dims = {1};
    sizes.has_activation = true;
    sizes.output_bits = 8;
    sizes.data_size = c.data_size;
    sizes.fnp2_filters_words = c.fnp2_filters_words;
    sizes.descriptor_slots = c.slots;
    sizes.passes = c.passes;
    EXPECT_EQ(velmo::device_memory_needed(sizes), c.needed) << c.what;
    const std::optional<std::string> refusal =
        c.needed > limit ? std::optional<std::string>("Invalid program: it needs " + std::to_string(c.needed) +
                                                      " bytes of device memory, the device has 67108864")
                         : std::nullopt;
    EXPECT_EQ(velmo::device_memory_refusal(sizes), refusal) << c.what;
  }
}

}  // namespace
