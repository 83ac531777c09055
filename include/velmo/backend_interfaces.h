#pragma once
// The four interfaces behind which everything generation-specific sits: rule checker,
// layer recorder, I/O recorder and memory sizer. One implementation each lives in
// velmo::v1 and velmo::v2.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/alternate_readers.h>
#include <velmo/device.h>
#include <velmo/epg.h>
#include <velmo/hardware_constraints.h>
#include <velmo/hw.h>
#include <velmo/mapping_status.h>
#include <velmo/np_split_params.h>

namespace velmo {

class Layer;
class LayerParams;

namespace fb {
enum class IoType : int8_t;  // defined by the program schema
}

namespace program {
struct Record;
struct LearnRecordsPtr;
}  // namespace program

using LayerList = std::vector<std::shared_ptr<Layer>>;

class CompatibilityChecker {
 public:
  CompatibilityChecker(Device const& device, HardwareConstraints const& constraints)
      : device(device), constraints(constraints) {}
  virtual ~CompatibilityChecker() = default;

  // Per-layer rules; previous is the layer checked just before in the same step.
  virtual MappingStatus check_layer_compatibility(Layer const& layer, std::shared_ptr<Layer> const& previous,
                                                  HwVersion version) const = 0;
  // Rules on a run of consecutive layers; an empty run fails with "Empty layer sequence".
  virtual MappingStatus check_layer_sequence(LayerList::const_iterator first, LayerList::const_iterator last,
                                             HwVersion version) const = 0;
  virtual MappingStatus check_layer_mappings(Layer const& layer,
                                             std::vector<hw::Component> const& components) const = 0;
  virtual bool is_sram_input_fit_single_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                               uint32_t fifo_size, uint8_t input_bits,
                                               uint32_t reserved_words) const = 0;
  virtual bool is_sram_input_fit_dual_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                             uint32_t fifo_size, uint8_t input_bits,
                                             uint32_t reserved_words) const = 0;
  virtual bool is_weights_size_fit_np(Layer const& layer, uint32_t filters) const = 0;
  virtual NpSplitParams np_split_params(hw::Type type, LayerParams const& params) const = 0;
  virtual bool check_fnp3_sram_size(HardwareConstraints const& constraints, Layer const& layer) const = 0;

  // FNP2 takes any layer; FNP3 only one whose memory image fits.
  bool is_fnp_type_compatible(Layer const& layer, hw::Type type) const {
    return type == hw::Type::FNP2 || check_fnp3_sram_size(constraints, layer);
  }
  bool is_fnp3_compatible(Layer const& layer) const { return is_fnp_type_compatible(layer, hw::Type::FNP3); }

  Device const& device;
  HardwareConstraints const& constraints;
};

class LayerRecorder {
 public:
  LayerRecorder(Device const& device, HardwareConstraints const& constraints)
      : device(device), constraints(constraints) {}
  virtual ~LayerRecorder() = default;

  virtual std::unique_ptr<program::Record> record_layer(Layer const& layer, Layer const& first_layer,
                                                        std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                        bool pass_output,
                                                        std::vector<hw::Ident> const& excluded_nps,
                                                        bool registers_only, bool padded_output) const = 0;
  virtual program::LearnRecordsPtr record_learning_layer(Layer const& layer, bool pass_input) const = 0;
  virtual void sync_learning_vars(std::shared_ptr<Layer> layer) const = 0;
  // A lower bound on the descriptors (tracks) of the layer's program in a pass, as
  // record_layer makes it (no NP left out, not registers only) once the mesh mapper has
  // mapped the layer; a successful mapping puts a layer that runs on NPs on at least one.
  // The sequence builder uses it to give up early on a sequence that is certain to
  // exceed the descriptor table, so it must never exceed the count of a record that is
  // made; 0 promises nothing and is always safe.
  virtual uint64_t min_pass_descriptors(Layer const& /*layer*/) const { return 0; }
  // How the generation's programs run the two readers of an alternate layer.
  virtual AlternateReaders alternate_readers() const { return AlternateReaders::joined; }

  Device const& device;
  HardwareConstraints const& constraints;
};

class IoRecorder {
 public:
  explicit IoRecorder(Device const& device) : device(device) {}
  virtual ~IoRecorder() = default;

  virtual std::unique_ptr<program::Record> record_scc(bool input_on_hrc, bool input_type_zero, bool hrc_only,
                                                      bool output_type_zero, bool output_8bit, Shape input_shape,
                                                      Shape output_shape) const = 0;
  virtual std::unique_ptr<std::vector<epg::epg_track>> record_epg(Layer const& first_layer, uint8_t first_col,
                                                                  uint8_t last_col, uint8_t count, bool hrc_only,
                                                                  bool multi_pass,
                                                                  bool input_type_zero) const = 0;
  virtual fb::IoType get_input_type(Layer const& first_layer) const = 0;
  // 3 means that no event-generator tracks are written.
  virtual fb::IoType get_output_type(Layer const& last_layer, fb::IoType input_type) const = 0;

  Device const& device;
};

class MemorySizer {
 public:
  virtual ~MemorySizer() = default;

  virtual uint32_t get_input_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component,
                                         std::shared_ptr<Layer> const& first_layer) const = 0;
  virtual uint32_t get_weight_memory_size(std::shared_ptr<Layer> const& layer,
                                          hw::Component const& component) const = 0;
  virtual uint32_t get_external_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component,
                                            bool dual_output, bool multi_pass) const = 0;
};

}  // namespace velmo
