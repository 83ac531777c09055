// The model file: the runtime's serialization of a model compressed as one raw snappy
// block, with no header of its own. Readers also take a block followed by zero bytes
// (files padded up to snappy's maximum compressed length).

#include <pybind11/pybind11.h>

#include <snappy.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "model.h"

namespace velmo::py {

namespace {

// Snappy's densest element is a 3-byte copy that produces 64 bytes, so a block of
// `size` bytes never decodes to more than about 22 times its size. A length beyond
// this bound comes from a corrupted block: refusing it keeps a few bytes of a file from
// making the reader allocate gigabytes of zeros.
constexpr uint64_t kMaxExpansion = 64;

const char kCorrupted[] = "Cannot uncompress corrupted serialization buffer";

}  // namespace

PyModel::PyModel(std::string const& filename) {
  std::vector<char> file_bytes;
  {
    std::ifstream file(filename, std::ios::binary);
    if (file.fail()) throw std::runtime_error("File not found.");
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    // The size is a signed 32-bit count: larger files are not model files.
    if (end > std::numeric_limits<int32_t>::max()) throw std::runtime_error("File is too large.");
    const int32_t size = int32_t(end);
    if (size < 1) throw std::runtime_error("File is empty.");
    file.seekg(0, std::ios::beg);
    file_bytes.assign(size_t(size), 0);
    file.read(file_bytes.data(), size);
  }  // closed here, on every path

  size_t length = 0;
  if (!snappy::GetUncompressedLength(file_bytes.data(), file_bytes.size(), &length) ||
      length > kMaxExpansion * file_bytes.size()) {
    throw std::invalid_argument(kCorrupted);
  }
  // The outcome is not consulted: zero bytes after the block make the decoder report
  // a failure once the block itself is fully decoded.
  std::vector<char> serialization(length, 0);
  snappy::RawUncompress(file_bytes.data(), file_bytes.size(), serialization.data());
  model = Model::from_buffer(reinterpret_cast<const uint8_t*>(serialization.data()), serialization.size());
}

void PyModel::save(std::string const& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) throw std::invalid_argument("Unable to open file for saving model: " + path);
  const std::vector<uint8_t> serialization = model->to_buffer();
  std::vector<char> compressed(snappy::MaxCompressedLength(serialization.size()));
  size_t compressed_length = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(serialization.data()), serialization.size(), compressed.data(),
                      &compressed_length);
  file.write(compressed.data(), std::streamsize(compressed_length));
  file.close();
  if (file.fail()) throw std::runtime_error("Unable to write the model file: " + path);
}

void bind_model_file_constructor(pyb::class_<PyModel>& cls) {
  cls.def(pyb::init<std::string const&>(), pyb::arg("filename"),
          "Creates a model from a model file.\n\n"
          ":param filename: the path of the serialized model file");
}

void bind_model_save(pyb::class_<PyModel>& cls) {
  cls.def("save", &PyModel::save, pyb::arg("model_file"),
          "Stores all layers and weights of the model in a file.\n\n"
          ":param model_file: the path of the file, usually with the extension \".fbz\"");
}

}  // namespace velmo::py
