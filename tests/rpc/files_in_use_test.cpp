// The output files a session refuses before it starts: what a writer would
// hang on or cannot complete, and paths the system would cut short.
#include "rpc/files_in_use.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/files.hpp"

using namespace tarvex;

namespace {

void make_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

}  // namespace

TEST(OutputFiles, WhatAWriterWouldHangOnOrCannotCompleteIsRefusedWithItsPath) {
  testkit::TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
  make_socket(dir.file("sock.wav"));
  std::filesystem::create_directory(dir.file("dir.wav"));
  std::filesystem::create_symlink(dir.file("fifo.wav"), dir.file("link-to-fifo.wav"));
  std::filesystem::create_directories(dir.file("ckpt-fifo"));
  ASSERT_EQ(mkfifo(dir.file("ckpt-fifo/metadata.json").c_str(), 0600), 0);
  std::filesystem::create_directories(dir.file("ckpt-dir/audio.flac"));
  testkit::write_bytes(dir.file("plain.wav"), {1, 2});
  std::filesystem::create_symlink(dir.file("plain.wav"), dir.file("link-to-plain.wav"));

  struct Case {
    std::optional<std::string> output;
    std::optional<std::string> checkpoint;
    std::string error;  // empty: accepted
  };
  const std::string nul("\0", 1);
  const std::vector<Case> cases = {
      {dir.file("fifo.wav"), std::nullopt, "Audio output " + dir.file("fifo.wav") + " is a FIFO, not a regular file"},
      {dir.file("sock.wav"), std::nullopt, "Audio output " + dir.file("sock.wav") + " is a socket, not a regular file"},
      {dir.file("dir.wav"), std::nullopt, "Audio output " + dir.file("dir.wav") + " is a directory, not a regular file"},
      {dir.file("link-to-fifo.wav"), std::nullopt,
       "Audio output " + dir.file("link-to-fifo.wav") + " is a FIFO, not a regular file"},
      {dir.file("out" + nul + ".wav"), std::nullopt, "Audio output " + dir.file("out" + nul + ".wav") + " holds a NUL character"},
      {std::nullopt, dir.file("ckpt-fifo"),
       "Checkpoint file " + dir.file("ckpt-fifo/metadata.json") + " is a FIFO, not a regular file"},
      // The writer fails on it alone, and the output is still recorded.
      {std::nullopt, dir.file("ckpt-dir"), ""},
      {std::nullopt, dir.file("ck" + nul + "pt"), "Checkpoint folder " + dir.file("ck" + nul + "pt") + " holds a NUL character"},
      {dir.file("plain.wav"), dir.file("new/ckpt"), ""},
      {dir.file("link-to-plain.wav"), std::nullopt, ""},
      {dir.file("missing/out.wav"), std::nullopt, ""},  // the writer reports it
      {"/dev/null", std::nullopt, ""},
      {"/dev/full", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.value_or("-") + " " + c.checkpoint.value_or("-"));
    auto r = check_output_files(c.output, c.checkpoint);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}
