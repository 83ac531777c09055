/*
 * Packs a sequence's recorded programs into one byte image made of two size-prefixed FlatBuffers.
 * The data buffer holds passes of records of register tracks, an optional learning block and a
 * descriptor header. The information buffer holds the version, shapes, conversion lists, EPG
 * registers and the spans that locate every track inside the data. The serialize_* methods record
 * layers or input/output blocks through the recorders and append each record to the current pass,
 * and finalize_pass closes that pass. finalize finishes the data first, so that its offsets are
 * fixed, then builds the information from them and writes information followed by data.
 */
#include <velmo/sequence_serializer.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/program_record.h>

namespace velmo {

namespace {

// The format counts a record's descriptors in 8 bits; a count that does not fit is
// refused rather than wrapped, which would report a program the device cannot hold as
// built.
uint8_t descriptor_count(size_t tracks) {
  // Example: 255 tracks give a count of 255, and 256 throw; inside serialize_layer the message
  // then gets the layer's name in front.
  if (tracks > 255) {
    throw std::runtime_error("Too many DMA descriptors: " + std::to_string(tracks) + " (at most 255)");
  }
  return static_cast<uint8_t>(tracks);
}

// Any error raised while programming a layer is wrapped so that its message starts with the
// layer's name. Being noreturn lets a caller's catch block end without a return value.
[[noreturn]] void rethrow_for_layer(Layer const& layer, std::exception const& e) {
  throw std::runtime_error("Error when programming layer '" + layer.get_name() + "': " + e.what());
}

// Throws when the layer has no mapping or its mapping is not a LayerMapping, so callers can use
// the reference without checking.
LayerMapping const& mapping_of(Layer const& layer) {
  // The layer holds its mapping (shared) for as long as the caller holds the layer.
  auto const* mapping = dynamic_cast<LayerMapping const*>(layer.mapping().get());
  if (!mapping) throw std::runtime_error("Layer '" + layer.get_name() + "' has no hardware mapping");
  return *mapping;
}

// The identity written to the data keeps column, row and id; the channel field is dropped.
fb::NpIdent np_ident(hw::Ident const& id) { return fb::NpIdent(id.col, id.row, id.id); }

// One byte per field, column lowest: column 1, row 2, id 3 and channel 0 give 0x00030201.
uint32_t packed_ident(hw::Ident const& id) {
  return uint32_t(id.col) | uint32_t(id.row) << 8 | uint32_t(id.id) << 16 | uint32_t(id.channel) << 24;
}

// Words of a skip-DMA buffer, all products in 32-bit unsigned arithmetic. On a TNP-B
// each pixel's channels are packed; elsewhere each row of one channel is.
uint32_t skipdma_size(Shape const& shape, uint8_t bits, bool tnp_b) {
  const uint32_t w = shape[0], h = shape[1], c = shape[2];
  // Bits are rounded up to whole 32-bit words in 64 bits. Example: width 10, height 4 and 3
  // channels of 4 bits give 10*4*1 = 40 words when packed per pixel on a TNP-B, and 2*4*3 = 24
  // words when packed per row otherwise.
  auto words_of = [bits](uint32_t n) { return static_cast<uint32_t>((uint64_t(bits) * n + 31) / 32); };
  return tnp_b ? w * h * words_of(c) : words_of(w) * h * c;
}

// An absent identity is written as a default-constructed one rather than failing.
fb::NpIdent ident_or_zero(fb::NpIdent const* id) { return id ? *id : fb::NpIdent(); }

// The offset is counted in bytes from the start of the finished data buffer and the size in 32-bit
// words; an absent vector gives the empty span (0, 0).
fb::TrackSpan span_of(flatbuffers::Vector<uint32_t> const* words, uint8_t const* base) {
  if (!words) return fb::TrackSpan(0, 0);
  return fb::TrackSpan(static_cast<uint32_t>(words->Data() - base), words->size());
}

// Only the first track is located. A missing record, a missing track list or an empty one throws
// rather than yield a span that points nowhere.
fb::TrackSpan first_track_span(fb::Record const* record, uint8_t const* base) {
  if (!record || !record->tracks() || record->tracks()->size() == 0) {
    throw std::runtime_error("Learning record without a track");
  }
  return span_of(record->tracks()->Get(0)->words(), base);
}

// The words of every FNP2 filters track of the finished program data: the passes'
// records' and the learning memory's.
uint64_t fnp2_filters_words(fb::Program const& program) {
  uint64_t words = 0;
  auto add = [&words](fb::Record const* record) {
    if (!record) return;
    if (auto const* filters = record->fnp2_filters_track(); filters && filters->filters()) {
      words += filters->filters()->size();
    }
  };
  if (auto const* passes = program.passes()) {
    for (auto const* pass : *passes) {
      if (auto const* records = pass->records()) {
        for (auto const* record : *records) add(record);
      }
    }
  }
  // Of the learning block only the memory record is counted; the learn and infer register records
  // are left out.
  if (auto const* learned = program.learn_records()) add(learned->memory());
  return words;
}

// A memory record counts as an image when it has an FNP2 filters track or at least one ordinary
// track; finalize locates it by whichever is present, filters first.
bool has_memory_image(program::Record const& memory) {
  return memory.fnp2_filters_track || !memory.tracks.empty();
}

// Both buffers start small and are grown ahead to what the records written into them
// need (see ReservingBuilder): a fixed start sized for a large sequence would be most of
// a small sequence's memory.
constexpr size_t kFirstBufferSize = 1024;

// Bytes a table of a few fields, its vtable and their alignment take at most; and a
// vector's length word and alignment.
constexpr size_t kTableBytes = 48;
constexpr size_t kVectorBytes = 8;

// What serialize_record writes for a record, rounded up.
size_t serialized_record_bytes(program::Record const& record) {
  // Example: a record of two tracks of 10 words and no filters track gives 48 + 8 + 8 = 64 for the
  // record and its offset vector, plus 2 * (48 + 8 + 40) = 192, so 256 bytes.
  size_t bytes = kTableBytes + kVectorBytes + 4 * record.tracks.size();
  for (auto const& track : record.tracks) bytes += kTableBytes + kVectorBytes + 4 * track.words.size();
  if (auto const& filters = record.fnp2_filters_track) bytes += kTableBytes + kVectorBytes + 4 * filters->filters.size();
  return bytes;
}

// The information part of a program of `records` records of `tracks` tracks in
// `passes` passes (the spans, one table per record and per pass) and its fixed tables,
// rounded up. The lists given at the end (shapes, conversion, registers) are added by
// the caller.
size_t info_bytes_for(size_t passes, size_t records, size_t tracks) {
  // Each pass takes two tables and three vectors, each record a table, a vector and a 4-byte
  // offset, and each track an 8-byte span. Example: 2 passes, 5 records and 20 tracks give 512 +
  // 240 + 300 + 160 = 1212 bytes.
  return 512 + passes * (2 * kTableBytes + 3 * kVectorBytes) + records * (kTableBytes + kVectorBytes + 4) +
         tracks * 8;
}

}  // namespace

// learn_records starts as the null offset, so a program without a learning layer has no learning
// block. dummy_desc_hdr starts at zero, which finalize writes when record_dummy_desc_hdr never
// sets a header.
SequenceSerializer::SequenceSerializer(LayerRecorder const& layer_recorder, IoRecorder const& io_recorder)
    : data_builder(std::make_unique<ReservingBuilder>(kFirstBufferSize)),
      info_builder(std::make_unique<ReservingBuilder>(kFirstBufferSize)),
      learn_records(std::make_unique<flatbuffers::Offset<fb::LearnRecords>>(0)),
      dummy_desc_hdr(std::make_unique<uint64_t>(0)),
      layer_recorder(layer_recorder),
      io_recorder(io_recorder) {}

// The version is built in the information builder, and finalize refuses to build a program until
// this has been called.
void SequenceSerializer::serialize_version(HwVersion const& version) {
  device_version = std::make_unique<flatbuffers::Offset<fb::DeviceVersion>>(fb::CreateDeviceVersion(
      *info_builder, version.vendor_id, version.product_id, version.major_rev, version.minor_rev));
}

// Reserving the whole estimate first grows the buffer ahead of the writes. FlatBuffers needs every
// child built before its parent, so the word vectors and track tables come first, then the list of
// track tables, then the record. The counters feed finalize's size estimate for the information
// part, and record_tracks is a member vector reused from call to call.
flatbuffers::Offset<fb::Record> SequenceSerializer::serialize_record(program::Record const& record) {
  auto& b = *data_builder;
  b.reserve(serialized_record_bytes(record));
  serialized_records += 1;
  serialized_tracks += record.tracks.size();
  std::vector<flatbuffers::Offset<fb::Track>>& tracks = record_tracks;
  tracks.clear();
  for (auto const& track : record.tracks) {
    auto words = b.CreateVector(track.words);
    tracks.push_back(fb::CreateTrack(b, words));
  }
  flatbuffers::Offset<fb::Fnp2FiltersTrack> fnp2 = 0;
  if (auto const& filters = record.fnp2_filters_track) {
    auto words = b.CreateVector(filters->filters);
    const fb::NpIdent ident = np_ident(filters->ident);
    // The identity is a struct that is copied into the table, so the local may go out of scope.
    fnp2 = fb::CreateFnp2FiltersTrack(b, &ident, words);
  }
  auto track_tables = b.CreateVector(tracks);
  return fb::CreateRecord(b, track_tables, fnp2);
}

// Throws when the recorder yields nothing. Otherwise the block is appended to the current pass's
// records, so it must come before that pass's finalize_pass.
uint8_t SequenceSerializer::serialize_scc_program(bool input_on_hrc, bool input_type_zero, bool hrc_only,
                                                  bool output_type_zero, bool output_8bit, Shape input_shape,
                                                  Shape output_shape) {
  auto record = io_recorder.record_scc(input_on_hrc, input_type_zero, hrc_only, output_type_zero, output_8bit,
                                       input_shape, output_shape);
  if (!record) throw std::runtime_error("No program recorded for the sequence input and output");
  records.push_back(serialize_record(*record));
  // The input/output block is one descriptor, whatever its track count.
  return 1;
}

// Any failure, including a descriptor count above 255, is rethrown with the layer's name. The
// record table is returned without being added to a pass.
std::pair<uint8_t, flatbuffers::Offset<fb::Record>> SequenceSerializer::serialize_layer(
    Layer const& layer, Layer const& first_layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
    bool pass_output, std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output) {
  try {
    auto record = layer_recorder.record_layer(layer, first_layer, std::move(next_pass_layer), pass_input,
                                              pass_output, excluded_nps, registers_only, padded_output);
    if (!record) throw std::runtime_error("No program recorded");
    // The FNP2 filters track goes to external memory, not through a descriptor.
    const uint8_t count = descriptor_count(record->tracks.size());
    return {count, serialize_record(*record)};
  } catch (std::exception const& e) {
    rethrow_for_layer(layer, e);
  }
}

// Adds the layer's record to the current pass and returns its descriptor count.
uint8_t SequenceSerializer::serialize_layer_program(Layer const& layer, Layer const& first_layer,
                                                    std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                    bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                                    bool registers_only, bool padded_output) {
  auto [count, table] = serialize_layer(layer, first_layer, std::move(next_pass_layer), pass_input, pass_output,
                                        excluded_nps, registers_only, padded_output);
  records.push_back(table);
  return count;
}

// The used_nps list is passed as the excluded set, with registers_only set, so only the NPs of the
// next pass's layer outside that list get register records.
uint8_t SequenceSerializer::serialize_unused_nps_program(std::shared_ptr<Layer> next_pass_layer,
                                                         std::shared_ptr<Layer> first_layer,
                                                         std::vector<hw::Ident> const& used_nps) {
  if (!next_pass_layer || !first_layer) throw std::runtime_error("No layer to program the unused NPs for");
  auto mapping = std::dynamic_pointer_cast<LayerMapping>(next_pass_layer->mapping());
  if (!mapping) throw std::runtime_error("Layer '" + next_pass_layer->get_name() + "' has no hardware mapping");

  // The NPs are addressed with the number under which the previous pass's output
  // reaches the layer. The layer's own number comes back however recording ends.
  struct RestoreNpLayer {
    LayerMapping& mapping;
    uint8_t np_layer;
    // Because the guard is declared after `mapping`, it is destroyed first, on return or on an
    // exception, while the shared pointer still keeps the mapping alive.
    ~RestoreNpLayer() { mapping.np_layer = np_layer; }
  } restore{*mapping, mapping->np_layer};
  mapping->np_layer = mapping->input_np_layer;

  Layer const& layer = *next_pass_layer;
  return serialize_layer_program(layer, *first_layer, next_pass_layer, false, false, used_nps, true, false);
}

// The learn, infer and memory records go into the data as separate records, not into any pass. A
// later call replaces learn_records, so the program's root refers to the last learning layer
// serialized.
uint8_t SequenceSerializer::serialize_learning_layer_program(Layer const& layer, bool pass_input) {
  program::LearnRecordsPtr learn;
  flatbuffers::Offset<fb::Record> learn_table, infer_table, memory_table;
  uint8_t count = 0;
  try {
    learn = layer_recorder.record_learning_layer(layer, pass_input);
    // The learning information locates the first track of each register record and
    // the memory image; without them the program could not be read back.
    if (!learn.learn_registers || !learn.infer_registers || !learn.memory ||
        learn.learn_registers->tracks.empty() || learn.infer_registers->tracks.empty() ||
        !has_memory_image(*learn.memory)) {
      throw std::runtime_error("Incomplete learning records");
    }
    // Example: 3 infer tracks and 2 memory tracks give 5; the learn register tracks are not
    // counted.
    count = descriptor_count(learn.infer_registers->tracks.size() + learn.memory->tracks.size());
    learn_table = serialize_record(*learn.learn_registers);
    infer_table = serialize_record(*learn.infer_registers);
    memory_table = serialize_record(*learn.memory);
  } catch (std::exception const& e) {
    rethrow_for_layer(layer, e);
  }

  // A mapping without components, or with an empty list, makes at(0) throw std::out_of_range; this
  // happens outside the try, so that error carries no layer name.
  static const std::vector<hw::Component> no_components;
  auto const& mapping = mapping_of(layer);
  auto const& components = mapping.components ? *mapping.components : no_components;
  const fb::NpIdent ident = np_ident(components.at(0).ident);

  // Reserves room for the LearnRecords table, whose identity struct is copied inline.
  data_builder->reserve(kTableBytes);
  learn_records = std::make_unique<flatbuffers::Offset<fb::LearnRecords>>(fb::CreateLearnRecords(
      *data_builder, &ident, learn_table, infer_table, memory_table, learn.memory_size));
  return count;
}

// Closes the current pass: its records become one Pass table in the order they were serialized,
// and the list is emptied for the next pass.
void SequenceSerializer::finalize_pass() {
  data_builder->reserve(kTableBytes + kVectorBytes + 4 * records.size());
  auto list = data_builder->CreateVector(records);
  passes.push_back(fb::CreatePass(*data_builder, list));
  records.clear();
}

void SequenceSerializer::serialize_epg_tracks(Layer const& first_layer, uint8_t first_col, uint8_t last_col,
                                              uint8_t count, bool hrc_only, bool multi_pass, bool input_type_zero) {
  // Calls accumulate: each call appends its (offset, value) pairs, and a recorder that yields
  // nothing adds none.
  auto list = io_recorder.record_epg(first_layer, first_col, last_col, count, hrc_only, multi_pass, input_type_zero);
  if (!list) return;
  for (auto const& track : *list) epg_registers.emplace_back(track.offset, track.value);
}

void SequenceSerializer::record_dummy_desc_hdr(bool multi_pass) {
  // Only multi-pass sequences get a header: a config-register header of size 1 at offset 0 for the
  // all-zero identity. Otherwise the value stays as it was.
  if (multi_pass) *dummy_desc_hdr = format_config_header_fb(hw::Ident{0, 0, 0, 0}, dma::Target::ConfigRegisters, 1, 0);
}

// Must follow serialize_version. The member pass list becomes the program's passes, so records
// still waiting for a finalize_pass are not referenced. The `passes` parameter is the hardware
// pass list that supplies the skip-DMA information.
ProgramSizes SequenceSerializer::finalize(const char* version, Shape const& input_shape, Shape const& output_shape,
                                          int8_t input_type, int8_t output_type, uint8_t output_bits,
                                          bool has_activation, uint32_t hrc_conv_param1, uint32_t hrc_conv_param0,
                                          std::vector<int32_t> const& conversion_thresholds,
                                          std::vector<float> const& conversion_scales, uint8_t descriptor_slots,
                                          std::vector<uint8_t>* program,
                                          std::vector<std::shared_ptr<Sequence::Pass>> const& passes) {
  // A program the reader would refuse is not written.
  if (!device_version) throw std::runtime_error("No device version was serialized");
  if (conversion_thresholds.size() != conversion_scales.size()) {
    throw std::runtime_error("The output conversion lists differ in length");
  }

  // Program data.
  auto& data = *data_builder;
  // The pass list, the root table, the descriptor header and the size prefix.
  data.reserve(2 * kTableBytes + kVectorBytes + 4 * this->passes.size() + 16);
  auto pass_tables = data.CreateVector(this->passes);
  // The 64-bit header splits into two words, low half first, matching how format_config_header_fb
  // packed it.
  const fb::DescHeader header(static_cast<uint32_t>(*dummy_desc_hdr), static_cast<uint32_t>(*dummy_desc_hdr >> 32));
  data.FinishSizePrefixed(fb::CreateProgram(data, pass_tables, *learn_records, &header));
  // Release takes the finished bytes out of the builder, and Clear readies it for the next
  // program. data_bytes owns the buffer that root and every span point into until this method
  // returns.
  const flatbuffers::DetachedBuffer data_bytes = data.Release();
  data.Clear();
  uint8_t const* base = data_bytes.data();
  auto const* root = flatbuffers::GetSizePrefixedRoot<fb::Program>(base);

  // Program information; every span is final now that the data is.
  auto& info = *info_builder;
  // The estimate uses the hardware pass count and the record and track counters collected by
  // serialize_record, plus the variable-length lists written below.
  info.reserve(info_bytes_for(passes.size(), serialized_records, serialized_tracks) +
               (version ? std::strlen(version) : 0) + 4 * (input_shape.extents().size() + output_shape.extents().size()) +
               4 * (conversion_thresholds.size() + conversion_scales.size()) + 8 * epg_registers.size());
  // Spans are byte offsets from base, which includes the data buffer's 4-byte size prefix.
  auto spans = serialize_pass_spans(info, base, passes);

  flatbuffers::Offset<fb::LearningLayerInfo> learning = 0;
  // Learning memory is located by its filters track when it has one, else by its first ordinary
  // track. The register records are located by their first track.
  if (auto const* learned = root->learn_records()) {
    flatbuffers::Offset<fb::RecordSpans> memory;
    auto const* image = learned->memory();
    if (auto const* filters = image->fnp2_filters_track()) {
      const fb::TrackSpan s = span_of(filters->filters(), base);
      const fb::FiltersTrackSpan f(s.offset(), s.size(), ident_or_zero(filters->ident()));
      memory = fb::CreateRecordSpans(info, 0, &f);
    } else {
      const fb::TrackSpan s = first_track_span(image, base);
      memory = fb::CreateRecordSpans(info, info.CreateVectorOfStructs(&s, 1));
    }
    const fb::TrackSpan learn_span = first_track_span(learned->learn_registers(), base);
    const fb::TrackSpan infer_span = first_track_span(learned->infer_registers(), base);
    learning = fb::CreateLearningLayerInfo(info, &learn_span, &infer_span, memory, learned->ident());
  }

  // The span covers the descriptor header's two 32-bit words inside the data.
  const fb::TrackSpan dummy_span(
      static_cast<uint32_t>(reinterpret_cast<uint8_t const*>(root->dummy_desc_hdr()) - base), 2);

  auto version_string = info.CreateString(version ? version : "");
  auto input_dims = info.CreateVector(input_shape.extents());
  auto output_dims = info.CreateVector(output_shape.extents());
  auto thresholds = info.CreateVector(conversion_thresholds);
  auto scales = info.CreateVector(conversion_scales);
  // An empty EPG list leaves the field absent rather than writing an empty vector.
  flatbuffers::Offset<flatbuffers::Vector<fb::RegisterValue const*>> epg = 0;
  if (!epg_registers.empty()) epg = info.CreateVectorOfStructs(epg_registers);
  auto pass_spans = info.CreateVector(spans);
  info.FinishSizePrefixed(fb::CreateProgramInfo(
      info, version_string, *device_version, input_dims, output_dims, static_cast<fb::IoType>(input_type),
      static_cast<fb::IoType>(output_type), output_bits, has_activation, hrc_conv_param1, hrc_conv_param0, thresholds,
      scales, descriptor_slots, epg, pass_spans, learning, &dummy_span));
  const flatbuffers::DetachedBuffer info_bytes = info.Release();
  info.Clear();
  // Resetting the counters makes the next program's estimate start from zero.
  serialized_records = 0;
  serialized_tracks = 0;

  // The image is the information buffer followed directly by the data buffer, each with its size
  // prefix; the spans stay relative to the data buffer's start.
  program->clear();
  program->reserve(info_bytes.size() + data_bytes.size());
  program->assign(info_bytes.data(), info_bytes.data() + info_bytes.size());
  program->insert(program->end(), base, base + data_bytes.size());

  ProgramSizes sizes;
  sizes.program_bytes = program->size();
  sizes.input_dims = input_shape.extents();
  sizes.output_dims = output_shape.extents();
  sizes.has_activation = has_activation;
  sizes.output_bits = output_bits;
  // The data size leaves out the 4-byte size prefix.
  sizes.data_size = data_bytes.size() - 4;
  sizes.fnp2_filters_words = fnp2_filters_words(*root);
  sizes.descriptor_slots = descriptor_slots;
  // Counts the passes found in the data, which can be fewer than the hardware passes given.
  sizes.passes = spans.size();
  return sizes;
}

// Formats the header into two 32-bit words and packs them low word first, so that finalize can
// split them back.
uint64_t format_config_header_fb(hw::Ident const& ident, dma::Target target, uint32_t size, uint16_t offset) {
  uint32_t words[2] = {0, 0};
  dma::format_config_header(words, ident, target, size, offset, false);
  return uint64_t(words[0]) | uint64_t(words[1]) << 32;
}

// Returns the store tracks and the load tracks of all layers, in layer order. A layer without a
// LayerMapping, or with a skip-DMA component but no matching info record, throws.
std::pair<std::vector<fb::SKipDmaInfoTrack>, std::vector<fb::SKipDmaInfoTrack>> collect_skipdma_info_tracks(
    std::vector<std::shared_ptr<Layer>> const& layers) {
  std::vector<fb::SKipDmaInfoTrack> stores, loads;
  for (auto const& layer : layers) {
    auto const& m = mapping_of(*layer);
    const bool tnp_b = layer->is_target_component(ComponentKind::TNP_B);
    auto missing = [&](const char* what) {
      return std::runtime_error("Layer '" + layer->get_name() + "' has a skip-DMA " + what + " without its record");
    };

    if (auto const* store = m.skipdma_store()) {
      if (!m.skipdma_store_info) throw missing("store");
      // A TNP-B stores its own input for the next step; other layers their output.
      const uint32_t size = tnp_b ? skipdma_size(layer->input_dimensions().at(0), layer->input_bits(), true)
                                  : skipdma_size(layer->output_dimensions(), layer->output_bits(), false);
      stores.emplace_back(packed_ident(store->ident), tnp_b, m.skipdma_store_info->fifo_depth,
                          m.skipdma_store_info->channel, size);
    }
    // The dual-output store always sizes from the layer's input and records 0 in the TNP-B field,
    // while the packing still follows the layer's kind.
    if (auto const* store = m.skipdma_store_dual_output()) {
      if (!m.skipdma_store_dual_output_info) throw missing("dual-output store");
      const uint32_t size = skipdma_size(layer->input_dimensions().at(0), layer->input_bits(), tnp_b);
      stores.emplace_back(packed_ident(store->ident), 0, m.skipdma_store_dual_output_info->fifo_depth,
                          m.skipdma_store_dual_output_info->channel, size);
    }
    // Loads carry a size of 0.
    if (auto const* load = m.skipdma_load()) {
      if (!m.skipdma_load_info) throw missing("load");
      loads.emplace_back(packed_ident(load->ident), tnp_b, m.skipdma_load_info->fifo_depth,
                         m.skipdma_load_info->channel, 0);
    }
  }
  return {std::move(stores), std::move(loads)};
}

// For each pass in the data, builds one RecordSpans per record and the skip-DMA tracks of the
// hardware pass with the same index. Hardware passes beyond the serialized ones are ignored, and a
// null hardware pass contributes no skip-DMA tracks.
std::vector<flatbuffers::Offset<fb::PassSpans>> serialize_pass_spans(
    flatbuffers::FlatBufferBuilder& info_builder, uint8_t const* program_data,
    std::vector<std::shared_ptr<Sequence::Pass>> const& passes) {
  auto const* root = flatbuffers::GetSizePrefixedRoot<fb::Program>(program_data);
  std::vector<flatbuffers::Offset<fb::PassSpans>> result;
  auto const* data_passes = root->passes();
  if (!data_passes) return result;
  // More serialized passes than hardware passes would index past `passes`.
  if (data_passes->size() > passes.size()) throw std::runtime_error("Fewer hardware passes than serialized passes");

  // Reused from record to record and pass to pass.
  std::vector<flatbuffers::Offset<fb::RecordSpans>> record_spans;
  std::vector<fb::TrackSpan> track_spans;
  result.reserve(data_passes->size());
  for (flatbuffers::uoffset_t i = 0; i < data_passes->size(); ++i) {
    record_spans.clear();
    if (auto const* records = data_passes->Get(i)->records()) {
      for (auto const* record : *records) {
        track_spans.clear();
        if (auto const* tracks = record->tracks()) {
          for (auto const* track : *tracks) track_spans.push_back(span_of(track->words(), program_data));
        }
        // The span vector is built even when empty, before the RecordSpans table that refers to
        // it.
        auto track_vector = info_builder.CreateVectorOfStructs(track_spans);
        if (auto const* filters = record->fnp2_filters_track()) {
          const fb::TrackSpan s = span_of(filters->filters(), program_data);
          const fb::FiltersTrackSpan f(s.offset(), s.size(), ident_or_zero(filters->ident()));
          record_spans.push_back(fb::CreateRecordSpans(info_builder, track_vector, &f));
        } else {
          record_spans.push_back(fb::CreateRecordSpans(info_builder, track_vector));
        }
      }
    }

    static const std::vector<std::shared_ptr<Layer>> no_layers;
    auto const& pass = passes[i];
    auto [stores, loads] = collect_skipdma_info_tracks(pass ? pass->layers : no_layers);

    // Empty record, store or load lists leave their fields absent as null offsets.
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::RecordSpans>>> record_vector = 0;
    if (!record_spans.empty()) record_vector = info_builder.CreateVector(record_spans);
    flatbuffers::Offset<flatbuffers::Vector<fb::SKipDmaInfoTrack const*>> store_vector = 0, load_vector = 0;
    if (!stores.empty()) store_vector = info_builder.CreateVectorOfStructs(stores);
    if (!loads.empty()) load_vector = info_builder.CreateVectorOfStructs(loads);
    result.push_back(fb::CreatePassSpans(info_builder, record_vector, store_vector, load_vector));
  }
  return result;
}

}  // namespace velmo
