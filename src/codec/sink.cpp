#include "codec/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "os_io.hpp"

namespace tarvex {

namespace {

class DiscardSink final : public OutputSink {
 public:
  Result<void> write(std::span<const std::uint8_t>) override { return {}; }
  Result<std::uint64_t> seek(SeekFrom, std::int64_t) override { return 0; }
  Result<void> flush() override { return {}; }
  Result<std::uint64_t> stored_size() override { return 0; }
  Result<void> cut(std::uint64_t) override { return {}; }
  Result<void> overwrite(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
};

class FileSink final : public OutputSink {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit FileSink(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  ~FileSink() override {
    (void)flush_buffer();
    ::close(fd_);
  }

  Result<void> write(std::span<const std::uint8_t> bytes) override {
    if (buffer_.size() + bytes.size() > kBufferSize) {
      if (auto r = flush_buffer(); !r) return r;
    }
    // Writes as large as the buffer bypass it, as a buffered writer does.
    if (bytes.size() >= kBufferSize) return write_all(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override {
    // Asking for the position must not cost a write.
    if (whence == SeekFrom::Current && offset == 0) {
      off_t pos = ::lseek(fd_, 0, SEEK_CUR);
      if (pos < 0) return fail(os_error_text(errno));
      return static_cast<std::uint64_t>(pos) + buffer_.size();
    }
    if (auto r = flush_buffer(); !r) return std::unexpected(r.error());
    int w = whence == SeekFrom::Start ? SEEK_SET : whence == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (pos < 0) return fail(os_error_text(errno));
    return static_cast<std::uint64_t>(pos);
  }

  Result<void> flush() override { return flush_buffer(); }

  Result<std::uint64_t> stored_size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<void> cut(std::uint64_t size) override {
    buffer_.clear();
    int rc;
    do rc = ::ftruncate(fd_, static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(os_error_text(errno));
    return {};
  }

  Result<void> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) return fail(os_error_text(EIO));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  Result<void> flush_buffer() {
    if (buffer_.empty()) return {};
    auto r = write_all(buffer_);
    // A failed write drops the buffered bytes, as they cannot be placed reliably.
    buffer_.clear();
    return r;
  }

  Result<void> write_all(std::span<const std::uint8_t> bytes) {
    if (int err = tarvex::write_all(fd_, bytes.data(), bytes.size())) return fail(os_error_text(err));
    return {};
  }

  int fd_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

Result<std::unique_ptr<OutputSink>> open_output_sink(const std::optional<std::string>& path) {
  if (!path) return std::make_unique<DiscardSink>();
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  return std::make_unique<FileSink>(fd);
}

}  // namespace tarvex
