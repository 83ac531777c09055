#pragma once
// Turns one hardware sequence into its program bytes: the program-data buffer, written
// record by record as the recorders produce them, then the program-information buffer
// whose spans locate the words of the finished data.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include <velmo/backend_interfaces.h>
#include <velmo/dma_header.h>
#include <velmo/hw.h>
#include <velmo/program_generated.h>
#include <velmo/program_memory.h>
#include <velmo/sequence.h>
#include <velmo/shape.h>

namespace velmo {

namespace program {
struct Record;
}

// A builder that can make room ahead: room for a whole record, made before its first
// byte is written, grows the buffer once to the size the record needs instead of by
// half its size as often as the record's vectors overflow it (each growth holds the old
// and the new buffer at once).
class ReservingBuilder : public flatbuffers::FlatBufferBuilder {
 public:
  using flatbuffers::FlatBufferBuilder::FlatBufferBuilder;
  // At least `bytes` free bytes in front of what is built.
  void reserve(size_t bytes) { buf_.ensure_space(bytes); }
  // Bytes the buffer holds, built and free.
  size_t capacity() const { return buf_.capacity(); }
};

class SequenceSerializer {
 public:
  SequenceSerializer(LayerRecorder const& layer_recorder, IoRecorder const& io_recorder);

  void serialize_version(HwVersion const& version);
  // Writes one record into the program data; adds it to no list.
  flatbuffers::Offset<fb::Record> serialize_record(program::Record const& record);

  // Each record call answers the DMA descriptors it adds to the pass under way.
  uint8_t serialize_scc_program(bool input_on_hrc, bool input_type_zero, bool hrc_only, bool output_type_zero,
                                bool output_8bit, Shape input_shape, Shape output_shape);
  std::pair<uint8_t, flatbuffers::Offset<fb::Record>> serialize_layer(
      Layer const& layer, Layer const& first_layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
      bool pass_output, std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);
  uint8_t serialize_layer_program(Layer const& layer, Layer const& first_layer, std::shared_ptr<Layer> next_pass_layer,
                                  bool pass_input, bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                  bool registers_only, bool padded_output);
  // Registers of the next pass's first layer on the NPs this pass leaves unused.
  uint8_t serialize_unused_nps_program(std::shared_ptr<Layer> next_pass_layer, std::shared_ptr<Layer> first_layer,
                                       std::vector<hw::Ident> const& used_nps);
  uint8_t serialize_learning_layer_program(Layer const& layer, bool pass_input);
  void finalize_pass();
  void serialize_epg_tracks(Layer const& first_layer, uint8_t first_col, uint8_t last_col, uint8_t count,
                            bool hrc_only, bool multi_pass, bool input_type_zero);
  void record_dummy_desc_hdr(bool multi_pass);
  // Builds both buffers and replaces *program with the information part followed by
  // the data part; answers the program's sizes, as a reader of the program finds them.
  // Leaves both builders empty.
  ProgramSizes finalize(const char* version, Shape const& input_shape, Shape const& output_shape, int8_t input_type,
                int8_t output_type, uint8_t output_bits, bool has_activation, uint32_t hrc_conv_param1,
                uint32_t hrc_conv_param0, std::vector<int32_t> const& conversion_thresholds,
                std::vector<float> const& conversion_scales, uint8_t descriptor_slots, std::vector<uint8_t>* program,
                std::vector<std::shared_ptr<Sequence::Pass>> const& passes);

  std::unique_ptr<ReservingBuilder> data_builder;
  std::unique_ptr<ReservingBuilder> info_builder;
  std::unique_ptr<flatbuffers::Offset<fb::DeviceVersion>> device_version;
  std::unique_ptr<flatbuffers::Offset<fb::LearnRecords>> learn_records;
  std::vector<flatbuffers::Offset<fb::Pass>> passes;
  std::vector<flatbuffers::Offset<fb::Record>> records;
  // The track tables of the record being serialized, kept from record to record.
  std::vector<flatbuffers::Offset<fb::Track>> record_tracks;
  std::vector<fb::RegisterValue> epg_registers;
  // Records and tracks written so far: the information part holds spans for each.
  size_t serialized_records = 0;
  size_t serialized_tracks = 0;
  std::unique_ptr<uint64_t> dummy_desc_hdr;
  LayerRecorder const& layer_recorder;
  IoRecorder const& io_recorder;
};

// The two header words of a one-block config header without XL form, word 0 in the
// low half.
uint64_t format_config_header_fb(hw::Ident const& ident, dma::Target target, uint32_t size, uint16_t offset);

// The skip-DMA stores, then the loads, of the layers in order.
std::pair<std::vector<fb::SKipDmaInfoTrack>, std::vector<fb::SKipDmaInfoTrack>> collect_skipdma_info_tracks(
    std::vector<std::shared_ptr<Layer>> const& layers);

// One PassSpans table per pass of the finished program data that program_data points
// at (its size prefix).
std::vector<flatbuffers::Offset<fb::PassSpans>> serialize_pass_spans(
    flatbuffers::FlatBufferBuilder& info_builder, uint8_t const* program_data,
    std::vector<std::shared_ptr<Sequence::Pass>> const& passes);

}  // namespace velmo
