// Python face of a mapped model's sequences: Sequence, its passes (Pass) and its
// program split in two parts (ProgramParts), all read-only. Every byte property hands
// out an independent copy.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include <velmo/bytes.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/sequence.h>

#include "memory_errors.h"
#include "registration.h"

namespace velmo::py {

namespace {

// None for an absent pointer, else a copy of exactly `size` bytes; one the host cannot
// allocate raises MemoryError "<subject>: the host cannot allocate <size> bytes for a
// copy of its <what>".
BytesOrNone bytes_or_none(Bytes const& range, std::string const& subject, std::string const& what) {
  if (range.data == nullptr) return annotated<BytesOrNone>(pyb::none());
  return annotated<BytesOrNone>(bytes_copy(reinterpret_cast<const char*>(range.data), range.size,
                                           copy_shortage(subject, range.size, what)));
}

using ProgramPartsClass = pyb::class_<Sequence::ProgramParts>;
using SequenceClass = pyb::class_<Sequence, std::shared_ptr<Sequence>>;
using PassClass = pyb::class_<Sequence::Pass, std::shared_ptr<Sequence::Pass>>;

}  // namespace

void declare_sequences(pyb::module_& m) {
  ProgramPartsClass(m, "ProgramParts",
                    "A hardware program split in two parts: program_info tells how to program the device, "
                    "program_data holds the data that configures the IP.");
  SequenceClass(m, "Sequence", "A sequence of layers, mapped in software or on a device.");
  PassClass(m, "Pass",
            "A subset of a sequence. Hardware sequences are split in several passes on devices with hardware "
            "partial reconfiguration, which reduces the part of the software during inference.");
}

void define_sequences() {
  declared_class<ProgramPartsClass>()
      .def_property_readonly(
          "program_info", [](Sequence::ProgramParts const& parts) {
            return bytes_or_none(parts.program_info, "ProgramParts", "program information");
          },
          "The program information part, or None.")
      .def_property_readonly(
          "program_data", [](Sequence::ProgramParts const& parts) {
            return bytes_or_none(parts.program_data, "ProgramParts", "program data");
          },
          "The program data part, or None.");

  declared_class<SequenceClass>()
      .def_property_readonly(
          "passes", [](Sequence const& sequence) { return sequence.passes(); },
          "Get the list of passes in this sequence.")
      .def_property_readonly("backend", &Sequence::backend, "The backend type for this Sequence.")
      .def_property_readonly(
          "program",
          [](Sequence const& sequence) {
            return bytes_or_none(sequence.program(), "Sequence '" + sequence.name() + "'", "program");
          },
          "The hardware program of the sequence, or None when the sequence is not compatible with the device.\n\n"
          "A copy the host cannot allocate raises MemoryError \"Sequence '<name>': the host cannot allocate <n> "
          "bytes for a copy of its program\", n the program's size.")
      // The parts point into the sequence's own program: they keep the sequence alive.
      .def_property_readonly(
          "program_parts",
          pyb::cpp_function([](Sequence const& sequence) { return sequence.program_parts(); }, pyb::keep_alive<0, 1>()),
          "Get the program, splitted in different parts")
      .def_property_readonly("name", &Sequence::name, "The name of the sequence");

  declared_class<PassClass>()
      .def_property_readonly(
          "layers", [](Sequence::Pass const& pass) { return pass.layers; }, "Get the list of layers in this pass.");
}

}  // namespace velmo::py
