/*
 * Holds the single process-wide program reader that read_program hands program bytes to.
 */
#include <velmo/sim/program_reader.h>

#include <stdexcept>

namespace velmo::sim {

namespace {

ProgramReader& installed_reader() {
  static ProgramReader reader;
  return reader;
}

}  // namespace

ProgramReader set_program_reader(ProgramReader reader) {
  // The old reader is moved out and returned, so the caller can reinstall it later.
  ProgramReader previous = std::move(installed_reader());
  installed_reader() = std::move(reader);
  return previous;
}

LoadedProgram read_program(const uint8_t* bytes, size_t size, ProgramPart part) {
  // A null or empty program is refused before the reader is consulted.
  if (bytes == nullptr || size == 0) throw std::runtime_error("Invalid program");
  ProgramReader const& reader = installed_reader();
  if (!reader) throw std::runtime_error("sim: no program reader installed");
  return reader(bytes, size, part);
}

}  // namespace velmo::sim
