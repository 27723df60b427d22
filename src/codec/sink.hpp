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
};

// Without a path: a sink that accepts every write and reports position 0 for
// every seek. With one: the file, created or truncated (mode 0666 before the
// umask), behind an 8192-byte write buffer. The error is the file system's.
Result<std::unique_ptr<OutputSink>> open_output_sink(const std::optional<std::string>& path);

}  // namespace tarvex
