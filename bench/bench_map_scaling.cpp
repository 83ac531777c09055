// How mapping time grows with the model, and what serializing a large program costs
// against copying its bytes.
//
// Models: chains of N 3x3 Conv2D layers (8 filters, 8x8x8 inputs) after an 8x8x8 input,
// plain, or residual: a first convolution, then blocks of two convolutions closed by an
// Add of the block's last convolution and the block's input, then the convolutions left
// (at least one: an Add must feed a convolution). The residual chains of 32 and 34
// convolutions show where the whole-list attempt stops fitting the descriptor table.
// Every Add of the residual chain feeds the next block's skip, so no run of it ends with
// at most one open branch and the longer chains cannot be cut into sequences; the short
// residual chain (a first convolution, then blocks of a convolution and two more closed
// by an Add of those two, then the convolutions left) closes each skip in its block and
// maps at every size.
// Mapped with Model::map (hw_only false) onto a simulated bench_v2
// chip. Each row says whether every layer went to hardware; a row whose mapping did not
// put every layer on hardware is reported as failing: no time is shown for it and no
// ratio is taken with it (a failing mapping's time is not the cost of a mapping).
//
// The program bytes of every model are checked against SHA-256 digests recorded from
// the mapping code as it was before any speed work: a speed change must not change a
// single byte. A mismatch or a missing digest fails the run (exit status 1).
//
// Run: build/<dir>/bench/bench_map_scaling

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmo/graph_queries.h>
#include <velmo/hardware_device.h>
#include <velmo/hardware_sequence.h>
#include <velmo/host_device.h>
#include <velmo/epg.h>
#include <velmo/ip_version_backend.h>
#include <velmo/layer.h>
#include <velmo/layer_params.h>
#include <velmo/mesh.h>
#include <velmo/model.h>
#include <velmo/program_record.h>
#include <velmo/sequence_builder.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>
#include <velmo/tensor.h>

#include "sha256.h"

using namespace velmo;

namespace {

enum class Chain { Plain, Residual, ShortResidual };

const char* chain_name(Chain chain) {
  switch (chain) {
    case Chain::Plain: return "conv";
    case Chain::Residual: return "residual";
    case Chain::ShortResidual: return "shortres";
  }
  return "";
}

// Program digests of the mapping code before the speed work (see the file comment): the
// SHA-256 of, for each hardware sequence in order, its byte count (8 bytes, little
// endian) and its program bytes. The residual chains of 34 and more convolutions put no
// layer on hardware: theirs is the digest of nothing.
const std::map<std::pair<Chain, int>, const char*> kDigests = {
    {{Chain::Plain, 10}, "1510f553331c20b887082a722fd465697cf24d804775658e66804e530010df3a"},
    {{Chain::Plain, 100}, "55123ad355988c76d2f9e0a0491d857b9c458ab644141fc81b098e0b18806f91"},
    {{Chain::Plain, 300}, "75aafbfc57773d256690a93d7a005739ca829c635eb47e98820488f61f636b29"},
    {{Chain::Plain, 1000}, "9b2c0294014ed1b27b1d41472a12fd4b64ee0008806f7c3cc0eb134a97137442"},
    {{Chain::Residual, 10}, "7d88b8de572b4115a7e9bec4693848f8dec8501746ba049eb8a4a1c0ad2d1c7e"},
    {{Chain::Residual, 32}, "66674f48952e6881d5273ac5da1738b2498f9118e7a8695905389fdbe252bed4"},
    {{Chain::Residual, 34}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {{Chain::Residual, 100}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {{Chain::Residual, 300}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {{Chain::Residual, 1000}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {{Chain::ShortResidual, 10}, "fad3fd329b1b8faa851d7e7cfec20b85068c26d3c6041f3ee1a09d86537ccc5a"},
    {{Chain::ShortResidual, 100}, "0f6fc6007951f3b2b1eb379cf981c04e5d9fb1c6040912ec65382d1cbd7a8f0c"},
    {{Chain::ShortResidual, 1000}, "bdad995ef24fe4c6a6bf9797dfd9cb944a738fab56e22ca21712f91756be5fd7"},
};

void set_weights(Layer& layer, int index) {
  auto weights = layer.variables()->get("weights");
  uint8_t* bytes = weights->buffer().data();
  // int8 values in [-7, 7], different per layer.
  for (size_t i = 0; i < weights->size_bytes(); ++i) bytes[i] = uint8_t(int8_t(int((i * 7 + size_t(index) * 3) % 15) - 7));
}

std::unique_ptr<Model> chain_model(Chain chain, int convs) {
  auto model = Model::create();
  model->add(Layer::create(*LayerParams::create(LayerType::InputData, {{"input_width", 8},
                                                                        {"input_height", 8},
                                                                        {"input_channels", 8},
                                                                        {"input_bits", 8}}),
                           "input"));
  const std::map<std::string, int> conv = {{"kernel_size", 3}, {"kernel_stride", 1}, {"padding", 1},
                                           {"weights_bits", 8}, {"activation", 1},   {"filters", 8}, {"pool_type", 0}};
  auto conv_layer = [&](int index) {
    auto layer = Layer::create(*LayerParams::create(LayerType::Conv2D, conv), "c" + std::to_string(index));
    model->add(layer);
    set_weights(*layer, index);
    return layer;
  };
  int made = 0;
  std::shared_ptr<Layer> block_input = conv_layer(made++);
  // Residual blocks: two convolutions, then an Add of the second and the block's input;
  // the last Add still has a convolution after it.
  while (chain == Chain::Residual && made + 2 < convs) {
    conv_layer(made++);
    auto second = conv_layer(made++);
    auto add = Layer::create(*LayerParams::create(LayerType::Add, {}), "add" + std::to_string(made / 2));
    model->add(add, {second, block_input});
    block_input = add;
  }
  // Short residual blocks: a convolution, then two more closed by an Add of those two;
  // the last Add still has a convolution after it. Every skip ends in its own block, so
  // a sequence may end after any block's first convolution.
  while (chain == Chain::ShortResidual && made + 3 < convs) {
    conv_layer(made++);
    auto first = conv_layer(made++);
    auto second = conv_layer(made++);
    auto add = Layer::create(*LayerParams::create(LayerType::Add, {}), "add" + std::to_string(made / 3));
    model->add(add, {second, first});
  }
  while (made < convs) conv_layer(made++);
  return model;
}

std::vector<std::shared_ptr<HardwareSequence>> hardware_sequences(Model const& model) {
  std::vector<std::shared_ptr<HardwareSequence>> found;
  for (auto const& sequence : model.sequences()) {
    if (auto hw = std::dynamic_pointer_cast<HardwareSequence>(sequence)) found.push_back(std::move(hw));
  }
  return found;
}

struct Row {
  Chain chain = Chain::Plain;
  int convs = 0;
  bool mapped = false;  // every layer but the input went to hardware
  size_t model_layers = 0;
  size_t hw_layers = 0;
  size_t hw_sequences = 0;
  size_t hw_passes = 0;
  size_t program_bytes = 0;
  double map_ms = 0;
  int runs = 0;
  std::string digest;
  const char* digest_check = "";
};

// Maps the chain's model of every size in rounds, each round giving each model at least
// 50 ms of maps, until each has had 0.5 s and 40 runs (a mapping slower than 0.5 s runs
// once): a change of load on a shared machine then falls on every size alike, and a long
// mapping gets as many chances as a short one to run undisturbed. A row keeps its fastest
// run, the one least disturbed. The models stay with the rows.
std::vector<Row> measure_chain(Chain chain, std::vector<int> const& sizes, std::shared_ptr<Device> const& device,
                               std::vector<std::unique_ptr<Model>>* models) {
  std::vector<Row> rows;
  for (int convs : sizes) {
    Row row;
    row.chain = chain;
    row.convs = convs;
    row.map_ms = 1e300;
    models->push_back(chain_model(chain, convs));
    row.model_layers = models->back()->layers().size() - 1;
    rows.push_back(row);
  }
  using clock = std::chrono::steady_clock;
  std::vector<double> total_ms(rows.size(), 0);
  auto done = [&](size_t i) { return total_ms[i] >= 500 && (rows[i].runs >= 40 || rows[i].map_ms >= 500); };
  while (!std::all_of(rows.begin(), rows.end(), [&](Row const& row) { return done(size_t(&row - rows.data())); })) {
    for (size_t i = 0; i < rows.size(); ++i) {
      double round_ms = 0;
      while (!done(i) && round_ms < 50) {
        const auto start = clock::now();
        (*models)[i]->map(device, false);
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
        rows[i].map_ms = std::min(rows[i].map_ms, ms);
        round_ms += ms;
        total_ms[i] += ms;
        ++rows[i].runs;
      }
    }
  }

  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    Model const& model = *(*models)[i];
    bench::Sha256 sha;
    for (auto const& sequence : hardware_sequences(model)) {
      ++row.hw_sequences;
      row.hw_passes += sequence->passes().size();
      for (auto const& pass : sequence->passes()) row.hw_layers += pass->layers.size();
      const Bytes program = sequence->program();
      row.program_bytes += program.size;
      sha.update_sized(program.data, program.size);
    }
    row.digest = sha.hex_digest();
    row.mapped = row.hw_layers == row.model_layers && model.sequences().size() == row.hw_sequences;
    auto expected = kDigests.find({chain, row.convs});
    row.digest_check =
        expected == kDigests.end() ? "NONE RECORDED" : row.digest == expected->second ? "ok" : "MISMATCH";
  }
  return rows;
}

// Recorders that hand out, in call order, copies of the records the device's recorders
// made once: with them a build of the sequences measures the serializer (and the builder
// around it) without the recorders' work.
class ReplayRecorders : public LayerRecorder, public IoRecorder {
 public:
  ReplayRecorders(Device const& device, IpVersionSpecificHardwareBackend const& real)
      : LayerRecorder(device, real.constraints), IoRecorder(device), real_(real) {}

  // Records through the real recorders and keeps the records (first build).
  void start_recording() {
    recording_ = true;
    records_.clear();
    epgs_.clear();
  }
  // Copies of the kept records for one more build, made before it is timed.
  void prepare_replay() {
    recording_ = false;
    replay_.clear();
    for (auto const& record : records_) replay_.push_back(copy(*record));
    next_record_ = 0;
    next_epg_ = 0;
  }

  std::unique_ptr<program::Record> record_layer(Layer const& layer, Layer const& first_layer,
                                                std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                                bool registers_only, bool padded_output) const override {
    if (recording_) {
      return keep(real_.layer_recorder->record_layer(layer, first_layer, std::move(next_pass_layer), pass_input,
                                                     pass_output, excluded_nps, registers_only, padded_output));
    }
    return std::move(replay_.at(next_record_++));
  }
  program::LearnRecordsPtr record_learning_layer(Layer const& layer, bool pass_input) const override {
    return real_.layer_recorder->record_learning_layer(layer, pass_input);
  }
  void sync_learning_vars(std::shared_ptr<Layer> layer) const override {
    real_.layer_recorder->sync_learning_vars(std::move(layer));
  }
  std::unique_ptr<program::Record> record_scc(bool input_on_hrc, bool input_type_zero, bool hrc_only,
                                              bool output_type_zero, bool output_8bit, Shape input_shape,
                                              Shape output_shape) const override {
    if (recording_) {
      return keep(real_.io_recorder->record_scc(input_on_hrc, input_type_zero, hrc_only, output_type_zero,
                                                output_8bit, input_shape, output_shape));
    }
    return std::move(replay_.at(next_record_++));
  }
  std::unique_ptr<std::vector<epg::epg_track>> record_epg(Layer const& first_layer, uint8_t first_col,
                                                          uint8_t last_col, uint8_t count, bool hrc_only,
                                                          bool multi_pass, bool input_type_zero) const override {
    if (recording_) {
      auto tracks = real_.io_recorder->record_epg(first_layer, first_col, last_col, count, hrc_only, multi_pass,
                                                  input_type_zero);
      epgs_.push_back(tracks ? std::make_unique<std::vector<epg::epg_track>>(*tracks) : nullptr);
      return tracks;
    }
    auto const& kept = epgs_.at(next_epg_++);
    return kept ? std::make_unique<std::vector<epg::epg_track>>(*kept) : nullptr;
  }
  fb::IoType get_input_type(Layer const& first_layer) const override {
    return real_.io_recorder->get_input_type(first_layer);
  }
  fb::IoType get_output_type(Layer const& last_layer, fb::IoType input_type) const override {
    return real_.io_recorder->get_output_type(last_layer, input_type);
  }

 private:
  static std::unique_ptr<program::Record> copy(program::Record const& record) {
    auto copied = program::new_record(record.version);
    copied->tracks = record.tracks;
    if (record.fnp2_filters_track) {
      copied->fnp2_filters_track = std::make_unique<program::Fnp2FiltersTrack>(*record.fnp2_filters_track);
    }
    return copied;
  }
  std::unique_ptr<program::Record> keep(std::unique_ptr<program::Record> record) const {
    records_.push_back(record ? copy(*record) : nullptr);
    return record;
  }

  IpVersionSpecificHardwareBackend const& real_;
  bool recording_ = true;
  mutable std::vector<std::unique_ptr<program::Record>> records_;
  mutable std::vector<std::unique_ptr<std::vector<epg::epg_track>>> epgs_;
  mutable std::vector<std::unique_ptr<program::Record>> replay_;
  mutable size_t next_record_ = 0;
  mutable size_t next_epg_ = 0;
};

// Builds the hardware sequences of the model again, through the device's recorders
// (recording and serializing) and through replayed records (serializing only), against
// a memcpy of their program bytes. nullopt when the model has no hardware sequence or a
// rebuilt program differs from the mapping's.
struct SerializeTimes {
  size_t bytes;
  double record_and_serialize_us;
  double serialize_us;
  double memcpy_us;
};
std::optional<SerializeTimes> time_serialization(Model const& model, std::shared_ptr<Device> const& device) {
  auto sequences = hardware_sequences(model);
  if (sequences.empty()) return std::nullopt;
  std::vector<uint8_t> expected;
  for (auto const& sequence : sequences) {
    const Bytes bytes = sequence->program();
    expected.insert(expected.end(), bytes.data, bytes.data + bytes.size);
  }
  const IpVersionSpecificHardwareBackend backend(*device);
  ReplayRecorders replay(*device, backend);

  std::vector<uint8_t> program;
  program.reserve(expected.size());
  auto build = [&](IoRecorder const& io, LayerRecorder const& layers) {
    program.clear();
    // As in one map, the graph's depths are worked out once for all the sequences.
    const GraphFactsScope facts(model.layers());
    for (auto const& sequence : sequences) {
      HardwareSequenceBuilder builder(device, backend.constraints, io, layers);
      for (auto const& pass : sequence->passes()) {
        builder.layers.insert(builder.layers.end(), pass->layers.begin(), pass->layers.end());
        builder.passes.push_back(pass);
      }
      auto [status, built] = builder.build_sequence();
      if (!status.ok() || !built) return false;
      const Bytes bytes = built->program();
      program.insert(program.end(), bytes.data, bytes.data + bytes.size);
    }
    return true;
  };
  auto real_build = [&] { return build(*backend.io_recorder, *backend.layer_recorder); };
  replay.start_recording();
  if (!build(replay, replay) || program != expected) return std::nullopt;
  replay.prepare_replay();
  if (!build(replay, replay) || program != expected) return std::nullopt;

  using clock = std::chrono::steady_clock;
  auto time_us = [](auto&& f) {
    const auto start = clock::now();
    f();
    return std::chrono::duration<double, std::micro>(clock::now() - start).count();
  };
  std::vector<uint8_t> copy(expected.size());
  auto copy_bytes = [&] {
    std::memcpy(copy.data(), expected.data(), expected.size());
    // Keeps the copy from being optimised away.
    asm volatile("" : : "r"(copy.data()) : "memory");
  };
  // The three are measured in turns, a few runs of each per round, for at least 2 s
  // and 40 rounds, and each keeps its fastest run: a slow spell of a shared machine then
  // falls on all three alike instead of on whichever was being measured at the time.
  // Runs of one kind follow each other within a round, as they would in a loop of
  // builds, so each finds the caches as its own previous run left them.
  SerializeTimes times{expected.size(), 1e300, 1e300, 1e300};
  double total_us = 0;
  for (int round = 0; round < 40 || total_us < 2e6; ++round) {
    for (int k = 0; k < 5; ++k) {
      const double us = time_us(real_build);
      times.record_and_serialize_us = std::min(times.record_and_serialize_us, us);
      total_us += us;
    }
    for (int k = 0; k < 5; ++k) {
      replay.prepare_replay();
      const double us = time_us([&] { build(replay, replay); });
      times.serialize_us = std::min(times.serialize_us, us);
      total_us += us;
    }
    for (int k = 0; k < 10; ++k) times.memcpy_us = std::min(times.memcpy_us, time_us(copy_bytes));
  }
  return times;
}

}  // namespace

int main() {

  sim::SimDriver driver(sim::presets::bench_v2(true));
  std::shared_ptr<HardwareDevice> hardware = HardwareDevice::create(&driver);
  auto device = std::make_shared<HostDevice>(hardware, Mesh::discover(hardware.get()));

  struct Plan {
    Chain chain;
    std::vector<int> sizes;
  };
  const Plan plans[] = {{Chain::Plain, {10, 100, 300, 1000}},
                        {Chain::Residual, {10, 32, 34, 100, 300, 1000}},
                        {Chain::ShortResidual, {10, 100, 1000}}};

  bool digests_ok = true;
  std::unique_ptr<Model> plain_1000;
  std::printf("%-9s %6s %7s %10s %9s %7s %12s %18s %6s  %s\n", "chain", "convs", "mapped", "hw layers", "sequences",
              "passes", "bytes", "map (ms)", "runs", "program digest");
  for (Plan const& plan : plans) {
    std::vector<std::unique_ptr<Model>> models;
    std::map<int, Row> rows;
    const std::vector<Row> measured = measure_chain(plan.chain, plan.sizes, device, &models);
    for (size_t i = 0; i < measured.size(); ++i) {
      Row const& row = measured[i];
      char layers[32];
      std::snprintf(layers, sizeof layers, "%zu/%zu", row.hw_layers, row.model_layers);
      char time[32];
      if (row.mapped) {
        std::snprintf(time, sizeof time, "%.3f", row.map_ms);
      } else {
        std::snprintf(time, sizeof time, "FAILED");
      }
      std::printf("%-9s %6d %7s %10s %9zu %7zu %12zu %18s %6d  %s %s\n", chain_name(row.chain), row.convs,
                  row.mapped ? "yes" : "FAILED", layers, row.hw_sequences, row.hw_passes, row.program_bytes, time, row.runs, row.digest.c_str(), row.digest_check);
      std::fflush(stdout);
      if (std::strcmp(row.digest_check, "ok") != 0) digests_ok = false;
      rows[row.convs] = row;
      if (plan.chain == Chain::Plain && row.convs == 1000) plain_1000 = std::move(models[i]);
    }
    auto ratio = [&](int big, int small) {
      auto planned = [&](int convs) {
        return std::find(plan.sizes.begin(), plan.sizes.end(), convs) != plan.sizes.end();
      };
      if (!planned(big) || !planned(small)) return;
      auto b = rows.find(big), s = rows.find(small);
      std::printf("  %s t(%d)/t(%d): ", chain_name(plan.chain), big, small);
      if (b == rows.end() || s == rows.end()) {
        std::printf("not measured\n");
      } else if (!b->second.mapped || !s->second.mapped) {
        std::printf("none (a mapping FAILED)\n");
      } else {
        std::printf("%.1f\n", b->second.map_ms / s->second.map_ms);
      }
    };
    ratio(100, 10);
    ratio(1000, 100);
    ratio(300, 100);
    ratio(1000, 300);
  }

  if (plain_1000) {
    auto times = time_serialization(*plain_1000, device);
    if (!times) {
      std::printf("serialization: FAILED (no hardware sequence, or rebuilt bytes differ)\n");
      digests_ok = false;
    } else {
      std::printf("conv x 1000 programs, %zu bytes: memcpy %.2f us\n", times->bytes, times->memcpy_us);
      std::printf("  serialization (replayed records): %.1f us, ratio to memcpy %.1f\n", times->serialize_us,
                  times->serialize_us / times->memcpy_us);
      std::printf("  recording and serialization: %.1f us, ratio to memcpy %.1f\n", times->record_and_serialize_us,
                  times->record_and_serialize_us / times->memcpy_us);
    }
  }
  plain_1000.reset();

  if (!digests_ok) {
    std::printf("PROGRAM DIGESTS DO NOT ALL MATCH THE RECORDED ONES\n");
    return 1;
  }
  return 0;
}
