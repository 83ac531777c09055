#pragma once
// Sequences: runs of layers that one backend executes, as the model keeps them.

#include <memory>
#include <string>
#include <vector>

#include <velmo/bytes.h>
#include <velmo/program_memory.h>

namespace velmo {

class Layer;
class Tensor;
class MapConstraints;
struct MappingStatus;
enum class BackendType : uint32_t;

class Sequence {
 public:
  // A set of layers that run at the same time.
  struct Pass {
    virtual ~Pass() = default;
    std::vector<std::shared_ptr<Layer>> layers;
  };

  struct ProgramParts {
    Bytes program_info;
    Bytes program_data;
  };

  virtual ~Sequence() = default;
  virtual std::vector<std::shared_ptr<Pass>> const& passes() const = 0;
  virtual BackendType backend() const = 0;
  // {null, 0} when the sequence has no program.
  virtual Bytes program() const = 0;
  virtual ProgramParts program_parts() const = 0;
  // What the device memory its program needs is worked out from (program_memory.h), as
  // the program was written; all 0 when the sequence has no program.
  virtual ProgramSizes program_sizes() const = 0;
  virtual std::string name() const = 0;
};

class ForwardableSequence : public Sequence {
 public:
  // Runs the samples; labels given means learning.
  virtual std::vector<std::shared_ptr<const Tensor>> forward_samples(
      std::vector<std::shared_ptr<const Tensor>> const& inputs, std::vector<int> const* labels) = 0;
};

// What the runtime asks of a backend: map a list of layers into sequences.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual MappingStatus map(std::vector<std::shared_ptr<Layer>>* layers,
                            std::vector<std::shared_ptr<Sequence>>* sequences,
                            std::shared_ptr<MapConstraints> constraints) = 0;
  virtual BackendType type() const = 0;
};

namespace rt {
// The backend that maps models onto hardware, given by the backend core. Without it the
// stand-in's weak default throws std::runtime_error("hardware backend not linked").
std::unique_ptr<Backend> make_hardware_backend();
}  // namespace rt

}  // namespace velmo
