// The model file: the runtime's serialization of a model compressed as one raw snappy
// block, with no header of its own. Readers also take a block followed by zero bytes
// (files padded up to snappy's maximum compressed length).
//
// A damaged file is refused, never loaded as another model: the block must decode to
// exactly the length its header announces. Where a rename replaces nothing but the
// file's bytes, a save replaces the file only once the new one is complete on disk, so a
// failed save leaves the old file as it was; devices, pipes, files with several names
// and files in directories the caller cannot write are written in place instead.

#include <pybind11/pybind11.h>

#include <snappy.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
#undef SYS_openat2
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layers.h>

#include "memory_errors.h"
#include "model.h"

namespace velmo::py {

namespace {

const char kCorrupted[] = "Cannot uncompress corrupted serialization buffer";

[[noreturn]] void corrupted() { throw std::invalid_argument(kCorrupted); }

// The C library would silently cut the path at the first NUL and use another file.
void refuse_embedded_nul(std::string const& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor const&) = delete;
  Descriptor& operator=(Descriptor const&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the outcome (a write the kernel deferred may fail here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------------
// Reading

std::vector<uint8_t> read_file(std::string const& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::runtime_error("File not found.");
  Descriptor file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) throw std::runtime_error("Unable to read the model file: " + path + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw std::runtime_error(path + " is a directory");
  // The size is a signed 32-bit count: larger files are not model files.
  if (info.st_size > std::numeric_limits<int32_t>::max()) throw std::runtime_error("File is too large.");
  if (info.st_size < 1) throw std::runtime_error("File is empty.");

  std::vector<uint8_t> bytes =
      holding([&] { return load_shortage(path, uint64_t(info.st_size)); },
              [&] { return std::vector<uint8_t>(size_t(info.st_size)); });
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Unable to read the model file: " + path + ": " + std::strerror(errno));
    if (n == 0) throw std::runtime_error("Unable to read the model file: " + path + ": it ended early");
    done += size_t(n);
  }
  return bytes;
}

// The size of the raw snappy block at the start of `data`, whose header announces
// `length` bytes: its elements are walked until they produce that many. Refuses an
// element that reads past the data, reaches before the start of the output or would
// produce more than announced. One step per element, so linear in the data's size
// (zero bytes are one-byte literals, each taking one more byte).
size_t block_size(const uint8_t* data, size_t size, uint64_t length) {
  size_t pos = 0;
  while (data[pos] & 0x80) ++pos;  // the length varint, which snappy has already parsed
  ++pos;
  uint64_t produced = 0;
  while (produced < length) {
    if (pos >= size) corrupted();
    const uint8_t tag = data[pos++];
    uint64_t n;
    uint64_t offset = 0;
    switch (tag & 3) {
      case 0: {  // literal: n - 1 in the tag, or in the 1 to 4 bytes that follow
        n = tag >> 2;
        if (n >= 60) {
          const size_t extra = size_t(n - 59);
          if (size - pos < extra) corrupted();
          n = 0;
          for (size_t i = 0; i < extra; ++i) n |= uint64_t(data[pos + i]) << (8 * i);
          pos += extra;
        }
        n += 1;
        if (size - pos < n) corrupted();
        pos += size_t(n);
        break;
      }
      case 1:  // copy of 4 to 11 bytes, 11-bit offset
        if (size - pos < 1) corrupted();
        n = 4 + ((tag >> 2) & 7);
        offset = (uint64_t(tag >> 5) << 8) | data[pos];
        pos += 1;
        break;
      case 2:  // copy of 1 to 64 bytes, 16-bit offset
        if (size - pos < 2) corrupted();
        n = (tag >> 2) + 1;
        offset = uint64_t(data[pos]) | uint64_t(data[pos + 1]) << 8;
        pos += 2;
        break;
      default:  // copy of 1 to 64 bytes, 32-bit offset
        if (size - pos < 4) corrupted();
        n = (tag >> 2) + 1;
        for (size_t i = 0; i < 4; ++i) offset |= uint64_t(data[pos + i]) << (8 * i);
        pos += 4;
        break;
    }
    if ((tag & 3) != 0 && (offset == 0 || offset > produced)) corrupted();
    if (n > length - produced) corrupted();
    produced += n;
  }
  return pos;
}

// The serialization the model file `path` holds.
std::vector<uint8_t> uncompress(std::vector<uint8_t> const& file, std::string const& path) {
  const char* data = reinterpret_cast<const char*>(file.data());
  size_t length = 0;
  if (!snappy::GetUncompressedLength(data, file.size(), &length)) corrupted();
  const size_t block = block_size(file.data(), file.size(), length);
  // Only zero bytes may follow, up to the longest block snappy could have written.
  if (file.size() > block && file.size() > snappy::MaxCompressedLength(length)) corrupted();
  if (!std::all_of(file.begin() + std::ptrdiff_t(block), file.end(), [](uint8_t b) { return b == 0; })) corrupted();
  std::vector<uint8_t> serialization =
      holding([&] { return load_shortage(path, uint64_t(length)); }, [&] { return std::vector<uint8_t>(length); });
  if (!snappy::RawUncompress(data, block, reinterpret_cast<char*>(serialization.data()))) corrupted();
  return serialization;
}

// ---------------------------------------------------------------------------------
// Writing

[[noreturn]] void cannot_open(std::string const& path) {
  throw std::invalid_argument("Unable to open file for saving model: " + path);
}

std::string directory_of(std::string const& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new file beside `target`, created exclusively with the usual permissions (0666
// less the umask). Sets `name`; returns the descriptor, or -1 with errno set.
int create_temporary(std::string const& target, std::string* name) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = directory_of(target) + "/." + base + "." + std::to_string(::getpid()) + "." +
            std::to_string(counter.fetch_add(1)) + ".tmp";
    int fd;
    do fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

[[noreturn]] void cannot_write(std::string const& path, int error) {
  throw std::runtime_error("Unable to write the model file: " + path + ": " + std::strerror(error));
}

// Writes, pushes to the device and closes; pipes and character devices cannot be
// synchronised and say EINVAL, which is no failure of the write. Returns 0 or errno.
int write_and_close(Descriptor* file, const char* bytes, size_t size) {
  if (!write_all(file->get(), bytes, size)) return errno;
  if (::fsync(file->get()) != 0 && errno != EINVAL) return errno;
  if (!file->close()) return errno;
  return 0;
}

// The file a path names, symbolic links followed; empty when nothing is there yet.
std::string existing_target(std::string const& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    if (errno != ENOENT) cannot_open(path);  // a loop of links, a directory it cannot search ...
    return {};
  }
  std::string target(resolved);
  std::free(resolved);
  return target;
}

// Whether resolving `path` goes through a link of /proc that names an open descriptor
// (/dev/stdout is a link to /proc/self/fd/1): the file it reaches is one the process
// writes to, which a rename would only take from its directory. Kernels without
// openat2 cannot say, and the path is then taken as it resolves.
bool through_descriptor_link(std::string const& path) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(int(fd));
    return false;
  }
  if (errno != ELOOP) return false;  // nothing there yet, or what the save's open reports
  // Refused also for a loop of ordinary links, and where the link leads to a directory
  // holding nothing of that name yet: there is no open file then.
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
#else
  (void)path;
  return false;
#endif
}

// A save may go through a temporary file renamed over the target only when that
// replaces nothing but the file's bytes: a regular file of the caller's with one name,
// in a directory the caller can write. A device, a pipe, a second hard link or the
// file's owner would be lost by the rename, and a read-only directory refuses it.
bool replaceable(std::string const& target, struct stat const& info) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid() &&
         ::access(directory_of(target).c_str(), W_OK | X_OK) == 0;
}

// Writes `bytes` into the existing file `target`, truncated first. Every failure,
// opening included, says the system's reason.
void write_in_place(std::string const& path, std::string const& target, const char* bytes, size_t size) {
  int fd;
  do fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw std::invalid_argument("Unable to open file for saving model: " + path + ": " + std::strerror(errno));
  }
  Descriptor file(fd);
  if (const int error = write_and_close(&file, bytes, size)) cannot_write(path, error);
}

// Writes `bytes` as the file `target` by way of a temporary file renamed over it,
// keeping the permission bits of the file it replaces (`old`, when there is one). On any
// failure the temporary file is removed and the old file is untouched.
void replace_atomically(std::string const& path, std::string const& target, struct stat const* old,
                        const char* bytes, size_t size) {
  std::string temporary;
  const int fd = create_temporary(target, &temporary);
  if (fd < 0) cannot_open(path);
  Descriptor file(fd);
  int error = old != nullptr && ::fchmod(fd, old->st_mode & 07777) != 0 ? errno : 0;
  if (error == 0) error = write_and_close(&file, bytes, size);
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    if (file.get() >= 0) file.close();
    ::unlink(temporary.c_str());
    cannot_write(path, error);
  }
}

// Writes `bytes` as the file `path`. A symbolic link is followed to the file it names
// and stays a link. Where the path names nothing yet, or a file a rename may replace
// (see replaceable), the new bytes replace the old ones at once; anything else, and
// whatever a link to an open descriptor reaches, is opened and truncated in place, as a
// plain open for writing would.
void save_file(std::string const& path, const char* bytes, size_t size) {
  if (path.empty() || path.back() == '/') cannot_open(path);  // names no file
  if (through_descriptor_link(path)) return write_in_place(path, path, bytes, size);
  std::string target = existing_target(path);
  struct stat link;
  const bool dangling = target.empty() && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  if (dangling) {
    // A link to a file not made yet: the file is made through the link, so that its
    // name is known, and then replaced like any other (or removed if the save fails).
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) cannot_open(path);
    ::close(fd);
    target = existing_target(path);
    if (target.empty()) cannot_open(path);
  }
  if (target.empty()) return replace_atomically(path, path, nullptr, bytes, size);

  try {
    struct stat old;
    if (::stat(target.c_str(), &old) != 0 || S_ISDIR(old.st_mode)) cannot_open(path);
    if (!replaceable(target, old)) return write_in_place(path, target, bytes, size);
    // What opening the file for writing would have refused, a rename must not do.
    if (::access(target.c_str(), W_OK) != 0) cannot_open(path);
    replace_atomically(path, target, &old, bytes, size);
  } catch (...) {
    if (dangling) ::unlink(target.c_str());
    throw;
  }
}

}  // namespace

PyModel::PyModel(std::string const& filename) {
  refuse_embedded_nul(filename);
  // The file's bytes go as soon as they are decompressed, before the model is built.
  const std::vector<uint8_t> serialization = uncompress(read_file(filename), filename);
  model = holding_request([&](std::optional<uint64_t> bytes) { return load_shortage(filename, bytes); },
                          [&] { return Model::from_buffer(serialization.data(), serialization.size()); });
}

namespace {
constexpr const char* kNotLoadingBack = "The model cannot be saved: it would not load back (";
}  // namespace

void PyModel::save(std::string const& path) const {
  refuse_embedded_nul(path);
  // A file that would not load back is never written: variables set with another shape
  // than their layer needs are refused as mapping refuses them, and the bytes are read
  // back once before they replace anything.
  for (auto const& layer : model->layers()) {
    auto const& built = static_cast<LayerImpl const&>(*layer);
    built.check_variables();
    // The loader asks every layer its bit widths: one that cannot answer (a parameter
    // missing) would make the file unreadable, so the save says which layer and why.
    try {
      (void)built.input_bits();
      (void)built.output_bits();
    } catch (std::exception const& missing) {
      throw std::invalid_argument(std::string(kNotLoadingBack) + "Layer '" + layer->get_name() + "': " +
                                  missing.what() + ")");
    }
  }
  // Left uninitialised: snappy writes what the file gets, and the rest of the longest
  // possible block is never touched.
  // Everything is allocated before the file is opened: a save the host has not the memory
  // for leaves the file as it was.
  std::unique_ptr<char[]> compressed;
  size_t compressed_length = 0;
  holding([&] { return save_shortage(path); }, [&] {
    const std::vector<uint8_t> serialization = model->to_buffer();
    try {
      // The model read back goes before the compressed copy is made.
      Model::from_buffer(serialization.data(), serialization.size());
    } catch (std::bad_alloc const&) {
      throw;
    } catch (std::length_error const&) {
      throw;
    } catch (std::exception const& refused) {
      throw std::invalid_argument(std::string(kNotLoadingBack) + refused.what() + ")");
    }
    compressed.reset(new char[snappy::MaxCompressedLength(serialization.size())]);
    snappy::RawCompress(reinterpret_cast<const char*>(serialization.data()), serialization.size(),
                        compressed.get(), &compressed_length);
  });
  save_file(path, compressed.get(), compressed_length);
}

void bind_model_file_constructor(pyb::class_<PyModel>& cls) {
  cls.def(pyb::init<std::string const&>(), pyb::arg("filename"),
          "Creates a model from a model file.\n\n"
          ":param filename: the path of the serialized model file\n"
          ":raises MemoryError: when the host cannot allocate what the file holds (\"Model: the host cannot "
          "allocate <n> bytes to load '<path>'\", n the bytes of the file, of the model they decompress to, or "
          "of the request that failed while the model is built, \"the memory\" in place of \"<n> bytes\" where "
          "that size is not known); no model is made");
}

void bind_model_save(pyb::class_<PyModel>& cls) {
  cls.def("save", &PyModel::save, pyb::arg("model_file"),
          "Stores all layers and weights of the model in a file.\n\n"
          "A symbolic link is followed to the file it names. When nothing is there yet, or the file is a "
          "regular file of the caller's with one name in a directory the caller can write, the model is "
          "written to a new file that replaces the old one once complete, so a failed save leaves the old "
          "file as it was. Anything else (a device, a named pipe, a file with several hard links or owned "
          "by another user, a file in a directory the caller cannot write, whatever a link to an open "
          "descriptor such as /dev/stdout reaches) is opened for writing, truncated and written in place, as a "
          "plain open would; a directory is never opened.\n\n"
          "The model's bytes are made before the file is opened: when the host cannot allocate them, MemoryError "
          "\"Model: the host cannot allocate the memory to save it as '<path>'; the file is left as it was\" "
          "leaves any file there untouched.\n\n"
          ":param model_file: the path of the file, usually with the extension \".fbz\"");
}

}  // namespace velmo::py
