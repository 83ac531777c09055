/*
 * Simulates a device on top of a SimDriver without running any network. HardwareDevice::create
 * builds a SimDevice only when the driver is a SimDriver. Programming parses the bytes through
 * read_program and keeps the resulting LoadedProgram, and forward derives each output from the sum
 * of the sample's bytes. prepare_run, forward, predict and fit all need a loaded program and throw
 * without one; predict and fit both start with forward.
 */
#include <velmo/sim/sim_device.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <velmo/host_hooks.h>
#include <velmo/power_meter.h>
#include <velmo/tensor.h>

namespace velmo {

std::shared_ptr<HardwareDevice> HardwareDevice::create(HardwareDriver* driver) {
  auto* sim_driver = dynamic_cast<sim::SimDriver*>(driver);
  if (sim_driver == nullptr) throw std::runtime_error("sim: no simulated chip behind this driver");
  return std::make_shared<sim::SimDevice>(*sim_driver);
}

}  // namespace velmo

namespace velmo::sim {

namespace {

// The output is input_sum plus the flat index, kept to the low bits: a sum of 300, index 2 and 4
// bits give 302 & 15 = 14. A bit count of 0, or of 32 and above, keeps the low 32 bits.
uint32_t output_value(uint64_t input_sum, size_t flat_index, uint32_t bits) {
  const uint64_t value = input_sum + flat_index;
  if (bits == 0 || bits >= 32) return uint32_t(value);
  return uint32_t(value & ((uint64_t(1) << bits) - 1));
}

std::shared_ptr<Dense> run_sample(LoadedProgram const& program, std::shared_ptr<const Tensor> const& sample) {
  auto dense = Tensor::ensure_dense(sample);
  if (!dense) throw std::invalid_argument("sim: null input sample");
  uint64_t sum = 0;
  const uint8_t* bytes = dense->buffer().data();
  for (size_t i = 0; i < dense->size_bytes(); ++i) sum += bytes[i];

  // As in output_memory_required, an activation of at most 8 bits yields uint8 outputs, and
  // anything else yields int32.
  const bool narrow = program.has_activation && program.output_bits <= 8;
  std::shared_ptr<Dense> out =
      Dense::create(narrow ? TensorType::uint8 : TensorType::int32, Shape(program.output_dims));
  if (narrow) {
    uint8_t* values = out->data<uint8_t>();
    for (size_t i = 0; i < out->size(); ++i) values[i] = uint8_t(output_value(sum, i, program.output_bits));
  } else {
    int32_t* values = out->data<int32_t>();
    for (size_t i = 0; i < out->size(); ++i) values[i] = int32_t(output_value(sum, i, program.output_bits));
  }
  return out;
}

}  // namespace

SimDevice::SimDevice(SimDriver& driver) : driver_(driver) {
  // The creation is counted before fail_create can throw, so failed creations also show in the
  // counts.
  ++driver_.counts().create;
  if (!driver_.config().fail_create.empty()) throw std::runtime_error(driver_.config().fail_create);
  uint32_t word = 0;
  // The version comes from the word the driver returns at its register base address.
  driver_.read(driver_.reg_base_address(), &word, 4);
  version_ = HwVersion::unpack(word);
  clock_counter_ = driver_.config().clock_counter_start;
  ordinal_ = driver_.take_device_ordinal();
}

void SimDevice::read_np_registers(uint32_t* dst, hw::Ident const& ident, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) dst[i] = driver_.read_np_word(ident, i);
}

void SimDevice::clear_program() {
  program_ = nullptr;
  program_size_ = 0;
  loaded_.reset();
  learn_mem_.clear();
  learn_enabled_ = false;
}

bool SimDevice::program(const uint8_t* program, size_t size) {
  ++driver_.counts().program;
  // Clearing first means a program that read_program rejects leaves the device unprogrammed,
  // rather than still holding the previous program.
  clear_program();
  LoadedProgram loaded = read_program(program, size, ProgramPart::Whole);
  // Only the pointer is kept, not a copy of the bytes.
  program_ = program;
  program_size_ = size;
  learn_mem_ = loaded.learn_mem;
  loaded_ = std::move(loaded);
  program_clock_count_ = uint32_t(size / 4);
  memory_ = uint32_t(size);
  // top_memory_ keeps the largest program size seen, and it survives unprogramming.
  top_memory_ = std::max(top_memory_, memory_);
  return true;
}

void SimDevice::program_external(const uint8_t* info, size_t size, uint32_t address) {
  ++driver_.counts().program_external;
  clear_program();
  loaded_ = read_program(info, size, ProgramPart::InfoOnly);
  // With no learning memory, get_learn_mem and set_learn_mem copy nothing.
  loaded_->learn_mem.clear();
  program_ = info;
  program_size_ = size;
  program_clock_count_ = uint32_t(size / 4);
  memory_ = uint32_t(size);
  top_memory_ = std::max(top_memory_, memory_);
}

void SimDevice::unprogram() {
  ++driver_.counts().unprogram;
  clear_program();
}

void SimDevice::require_program() const {
  if (!loaded_) throw std::runtime_error("sim: device not programmed");
}

void SimDevice::prepare_run(size_t samples, bool learn) {
  ++driver_.counts().prepare_run;
  require_program();
}

void SimDevice::log_power_events() {
  if (!driver_.measuring_power()) return;
  PowerMeter* meter = PowerMeter::get();
  for (uint32_t i = 0; i < 3; ++i) {
    // Each timestamp is at least one past the previous one, so the three events stay strictly
    // increasing even when time_ms does not advance.
    const long ts = std::max(time_ms(), last_power_ts_ + 1);
    last_power_ts_ = ts;
    meter->log_event({ts, 800000u + 10000u * i, 120u + 5u * i});
  }
}

std::vector<std::shared_ptr<Dense>> SimDevice::forward(std::vector<std::shared_ptr<const Tensor>> const& samples) {
  require_program();
  // Devices whose ordinal is below hrc_probe_failures fail every forward, and with it every
  // predict and fit.
  if (ordinal_ < driver_.config().hrc_probe_failures) throw std::runtime_error("sim: HRC time-out");
  std::vector<std::shared_ptr<Dense>> outputs;
  outputs.reserve(samples.size());
  for (auto const& sample : samples) outputs.push_back(run_sample(*loaded_, sample));
  // The clock counter advances 1000 ticks per sample, and only while it is enabled.
  if (clock_counter_enabled_) clock_counter_ += uint32_t(1000u * samples.size());
  log_power_events();
  return outputs;
}

std::vector<std::shared_ptr<Dense>> SimDevice::predict(std::vector<std::shared_ptr<const Tensor>> const& samples) {
  auto raw = forward(samples);
  LoadedProgram const& program = *loaded_;
  std::vector<std::shared_ptr<Dense>> outputs;
  outputs.reserve(raw.size());
  for (auto const& tensor : raw) {
    const Shape shape = tensor->dimensions();
    // The channel count is the last extent, and the flat index modulo that count selects the
    // channel's threshold and scale. A missing threshold counts as 0 and a missing scale as 1, so
    // x = 14 with threshold 4 and scale 0.5 gives 5.
    const uint32_t channels = shape[shape.ndims() - 1];
    std::shared_ptr<Dense> out = Dense::create(TensorType::float32, shape);
    float* values = out->data<float>();
    for (size_t i = 0; i < out->size(); ++i) {
      const float x = tensor->type() == TensorType::uint8 ? float(tensor->data<uint8_t>()[i])
                                                           : float(tensor->data<int32_t>()[i]);
      const size_t c = i % channels;
      const float threshold = c < program.conversion_thresholds.size() ? float(program.conversion_thresholds[c]) : 0.f;
      const float scale = c < program.conversion_scales.size() ? program.conversion_scales[c] : 1.f;
      values[i] = (x - threshold) * scale;
    }
    outputs.push_back(std::move(out));
  }
  return outputs;
}

std::vector<std::shared_ptr<Dense>> SimDevice::fit(std::vector<std::shared_ptr<const Tensor>> const& samples,
                                                   std::vector<int32_t> const& labels) {
  auto outputs = forward(samples);
  // The learning rule is not simulated: the learning memory stays as it is unless the
  // driver's hook changes it.
  driver_.record_labels(labels);
  if (driver_.on_fit) {
    std::vector<uint32_t> memory = learn_mem_;
    driver_.on_fit(&memory, labels);
    // The hook works on a copy; if it changes the size, this throws and the learning memory stays
    // as it was.
    if (memory.size() != learn_mem_.size()) {
      throw std::logic_error("sim: the fit hook changed the learning memory's size");
    }
    learn_mem_ = std::move(memory);
  }
  return outputs;
}

void SimDevice::get_learn_mem(uint32_t* dst) const {
  // Copies learn_mem_.size() words of 4 bytes each, so dst must have room for all of them; nothing
  // is copied when there is no learning memory.
  if (!learn_mem_.empty()) std::memcpy(dst, learn_mem_.data(), learn_mem_.size() * 4);
}

void SimDevice::set_learn_mem(const void* src) {
  if (!learn_mem_.empty()) std::memcpy(learn_mem_.data(), src, learn_mem_.size() * 4);
}

}  // namespace velmo::sim
