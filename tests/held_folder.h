// A scratch folder held open, as the repair holds its folders, for the
// file-system layer's tests on every platform.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fs/fs.h"
#include "tests/scratch_dir.h"

struct HeldFolder {
  ScratchDir files;
  OpenFolder folder;
  HeldFolder() {
    std::string path = files.at("");
    EXPECT_EQ(open_folder(path.c_str(), path.size(), folder), 0) << path;
  }
};
