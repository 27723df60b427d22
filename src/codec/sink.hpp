#pragma once
// Where the writers put their bytes: a buffered file, or a sink that discards.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "result.hpp"

namespace tarvex {

enum class SeekFrom { Start, Current, End };

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Appends every byte or fails.
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
  // Returns the new position from the start.
  virtual Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) = 0;
  virtual Result<void> flush() = 0;

  // For a writer whose write failed (a full disk): how many bytes the file
  // really holds, half-written ones included, and the two in-place repairs
  // that make what it holds a whole file again without needing new space.
  virtual Result<std::uint64_t> stored_size() = 0;
  // Drops what is buffered and cuts the file to `size` bytes.
  virtual Result<void> cut(std::uint64_t size) = 0;
  // Writes `bytes` over the file's own bytes at `offset`, past the buffer.
  virtual Result<void> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
};

// How far back from the end a writer keeps the positions of its frames, so a
// failed write can cut the file to its last whole frame: far more than the
// sink's buffer and one frame, the bytes that may not have reached the disk.
inline constexpr std::uint64_t kUnstoredWindow = 1 << 20;

// Without a path: a sink that accepts every write and reports position 0 for
// every seek. With one: the file, created or truncated (mode 0666 before the
// umask), behind an 8192-byte write buffer. The error is the file system's.
Result<std::unique_ptr<OutputSink>> open_output_sink(const std::optional<std::string>& path);

}  // namespace tarvex
