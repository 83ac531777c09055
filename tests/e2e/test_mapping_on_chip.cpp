// Whole-model mapping on simulated chips: programs are repeatable, and a layer that
// breaks a rule splits the model into hardware and software sequences.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include <velmo/layers.h>
#include <velmo/sim/presets.h>
#include <velmo/software_sequence.h>

#include "e2e/chip_models.h"
#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/scripted_strategies.h"
#include "support/sim_chip.h"

using namespace velmo;

namespace {

// Collects the program bytes of each sequence in order, so two mappings compare as whole lists.
std::vector<std::vector<uint8_t>> programs_of(Model const& model) {
  std::vector<std::vector<uint8_t>> programs;
  for (auto const& sequence : model.sequences()) programs.push_back(test::program_bytes(*sequence));
  return programs;
}

}  // namespace

TEST(MappingOnChip, ProgramsAreByteIdenticalAcrossMappingsAndFreshModels) {
  struct Case {
    const char* name;
    sim::SimDeviceConfig chip;
    std::function<std::unique_ptr<Model>()> build;
  };
  // Each case pairs a chip preset with a builder, so the same check covers both generations.
  const Case cases[] = {
      {"v1 HRC chain", sim::presets::duet_v1(), test::v1_hrc_chain},
      {"v1 dense layers over two passes", sim::presets::duet_v1(), test::v1_dense_passes},
      {"v2 HRC chain", sim::presets::bench_v2(), test::v2_hrc_chain},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    test::SimChip chip(c.chip);
    auto model = c.build();
    // Maps with hw_only, so any rule break throws instead of splitting the model.
    model->map(chip.device(), true);
    const auto first = programs_of(*model);
    // Each model fits in a single non-empty hardware sequence.
    ASSERT_EQ(first.size(), 1u);
    ASSERT_FALSE(first[0].empty());
    // Mapping the same model again must give the same bytes, so a remap carries no state over.
    model->map(chip.device(), true);
    EXPECT_EQ(programs_of(*model), first);
    // A separately built model on the same chip must match too, so the program depends only on the
    // model's contents.
    auto fresh = c.build();
    fresh->map(chip.device(), true);
    EXPECT_EQ(programs_of(*fresh), first);
  }
}

TEST(MappingOnChip, ARuleBreakInTheMiddleLeavesTheRestToSoftware) {
  // input (8 x 8 x 8) -> a -> bad (kernel 4, which no CNP takes) -> c
  auto build = [] {
    test::ModelBuilder b;
    b.input(8, 8, 8);
    b.conv("a");
    b.add("bad", LayerType::Conv2D, test::conv2d_params(8, {{"kernel_size", 4}}));
    b.conv("c");
    return b.release();
  };
  test::SimChip chip(sim::presets::bench_v2());

  auto model = build();
  // Without hw_only, 'bad' and every layer after it go to software, even 'c', which breaks no
  // rule.
  model->map(chip.device(), false);
  ASSERT_EQ(model->sequences().size(), 2u);
  EXPECT_EQ(model->sequences()[0]->name(), "HW/a");
  EXPECT_EQ(model->sequences()[0]->backend(), BackendType::Hardware);
  // The second sequence must be a SoftwareSequence; the cast throws otherwise.
  auto const& software = dynamic_cast<SoftwareSequence const&>(*model->sequences()[1]);
  EXPECT_EQ(test::names_of(software.layers()), (std::vector<std::string>{"bad", "c"}));
  test::expect_layers_where_mapped(*model);
  test::expect_runs_to_output_shape(*model);
  // Only the hardware sequence reaches the driver, so it sees one program and one run preparation.
  EXPECT_EQ(chip.driver().counts().program, 1u);
  EXPECT_EQ(chip.driver().counts().prepare_run, 1u);

  // A fresh model is built, since the first one is already mapped.
  auto strict = build();
  EXPECT_EQ(message_of<std::runtime_error>([&] { strict->map(chip.device(), true); }),
            "Error when mapping layer 'bad': Kernel size must be 1, 3, 5 or 7");
  // A strict mapping that fails leaves the model with no sequences.
  EXPECT_TRUE(strict->sequences().empty());
}
