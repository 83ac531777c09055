/*
 * Holds the CNP limits used when mapping onto one device. The constructor reads the device's IP
 * version and sets each maximum and its fixed default from the split capabilities. The setters can
 * only lower a maximum, and never below 1. MeshMapper calls next_layer_handler and select_nps once
 * for each layer.
 */
#include <velmo/map_constraints.h>

#include <stdexcept>
#include <string>

#include <velmo/ip_version_backend.h>

namespace velmo {

namespace {

// Accepts 1 through the default, inclusive. With a default width of 32, both 0 and 33 throw
// invalid_argument and leave *limit unchanged, while 32 is stored.
void set_limit(uint32_t* limit, uint32_t value, uint32_t default_value, const char* what) {
  if (value < 1 || value > default_value) {
    throw std::invalid_argument(std::string("Invalid cnp max ") + what + ": " + std::to_string(value) +
                                ". Expected value in range [1, " + std::to_string(default_value) + "].");
  }
  *limit = value;
}

}  // namespace

MapConstraints::MapConstraints(std::shared_ptr<Device> const& device) : device_(device) {
  if (!device_) throw std::invalid_argument("Invalid device passed to MapConstraints.");
  const HwVersion version = device_->version();
  ip_version_ = ip_version_of(version);
  // Halvo_v2's NPs keep some filters for themselves.
  const NpSplitCaps caps = np_split_caps(ip_version_);
  cnp_max_width_default_ = caps.width;
  cnp_max_height_default_ = caps.height;
  cnp_max_filters_default_ = version == Halvo_v2 ? caps.filters_alt : caps.filters;
  // The current limits start at the defaults. The defaults stay fixed, so every later setter is
  // checked against them.
  cnp_max_width_ = cnp_max_width_default_;
  cnp_max_height_ = cnp_max_height_default_;
  cnp_max_filters_ = cnp_max_filters_default_;
}

void MapConstraints::next_layer_handler(std::string const&) const {}

std::vector<hw::Ident> MapConstraints::select_nps(std::vector<hw::Ident> const& source_nps, size_t num_nps,
                                                  hw::Type) const {
  // Takes the first num_nps of the offered NPs in the order given, or all of them when fewer are
  // offered. The type is ignored.
  const size_t count = num_nps < source_nps.size() ? num_nps : source_nps.size();
  return std::vector<hw::Ident>(source_nps.begin(), source_nps.begin() + long(count));
}

void MapConstraints::set_cnp_max_width(uint32_t value) {
  set_limit(&cnp_max_width_, value, cnp_max_width_default_, "width");
}

void MapConstraints::set_cnp_max_height(uint32_t value) {
  set_limit(&cnp_max_height_, value, cnp_max_height_default_, "height");
}

void MapConstraints::set_cnp_max_filters(uint32_t value) {
  set_limit(&cnp_max_filters_, value, cnp_max_filters_default_, "filters");
}

void MapConstraints::set_hwpr_loopitself(bool value) {
  // Only enabling is refused on v1; turning the feature off is accepted on every IP version.
  if (value && ip_version_ == IpVersion::v1) {
    throw std::invalid_argument("HWPR NP loopitself feature is not supported for IP v1.");
  }
  hwpr_loopitself_ = value;
}

namespace rt {

std::shared_ptr<MapConstraints> make_default_map_constraints(std::shared_ptr<Device> device) {
  return std::make_shared<MapConstraints>(device);
}

}  // namespace rt

}  // namespace velmo
