#pragma once
// Reader of a hardware program: the information part (root fb::ProgramInfo) and the
// data part (root fb::Program), each a size-prefixed flatbuffer. Everything the
// information part holds is copied out into plain values, so callers need neither
// flatbuffers nor the generated schema code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

class ProgramInfo {
 public:
  struct NpIdent {
    uint8_t col = 0;
    uint8_t row = 0;
    uint8_t id = 0;
    bool operator==(NpIdent const& o) const { return col == o.col && row == o.row && id == o.id; }
    bool operator!=(NpIdent const& o) const { return !(*this == o); }
  };
  // A run of 32-bit words in the data part: byte offset from the first byte of the
  // data part (its size prefix) and word count.
  struct Span {
    uint32_t offset = 0;
    uint32_t size = 0;
    bool operator==(Span const& o) const { return offset == o.offset && size == o.size; }
    bool operator!=(Span const& o) const { return !(*this == o); }
  };
  struct FiltersSpan {
    Span span;
    NpIdent ident;
  };
  struct RecordSpans {
    std::vector<Span> track_spans;
    std::optional<FiltersSpan> fnp2_filters_span;
  };
  struct SkipDmaInfo {
    uint32_t ident = 0;  // col | row << 8 | id << 16 | channel << 24
    uint8_t tnp_b = 0;
    uint8_t fifo_depth = 0;
    uint8_t channel = 0;
    uint32_t size = 0;  // 32-bit words
  };
  struct PassSpans {
    std::vector<RecordSpans> record_spans;
    std::vector<SkipDmaInfo> skipdma_stores;
    std::vector<SkipDmaInfo> skipdma_loads;
  };
  struct RegisterValue {
    uint32_t offset = 0;
    uint32_t value = 0;
  };
  struct DeviceVersion {
    uint8_t vendor_id = 0;
    uint8_t product_id = 0;
    uint8_t major_rev = 0;
    uint8_t minor_rev = 0;
  };
  struct LearningLayerInfo {
    Span learn_registers;
    Span infer_registers;
    RecordSpans memory;
    NpIdent ident;
  };

  // The devices count memory in 32 bits; the simulated chips hold 64 MiB. A program
  // whose bytes, or whose memory requirements (program_memory.h) added up, are more
  // is refused.
  static constexpr uint64_t kDeviceMemoryBytes = uint64_t(64) << 20;
  // Input and output dimensions: 1 to 4, each extent at least 1.
  static constexpr size_t kMaxDims = 4;

  // The whole program bytes, information part first. Both parts are verified, every
  // span must lie inside the data part, and the input and output dimensions and the
  // memory the program needs must be within the limits above; anything else throws
  // std::runtime_error "Invalid program". A program that passes every other check but
  // needs more memory than the device has (the larger of its size and its memory
  // requirements) throws device_memory_refusal's text (program_memory.h): "Invalid
  // program: it needs N bytes of device memory, the device has 67108864". The bytes are copied: the caller's buffer may go away afterwards and
  // need not be aligned.
  ProgramInfo(const uint8_t* program, size_t size);

  // Only the information part (what a device whose program data lives in host-laid-out
  // memory receives); bytes after the part are ignored. The data part is then
  // unknown: data_size() is 0 and words() throws. The same limits apply, with the data
  // part counted as empty and the information part's size as the program's.
  static ProgramInfo from_info_part(const uint8_t* info, size_t size);

  std::string const& version() const { return version_; }
  DeviceVersion const& device_version() const { return device_version_; }
  std::vector<uint32_t> const& input_dims() const { return input_dims_; }
  std::vector<uint32_t> const& output_dims() const { return output_dims_; }
  int8_t input_type() const { return input_type_; }
  int8_t output_type() const { return output_type_; }
  uint8_t output_bits() const { return output_bits_; }
  bool has_activation() const { return has_activation_; }
  uint32_t hrc_conv_param1() const { return hrc_conv_param1_; }
  uint32_t hrc_conv_param0() const { return hrc_conv_param0_; }
  std::vector<int32_t> const& conversion_thresholds() const { return conversion_thresholds_; }
  std::vector<float> const& conversion_scales() const { return conversion_scales_; }
  uint8_t descriptor_slots() const { return descriptor_slots_; }
  // Empty when the program has no event-generator writes.
  std::vector<RegisterValue> const& epg_registers() const { return epg_registers_; }
  std::vector<PassSpans> const& pass_spans() const { return pass_spans_; }
  std::optional<LearningLayerInfo> const& learning_layer_info() const { return learning_layer_info_; }
  Span dummy_desc_hdr_span() const { return dummy_desc_hdr_span_; }

  // Length of the information part without its size prefix.
  uint32_t info_size() const { return info_size_; }
  // Length of the data part without its size prefix; 0 without data part.
  uint32_t data_size() const { return data_size_; }
  bool has_data() const { return !data_.empty(); }
  // The data part, size prefix included (empty without data part).
  std::vector<uint8_t> const& data() const { return data_; }
  // The words a span locates; std::runtime_error "Program data is not available"
  // without data part.
  std::vector<uint32_t> words(Span const& span) const;

 private:
  ProgramInfo() = default;
  void read_info(const uint8_t* info, size_t size);
  void read_data(const uint8_t* data, size_t size);
  // Refuses dimensions and memory needs beyond the limits above; the program's size is
  // that of the parts read.
  void check_limits() const;

  std::string version_;
  DeviceVersion device_version_;
  std::vector<uint32_t> input_dims_;
  std::vector<uint32_t> output_dims_;
  int8_t input_type_ = 0;
  int8_t output_type_ = 0;
  uint8_t output_bits_ = 0;
  bool has_activation_ = false;
  uint32_t hrc_conv_param1_ = 0;
  uint32_t hrc_conv_param0_ = 0;
  std::vector<int32_t> conversion_thresholds_;
  std::vector<float> conversion_scales_;
  uint8_t descriptor_slots_ = 0;
  std::vector<RegisterValue> epg_registers_;
  std::vector<PassSpans> pass_spans_;
  std::optional<LearningLayerInfo> learning_layer_info_;
  Span dummy_desc_hdr_span_;

  uint32_t info_size_ = 0;
  uint32_t data_size_ = 0;
  std::vector<uint8_t> data_;
};

// Makes simulated chips read programs through ProgramInfo. Done once when the library
// loads; a test that installed a scripted reader calls it to put this one back.
void install_sim_program_reader();

}  // namespace velmo
