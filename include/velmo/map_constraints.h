#pragma once
// The user's limits for mapping a model onto one device: the largest input width,
// input height and filter count one convolutional NP may be given when a layer is
// split, the partial-reconfiguration loop-itself option, and two hooks through which
// the user takes part in mapping.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <velmo/device.h>
#include <velmo/hw.h>

namespace velmo {

class MapConstraints {
 public:
  // std::invalid_argument "Invalid device passed to MapConstraints." for an empty pointer.
  explicit MapConstraints(std::shared_ptr<Device> const& device);
  virtual ~MapConstraints() = default;

  // Called with the name of each layer just before the mesh mapper maps it.
  virtual void next_layer_handler(std::string const& layer_name) const;
  // Chooses `num_nps` of the free NPs of `type`, given in the mapper's order of
  // preference; the base takes the first ones. Only called with at least `num_nps`
  // candidates.
  virtual std::vector<hw::Ident> select_nps(std::vector<hw::Ident> const& source_nps, size_t num_nps,
                                            hw::Type type) const;

  std::shared_ptr<Device> device() const { return device_; }
  IpVersion ip_version() const { return ip_version_; }

  uint32_t cnp_max_width() const { return cnp_max_width_; }
  uint32_t cnp_max_height() const { return cnp_max_height_; }
  uint32_t cnp_max_filters() const { return cnp_max_filters_; }
  uint32_t cnp_max_width_default() const { return cnp_max_width_default_; }
  uint32_t cnp_max_height_default() const { return cnp_max_height_default_; }
  uint32_t cnp_max_filters_default() const { return cnp_max_filters_default_; }

  // Each limit accepts 1 up to its default; anything else throws std::invalid_argument
  // and keeps the limit.
  void set_cnp_max_width(uint32_t value);
  void set_cnp_max_height(uint32_t value);
  void set_cnp_max_filters(uint32_t value);

  bool hwpr_loopitself() const { return hwpr_loopitself_; }
  // true is refused on an IP v1 device.
  void set_hwpr_loopitself(bool value);

 private:
  std::shared_ptr<Device> device_;
  uint32_t cnp_max_width_default_ = 0;
  uint32_t cnp_max_height_default_ = 0;
  uint32_t cnp_max_filters_default_ = 0;
  uint32_t cnp_max_width_ = 0;
  uint32_t cnp_max_height_ = 0;
  uint32_t cnp_max_filters_ = 0;
  bool hwpr_loopitself_ = false;
  IpVersion ip_version_ = IpVersion::v1;
};

namespace rt {
// The constraints the runtime library uses when a model is mapped without any: the
// defaults of the device.
std::shared_ptr<MapConstraints> make_default_map_constraints(std::shared_ptr<Device> device);
}  // namespace rt

}  // namespace velmo
