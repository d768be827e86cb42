/*
 * Checks that sidecar paths keep inner dots in a name and that a name without an extension gains
 * one.
 */
#include "app/formats/sh_sidecar_file.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(SHSidecarPath, ReplacesTheLastExtension) {
  EXPECT_EQ(shSidecarPath("/a/garden.splat"), "/a/garden.shbin");
  EXPECT_EQ(shSidecarPath("/a/garden.v2.ply"), "/a/garden.v2.shbin");
  EXPECT_EQ(shSidecarPath("/a/garden"), "/a/garden.shbin");
}

}  // namespace
}  // namespace nimbrel
