#pragma once
// Rules on the components the mesh mapper chose for a first-generation convolution:
// what a spatial cut allows, and how wide one CNP's input may be. Each returns a plain
// status.

#include <vector>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/mapping_status.h>

namespace velmo::v1 {

// A standard convolution: no stride with max pooling across NPs, the pooling rule of a
// spatial cut and, on Halvo_v2, the filter split of a one-channel input.
MappingStatus check_std_cnp_mappings(Layer const& layer, std::vector<hw::Component> const& components,
                                     HwVersion version);
// A separable convolution: the pooling rule of a spatial cut.
MappingStatus check_sep_cnp_mappings(Layer const& layer, std::vector<hw::Component> const& components);
// Max pooling windows may not overlap when the layer is cut spatially.
MappingStatus check_pooling_on_multiple_nps(LayerParams const& params, std::vector<hw::Component> const& components);
// Every CNP's input width, rounded up to 4, is at most 32. All components are looked at;
// the message names the last one that is too wide.
MappingStatus check_cnp_input_widths(std::vector<hw::Component> const& components);

}  // namespace velmo::v1
