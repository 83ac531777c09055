#include <velmo/program_info.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <flatbuffers/flatbuffers.h>
#include <velmo/program_generated.h>
#include <velmo/program_memory.h>
#include <velmo/sim/program_reader.h>

namespace velmo {

namespace {

[[noreturn]] void invalid() { throw std::runtime_error("Invalid program"); }

void check(bool ok) {
  if (!ok) invalid();
}

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return flatbuffers::EndianScalar(v);
}

// Verifies one size-prefixed part held in an aligned copy: the verifier checks
// alignment relative to the buffer start only, and the generated accessors read
// words in place.
template <typename Root>
Root const* verified_root(std::vector<uint8_t> const& part) {
  flatbuffers::Verifier verifier(part.data(), part.size());
  check(verifier.VerifySizePrefixedBuffer<Root>(nullptr));
  return flatbuffers::GetSizePrefixedRoot<Root>(part.data());
}

ProgramInfo::NpIdent np_ident(fb::NpIdent const& id) { return {id.col(), id.row(), id.id()}; }

ProgramInfo::Span span(fb::TrackSpan const& s) { return {s.offset(), s.size()}; }

ProgramInfo::RecordSpans record_spans(fb::RecordSpans const& r) {
  ProgramInfo::RecordSpans out;
  if (auto spans = r.track_spans()) {
    for (auto s : *spans) out.track_spans.push_back(span(*s));
  }
  if (auto f = r.fnp2_filters_span()) {
    out.fnp2_filters_span = ProgramInfo::FiltersSpan{{f->offset(), f->size()}, np_ident(f->ident())};
  }
  return out;
}

std::vector<ProgramInfo::SkipDmaInfo> skipdma(flatbuffers::Vector<fb::SKipDmaInfoTrack const*> const* list) {
  std::vector<ProgramInfo::SkipDmaInfo> out;
  if (!list) return out;
  for (auto t : *list) out.push_back({t->ident(), t->tnp_b(), t->fifo_depth(), t->channel(), t->size()});
  return out;
}

template <typename T>
std::vector<T> copy_vector(flatbuffers::Vector<T> const* v) {
  return std::vector<T>(v->begin(), v->end());
}

}  // namespace

ProgramInfo::ProgramInfo(const uint8_t* program, size_t size) {
  check(program != nullptr && size >= 4);
  const uint64_t info_len = 4 + uint64_t(read_u32(program));
  check(info_len <= size);
  read_info(program, static_cast<size_t>(info_len));
  read_data(program + info_len, size - static_cast<size_t>(info_len));
  check_limits();
}

ProgramInfo ProgramInfo::from_info_part(const uint8_t* info, size_t size) {
  check(info != nullptr && size >= 4);
  const uint64_t info_len = 4 + uint64_t(read_u32(info));
  check(info_len <= size);
  ProgramInfo result;
  result.read_info(info, static_cast<size_t>(info_len));
  result.check_limits();
  return result;
}

void ProgramInfo::read_info(const uint8_t* bytes, size_t size) {
  // Each part is copied only once its size prefix has matched the bytes given, and
  // only when flatbuffers can hold it.
  check(size < FLATBUFFERS_MAX_BUFFER_SIZE);
  const std::vector<uint8_t> part(bytes, bytes + size);
  auto info = verified_root<fb::ProgramInfo>(part);

  // Fields the writer always stores.
  check(info->version() && info->device_version() && info->input_dims() && info->output_dims() &&
        info->conversion_thresholds() && info->conversion_scales() && info->pass_spans() &&
        info->dummy_desc_hdr_span());
  check(info->conversion_thresholds()->size() == info->conversion_scales()->size());

  info_size_ = static_cast<uint32_t>(size - 4);
  version_ = info->version()->str();
  auto dv = info->device_version();
  device_version_ = {dv->vendor_id(), dv->product_id(), dv->major_rev(), dv->minor_rev()};
  input_dims_ = copy_vector(info->input_dims());
  output_dims_ = copy_vector(info->output_dims());
  input_type_ = static_cast<int8_t>(info->input_type());
  output_type_ = static_cast<int8_t>(info->output_type());
  output_bits_ = info->output_bits();
  has_activation_ = info->has_activation();
  hrc_conv_param1_ = info->hrc_conv_param1();
  hrc_conv_param0_ = info->hrc_conv_param0();
  conversion_thresholds_ = copy_vector(info->conversion_thresholds());
  conversion_scales_ = copy_vector(info->conversion_scales());
  descriptor_slots_ = info->descriptor_slots();
  if (auto regs = info->epg_registers()) {
    for (auto r : *regs) epg_registers_.push_back({r->offset(), r->value()});
  }
  for (auto p : *info->pass_spans()) {
    PassSpans pass;
    if (auto records = p->record_spans()) {
      for (auto r : *records) pass.record_spans.push_back(record_spans(*r));
    }
    pass.skipdma_stores = skipdma(p->skipdma_stores());
    pass.skipdma_loads = skipdma(p->skipdma_loads());
    pass_spans_.push_back(std::move(pass));
  }
  if (auto l = info->learning_layer_info()) {
    check(l->learn_registers() && l->infer_registers() && l->memory() && l->ident());
    learning_layer_info_ =
        LearningLayerInfo{span(*l->learn_registers()), span(*l->infer_registers()), record_spans(*l->memory()),
                          np_ident(*l->ident())};
  }
  dummy_desc_hdr_span_ = span(*info->dummy_desc_hdr_span());
}

void ProgramInfo::read_data(const uint8_t* bytes, size_t size) {
  check(size >= 4 && 4 + uint64_t(read_u32(bytes)) == size && size < FLATBUFFERS_MAX_BUFFER_SIZE);
  data_.assign(bytes, bytes + size);
  auto program = verified_root<fb::Program>(data_);
  check(program->passes() && program->dummy_desc_hdr());
  data_size_ = static_cast<uint32_t>(size - 4);

  // The information part must describe this data part: one entry per pass and per
  // record, and every span inside it, so readers can resolve spans without checks.
  auto passes = program->passes();
  check(passes->size() == pass_spans_.size());
  for (flatbuffers::uoffset_t i = 0; i < passes->size(); ++i) {
    auto records = passes->Get(i)->records();
    check(records && records->size() == pass_spans_[i].record_spans.size());
  }
  check(bool(program->learn_records()) == learning_layer_info_.has_value());

  auto inside = [size](Span const& s) {
    check(s.offset % 4 == 0 && uint64_t(s.offset) + 4 * uint64_t(s.size) <= size);
  };
  auto record_inside = [&](RecordSpans const& r) {
    for (auto const& s : r.track_spans) inside(s);
    if (r.fnp2_filters_span) inside(r.fnp2_filters_span->span);
  };
  for (auto const& pass : pass_spans_) {
    for (auto const& r : pass.record_spans) record_inside(r);
  }
  if (learning_layer_info_) {
    inside(learning_layer_info_->learn_registers);
    inside(learning_layer_info_->infer_registers);
    record_inside(learning_layer_info_->memory);
  }
  inside(dummy_desc_hdr_span_);
}

// Whatever is accepted here can be held by the device and by the buffers a run sizes
// from the program: a bit flipped in an extent cannot turn a small output into gigabytes.
// A program that is sound but too large for the device says how much it needs, as the
// map says it of the programs it writes.
void ProgramInfo::check_limits() const {
  for (auto const* dims : {&input_dims_, &output_dims_}) {
    check(!dims->empty() && dims->size() <= kMaxDims);
    for (uint32_t extent : *dims) check(extent >= 1);
  }
  if (auto refusal = device_memory_refusal(program_sizes(*this))) throw std::runtime_error(*refusal);
}

std::vector<uint32_t> ProgramInfo::words(Span const& s) const {
  if (data_.empty()) throw std::runtime_error("Program data is not available");
  if (s.offset % 4 != 0 || uint64_t(s.offset) + 4 * uint64_t(s.size) > data_.size()) invalid();
  std::vector<uint32_t> out(s.size);
  if (s.size) std::memcpy(out.data(), data_.data() + s.offset, 4 * size_t(s.size));
  return out;
}

// Simulated chips read programs through this reader. The learning memory is the
// image the learning information locates: the FNP2 filters, or the first track of the
// memory record with the two header words in front of an FNP3 image.
namespace {

sim::LoadedProgram load_for_sim(const uint8_t* bytes, size_t size, sim::ProgramPart part) {
  const ProgramInfo info =
      part == sim::ProgramPart::Whole ? ProgramInfo(bytes, size) : ProgramInfo::from_info_part(bytes, size);
  sim::LoadedProgram loaded;
  loaded.output_dims = info.output_dims();
  loaded.output_bits = info.output_bits();
  loaded.has_activation = info.has_activation();
  loaded.conversion_thresholds = info.conversion_thresholds();
  loaded.conversion_scales = info.conversion_scales();
  if (info.has_data() && info.learning_layer_info()) {
    auto const& memory = info.learning_layer_info()->memory;
    if (memory.fnp2_filters_span) {
      loaded.learn_mem = info.words(memory.fnp2_filters_span->span);
    } else if (!memory.track_spans.empty()) {
      loaded.learn_mem = info.words(memory.track_spans.front());
    }
  }
  return loaded;
}

const bool installed = (install_sim_program_reader(), true);

}  // namespace

void install_sim_program_reader() { sim::set_program_reader(load_for_sim); }

}  // namespace velmo
