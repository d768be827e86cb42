/*
 * Builds RAD files in memory and checks what the reader makes of them: the head, the decoded
 * values, the packed scene, and the exact code and message of each refusal. Small files come from
 * headerOnly as magic, length and JSON. Files with chunks start as a RADTestFile, which a test
 * edits before assembleRADFile turns it into bytes, so damage is placed in one known field. Those
 * bytes then go through answerRADHead, readRADHeader, decodeRADContainerValues or
 * decodeRADContainer, and the results are compared with the source splats or with a second decode.
 * The tests share no state, so they can run in any order.
 */
#include "app/rad/rad_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <algorithm>

#include "app/rad/rad_codec.h"
#include "app/rad/rad_errors.h"
#include "app/rad/rad_test_expect.h"
#include "app/rad/rad_test_file.h"
#include "app/rad/raw_deflate.h"
#include "app/splat/byte_cursor.h"
#include "app/splat/half.h"
#include "app/splat/pack_splat.h"
#include "platform/head-read/head_answer_test_support.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Writes the 4 magic bytes, the JSON length as a little-endian u32, then the JSON itself. Nothing
// pads the end, so the file stops at 8 + L, which can lie before radChunksStart(L); a caller that
// appends a chunk has to pad first, as tailEntry does further down.
Bytes headerOnly(const std::string& metaJson) {
  Bytes out{'R', 'A', 'D', '0'};
  const auto n = static_cast<std::uint32_t>(metaJson.size());
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
  out.insert(out.end(), metaJson.begin(), metaJson.end());
  return out;
}

// Compares bit patterns rather than numbers: 0 and -0 differ, and two identical NaNs match. This
// lets the tests demand that a record is exactly the empty Splat{} or exactly what the packing
// gives.
bool sameBytes(const Splat& a, const Splat& b) { return std::memcmp(&a, &b, sizeof(Splat)) == 0; }

// One chunk with base 0 and the same count as the scene, so it covers every splat and the
// properties alone decide the result. The property data must be encoded for exactly `count`
// splats. No chunk list is set here; tests that need a particular one write meta["chunks"]
// themselves.
RADTestFile oneChunkFile(std::int64_t count, std::vector<RADTestProperty> props) {
  RADTestFile file;
  file.meta = {{"version", 1}, {"type", "gsplat"}, {"count", count}};
  RADTestChunk chunk;
  chunk.header = {{"version", 1}, {"base", 0}, {"count", count}};
  chunk.properties = std::move(props);
  file.chunks.push_back(chunk);
  return file;
}

// The head answers as the whole file does from any prefix, or asks for more of it: metadata in the
// first read or far past it is taken (the whole-file road holds the file anyway), and a file that
// ends first is refused in readRADHeader's words.
TEST(RADReader, HeadAnswersFromAnyPrefixAsFromTheWholeFile) {
  // Makes metadata of exactly `metadataBytes` bytes by filling "pad" with x; the 2 taken off are
  // the closing quote and brace. The argument must be at least the fixed text plus 2, or the
  // unsigned subtraction wraps round. Both 100000 and 2000000 are multiples of 8, so the chunk
  // area starts right at the file's end, at 100008 and 2000008.
  const auto padded = [](std::size_t metadataBytes) {
    std::string json = R"({"version":1,"type":"gsplat","count":0,"chunks":[],"pad":")";
    return headerOnly(json + std::string(metadataBytes - json.size() - 2, 'x') + "\"}");
  };
  // 700 splats at 256 a chunk make chunks of 256, 256 and 188, hence the 3 chunks in the expected
  // text.
  const Bytes scene = assembleRADFile(makeTestFile(makeTestSplats(700, 0, false, 3), 256));
  const Bytes good = headerOnly(R"({"version":1,"type":"gsplat","count":0,"chunks":[]})");
  // Flattens an answer into one line of text, so that a success and a refusal can be compared in
  // the same way and a mismatch prints readably.
  const auto read = [](headread::HeadSource& file) {
    return headread::testing::asText(answerRADHead(file), [](const RADMetadataRead& head) {
      return "count " + std::to_string(head.meta.count) + " chunks " + std::to_string(head.meta.chunks.size()) +
             " from " + std::to_string(head.chunksStart) + " through " + std::to_string(head.declaredBytes);
    });
  };
  // `whole` is the answer the complete file must give. For the scene, the chunk start is worked
  // out from the metadata length stored at byte 4, and the declared bytes equal the file size
  // because the last chunk ends the file.
  const struct {
    const char* name;
    Bytes file;
    std::string whole;
  } cases[] = {
      {"a scene", scene, "count 700 chunks 3 from " + std::to_string(radChunksStart(splat::u32LEAt(scene, 4))) +
                             " through " + std::to_string(scene.size())},
      {"metadata past the first read", padded(100000), "count 0 chunks 0 from 100008 through 100008"},
      {"metadata of 2 MB", padded(2000000), "count 0 chunks 0 from 2000008 through 2000008"},
      {"bad magic", [&] { Bytes b = padded(100000); b[3] = '1'; return b; }(), "refused: RAD: bad magic 0x31444152"},
      {"a file ending in its metadata", Bytes(good.begin(), good.end() - 1), "refused: RAD: truncated metadata"},
      {"7 bytes", Bytes(good.begin(), good.begin() + 7), "refused: RAD: file too small"},
      // In the paged reader's words for an empty source, so every program says the same of it.
      {"empty", Bytes(), "refused: RAD: failed to read metadata: the file is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is passed explicitly because the bytes are binary: a view built from the pointer
    // alone would stop at the first zero byte.
    const std::string_view bytes(reinterpret_cast<const char*>(c.file.data()), c.file.size());
    EXPECT_EQ(headread::testing::expectPrefixesAnswerAsWhole(bytes, read), c.whole);
  }
}

// The table also pins the order of the checks. "version first" has both a wrong version and a
// wrong type and must report the version. In "count beyond chunks" two entries can hold 2 x 65536
// = 131072 splats, so 131073 is the smallest count that is refused.
TEST(RADReader, HeaderErrorTable) {
  struct Case { const char* name; Bytes file; int code; std::string message; };
  const Bytes good = headerOnly(R"({"version":1,"type":"gsplat","count":0,"chunks":[]})");
  // The magic is printed as a little-endian number, so the bytes R, A, D, 1 read as 0x31444152
  // with the last character first.
  const std::vector<Case> cases = {
      {"7 bytes", Bytes(good.begin(), good.begin() + 7), 10, "RAD: file too small"},
      {"RAD1", [] { Bytes b = headerOnly("{}"); b[3] = '1'; return b; }(), 11, "RAD: bad magic 0x31444152"},
      {"L past end", Bytes(good.begin(), good.end() - 1), 12, "RAD: truncated metadata"},
      {"version first", headerOnly(R"({"version":2,"type":"x","count":0,"chunks":[]})"), 13, "RAD: unsupported version 2"},
      {"type case", headerOnly(R"({"version":1,"type":"GSPLAT","count":0,"chunks":[]})"), 14, "RAD: unsupported type GSPLAT"},
      // Control characters from the file are escaped, so the message stays one harmless line.
      {"type with control bytes", headerOnly(R"({"version":1,"type":"g\nsp\u001b[2Jlat\u007f","count":0,"chunks":[]})"), 14, "RAD: unsupported type g\\x0asp\\x1b[2Jlat\\x7f"},
      {"negative count", headerOnly(R"({"version":1,"type":"gsplat","count":-1,"chunks":[]})"), 20, "RAD: chunk count out of range"},
      {"count beyond chunks", headerOnly(R"({"version":1,"type":"gsplat","count":131073,"chunks":[{"offset":0,"bytes":0},{"offset":0,"bytes":0}]})"), 20, "RAD: chunk count out of range"},
  };
  for (const Case& c : cases) EXPECT_TRUE(failsWithRAD([&] { readRADHeader(c.file); }, c.code, c.message)) << c.name;
  // JSON decoder errors come through in their own domain.
  EXPECT_TRUE(failsWith([] { readRADHeader(headerOnly(R"({"version":1,"type":"gsplat","count":0})")); }, "JSON", kJSONMissingKey, ""));
  EXPECT_TRUE(failsWith([] { readRADHeader(headerOnly(R"({"version":1,"type":"gsplat","count":"3","chunks":[]})")); }, "JSON", kJSONTypeMismatch, ""));
  // This count is 2^64 - 1, which does not fit a signed 64-bit integer. It must be refused as a
  // wrong type; if it wrapped to -1 it would instead fail as a count out of range, with code 20.
  EXPECT_TRUE(failsWith([] { readRADHeader(headerOnly(R"({"version":1,"type":"gsplat","count":18446744073709551615,"chunks":[]})")); }, "JSON", kJSONTypeMismatch, ""));
  EXPECT_TRUE(failsWith([] { readRADHeader(headerOnly("{nope")); }, "JSON", kJSONSyntax, ""));

  // An unknown key is ignored and absent optional keys stay unset. A count of 3 with an empty
  // chunk list is accepted, and SplatsNoChunkCoversDrawNothing relies on that.
  const RADMeta meta = readRADHeader(headerOnly(R"({"version":1,"type":"gsplat","count":3,"chunks":[],"extra":[1]})"));
  EXPECT_FALSE(meta.lodTree);
  EXPECT_FALSE(meta.splatEncoding);
  EXPECT_EQ(meta.count, 3);
}

// The 8 bytes of magic and length count towards the rounding. L = 8 ends at 16 and needs no
// padding, while L = 9 ends at 17 and moves up to 24.
TEST(RADReader, ChunkAreaStartsAtTheNextMultipleOfEight) {
  EXPECT_EQ(radChunksStart(0), 8);
  EXPECT_EQ(radChunksStart(1), 16);
  EXPECT_EQ(radChunksStart(8), 16);
  EXPECT_EQ(radChunksStart(9), 24);
  EXPECT_EQ(radChunksStart(100), 112);
}

// Each tolerance is half a step of the stored encoding plus a little for float rounding, so a
// decoder that is off by one code fails. The chunks hold 128, 128 and 44 splats, which also checks
// that each chunk lands at its own base.
TEST(RADReader, WholeFileRoundTripKeepsValuesWithinTheirSteps) {
  const RADTestSplats s = makeTestSplats(300, 3, true, 5);
  const Bytes file = assembleRADFile(makeTestFile(s, 128));
  const RADSplatValues v = decodeRADContainerValues(file, INT64_MAX, true);
  ASSERT_EQ(v.count, 300);
  // 900 is 300 splats of 3 components. Centres must come back exactly. Colours have steps of
  // 1/255, and scales are compared as logarithms because their steps of 21/254 are even in the
  // logarithm, not in the size.
  for (std::size_t i = 0; i < 900; ++i) {
    EXPECT_EQ(v.centers[i], s.centers[i]);
    EXPECT_NEAR(v.colors[i], s.colors[i], 0.5f / 255.0f + 1e-6f);
    EXPECT_NEAR(std::log(v.scales[i]), std::log(s.scales[i]), 21.0f / 254.0f * 0.5f + 1e-5f);
  }
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_NEAR(v.opacities[i], s.opacities[i], 1.0f / 255.0f + 1e-6f);  // r8 over 0..2
    // q and -q are the same rotation, so the sign of the dot product is dropped. A value of 0.995
    // is the cosine of half the angle between the two, which allows an error of about 11.5
    // degrees.
    const float* q = &v.rotations[4 * i];
    const float* r = &s.rotations[4 * i];
    EXPECT_GT(std::fabs(q[0] * r[0] + q[1] * r[1] + q[2] * r[2] + q[3] * r[3]), 0.995f);
    EXPECT_EQ(v.childCounts[i], s.childCounts[i]);
    EXPECT_EQ(v.childStarts[i], s.childStarts[i]);
  }
  // Bands hold 9, 15 and 21 floats per splat, 45 in all, the same 45 that the packed scene's
  // coefficient count is checked against below.
  for (std::size_t band = 0; band < 3; ++band) {
    ASSERT_EQ(v.shBands[band].size(), s.sh[band].size());
    for (std::size_t k = 0; k < s.sh[band].size(); ++k) EXPECT_NEAR(v.shBands[band][k], s.sh[band][k], 0.5f / 127.0f + 1e-6f);
  }

  const RADDecodedScene scene = decodeRADContainer(file, INT64_MAX, true);
  ASSERT_EQ(scene.splats.size(), 300u);
  EXPECT_EQ(scene.shDegree, 3);
  ASSERT_TRUE(scene.shCoefficients);
  EXPECT_EQ(scene.shCoefficients->size(), 300u * 45u);
  ASSERT_TRUE(scene.lodNodes);
  EXPECT_EQ((*scene.lodNodes)[0].childCount, 2);
  EXPECT_EQ((*scene.lodNodes)[0].childStart, 1u);
  // Packing the decoded values by hand must give the same bytes as decodeRADContainer, which ties
  // the value-level road and the scene road together. The list of non-finite splats has to come
  // from the same values that are packed.
  const std::vector<Splat> packed = packRADSplats(v, findRADNonFiniteSplats(v));
  for (std::size_t i = 0; i < 300; ++i) EXPECT_TRUE(sameBytes(scene.splats[i], packed[i])) << i;
  // The file does carry child links, but the nodes are built only on request.
  EXPECT_FALSE(decodeRADContainer(file, INT64_MAX, false).lodNodes);
}

// With chunks of 128, a limit of 150 takes all of chunk 0 and the first 22 splats of chunk 1, and
// leaves chunk 2 out. The capped arrays must equal the front of the full decode: 150 x 3 centre
// floats and 150 x 9 floats of the first SH band.
TEST(RADReader, CappedLoadDecodesTheCoveredPartOfACutChunk) {
  const RADTestSplats s = makeTestSplats(300, 1, false, 9);
  const Bytes file = assembleRADFile(makeTestFile(s, 128));
  const RADSplatValues whole = decodeRADContainerValues(file, INT64_MAX, false);
  const RADSplatValues capped = decodeRADContainerValues(file, 150, false);
  ASSERT_EQ(capped.count, 150);
  EXPECT_EQ(capped.centers, std::vector<float>(whole.centers.begin(), whole.centers.begin() + 450));
  EXPECT_EQ(capped.opacities, std::vector<float>(whole.opacities.begin(), whole.opacities.begin() + 150));
  EXPECT_EQ(capped.shBands[0], std::vector<float>(whole.shBands[0].begin(), whole.shBands[0].begin() + 150 * 9));
  // A limit of 0 gives an empty scene and no error; the refusal of a scene without usable splats
  // does not apply when none were asked for.
  EXPECT_EQ(decodeRADContainer(file, 0, false).splats.size(), 0u);
}

TEST(RADReader, SplatsNoChunkCoversDrawNothing) {
  // Three splats, no chunks: initial values, but with opacity 0 rather than a white blob.
  const RADDecodedScene scene = decodeRADContainer(headerOnly(R"({"version":1,"type":"gsplat","count":3,"chunks":[]})"), 10, false);
  // The limit of 10 is above the count, so the smaller number, 3, sets the size.
  ASSERT_EQ(scene.splats.size(), 3u);
  EXPECT_EQ(scene.shDegree, 0);
  EXPECT_FALSE(scene.shCoefficients);
  // The values a splat starts with before a chunk writes to it: centre at the origin, scale and
  // colour 1, identity rotation. Only the opacity is brought down to 0.
  const Splat expected = packSplat({0, 0, 0}, {1, 1, 1}, {0, 0, 0, 1}, {1, 1, 1}, 0.0f);
  for (const Splat& splat : scene.splats) EXPECT_TRUE(sameBytes(splat, expected));
  EXPECT_EQ(halfToFloat(scene.splats[0].color.a), 0.0f);
}

// `values` (N x C, splat-major) as an "f32" block, which holds any float as it is.
std::vector<std::uint8_t> planarF32(const std::vector<float>& values, int components, std::int64_t n) {
  // `values` must hold exactly n x components floats, since both indexes below are derived from
  // those two numbers.
  std::vector<std::uint8_t> out(values.size() * 4);
  for (std::int64_t i = 0; i < n; ++i) {
    for (int c = 0; c < components; ++c) {
      // Turns splat order into component order: all first components, then all second ones. With n
      // = 72 and 3 components, splat 22's second component is read from float 22 * 3 + 1 = 67 and
      // written to float 72 + 22 = 94. The bits are copied untouched, so NaN and infinity survive.
      std::memcpy(&out[4 * static_cast<std::size_t>(c * n + i)], &values[static_cast<std::size_t>(i * components + c)], 4);
    }
  }
  return out;
}

// A RAD writer never stores a value that is not finite, so one in the file is damage. Whatever
// field holds it, that splat is left out (the empty record, which draws nothing) and counted while
// the rest of the scene loads; the export's check refuses the file with the count and the first
// such splat (scene index).
TEST(RADReader, ASplatWithAValueThatIsNotFiniteIsLeftOutAndCounted) {
  const float nan = std::nanf(""), inf = INFINITY;
  // `components` is the number of floats stored per splat. Orientation has 3 here although a
  // decoded rotation has 4.
  const struct {
    const char* property;
    int components;
    float value;
  } fields[] = {
      {"center", 3, nan}, {"alpha", 1, inf}, {"rgb", 3, -inf}, {"scales", 3, nan},
      {"orientation", 3, nan}, {"sh1", 9, inf}, {"sh2", 15, nan}, {"sh3", 21, -inf},
  };
  const RADTestSplats s = makeTestSplats(200, 3, true, 3);
  // With 128 splats a chunk, the second chunk starts at 128 and holds the other 72. Splat 150 is
  // its splat 22, so an index local to the chunk cannot be mistaken for a scene index.
  const std::int64_t damaged = 150, chunkBase = 128, chunkCount = 72;
  for (const auto& f : fields) {
    SCOPED_TRACE(f.property);
    // The field of the second chunk, splats 128 to 199, stored whole as floats with one poked.
    const std::string name = f.property;
    // Null means the field has no plain array to copy from: orientation reads the first 3 of every
    // 4 rotation floats, and an SH band is picked by the digit in its name, so "sh2" gives index
    // 1.
    const std::vector<float>* source = name == "center" ? &s.centers : name == "alpha" ? &s.opacities
                                     : name == "rgb" ? &s.colors : name == "scales" ? &s.scales : nullptr;
    std::vector<float> values(static_cast<std::size_t>(chunkCount * f.components));
    for (std::int64_t i = 0; i < chunkCount; ++i) {
      for (int c = 0; c < f.components; ++c) {
        const auto at = static_cast<std::size_t>(i * f.components + c);
        const auto scene = static_cast<std::size_t>(chunkBase + i);
        if (source) values[at] = (*source)[scene * static_cast<std::size_t>(f.components) + static_cast<std::size_t>(c)];
        else if (name == "orientation") values[at] = s.rotations[scene * 4 + static_cast<std::size_t>(c)];
        else values[at] = s.sh[static_cast<std::size_t>(name[2] - '1')][scene * static_cast<std::size_t>(f.components) + static_cast<std::size_t>(c)];
      }
    }
    // Starts from a fresh file each time and replaces only this one property of the second chunk,
    // so two files made here differ only by the values passed in.
    const auto fileWith = [&](const std::vector<float>& stored) {
      RADTestFile file = makeTestFile(s, 128);
      for (RADTestProperty& p : file.chunks[1].properties) {
        if (p.property != name) continue;
        p = radTestProperty(name, "f32", planarF32(stored, f.components, chunkCount));
        p.gz = false;  // stored plain: the inflate's size rule knows "f32" rotations as no bytes
      }
      return assembleRADFile(file);
    };
    // The baseline stores the field as f32 too. Comparing with the usual encoding would show
    // rounding differences in the whole second chunk and hide what one bad value does.
    const RADDecodedScene clean = decodeRADContainer(fileWith(values), INT64_MAX, true);
    EXPECT_EQ(clean.nonFiniteSplats, 0);
    // Pokes the second component of splat 22 in the chunk, or the only one where there is just
    // one, since 1 % 1 is 0. For a centre that is float 22 * 3 + 1 = 67, for alpha float 22.
    values[static_cast<std::size_t>((damaged - chunkBase) * f.components + 1 % f.components)] = f.value;
    const Bytes bytes = fileWith(values);

    const RADDecodedScene scene = decodeRADContainer(bytes, INT64_MAX, true);
    ASSERT_EQ(scene.splats.size(), 200u);
    EXPECT_EQ(scene.nonFiniteSplats, 1);
    // Shows that the splat had a real record before the damage; without this, finding an empty
    // record there afterwards would prove nothing.
    EXPECT_FALSE(sameBytes(clean.splats[damaged], Splat{}));
    for (std::size_t i = 0; i < 200; ++i) {
      EXPECT_TRUE(sameBytes(scene.splats[i], i == static_cast<std::size_t>(damaged) ? Splat{} : clean.splats[i])) << i;
    }
    // The value-level decode lets the damage through and leaves finding it to the caller, who must
    // run findRADNonFiniteSplats or checkRADValuesFinite before relying on the numbers.
    const RADSplatValues v = decodeRADContainerValues(bytes, INT64_MAX, true);
    EXPECT_EQ(findRADNonFiniteSplats(v).count, 1);
    EXPECT_EQ(findRADNonFiniteSplats(v).first, damaged);
    EXPECT_TRUE(failsWithRAD([&] { checkRADValuesFinite(v); }, 23,
                             "RAD: 1 splat has values that are not finite (splat 150)"));
  }
}

// A scene none of whose splats can be drawn (each with a value that is not finite, or beyond 1e9)
// would load as an empty view that claims success: refused with code 22. One such splat among
// usable ones draws nothing, the rest load; beyond 1e9 is not counted as damage.
TEST(RADReader, ASceneWithNoUsableSplatIsRefused) {
  const float nan = std::nanf(""), inf = INFINITY;
  // `nonFinite` counts only NaN and infinite values, so the 2e9 rows have 0 there even though
  // their splats draw nothing. An empty message means that checkRADValuesFinite accepts the
  // values.
  const struct {
    const char* name;
    std::function<void(RADTestSplats&)> damage;
    bool refused;
    std::int64_t nonFinite;
    std::string message;
  } cases[] = {
      {"every centre NaN", [&](RADTestSplats& s) { std::fill(s.centers.begin(), s.centers.end(), nan); }, true, 200,
       "RAD: 200 splats have values that are not finite (splat 0)"},
      {"one coordinate of each splat infinite",
       [&](RADTestSplats& s) { for (std::size_t i = 0; i < s.centers.size(); i += 3) s.centers[i + 1] = -inf; }, true,
       200, "RAD: 200 splats have values that are not finite (splat 0)"},
      {"every centre beyond 1e9",
       [&](RADTestSplats& s) { for (std::size_t i = 0; i < s.centers.size(); i += 3) s.centers[i] = 2e9f; }, true, 0, ""},
      {"all but the last centre NaN", [&](RADTestSplats& s) { std::fill(s.centers.begin(), s.centers.end() - 3, nan); },
       false, 199, "RAD: 199 splats have values that are not finite (splat 0)"},
      {"one centre beyond 1e9", [&](RADTestSplats& s) { s.centers[4] = 2e9f; }, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RADTestSplats s = makeTestSplats(200, 1, true, 3);
    c.damage(s);
    const Bytes file = assembleRADFile(makeTestFile(s, 128));
    if (c.refused) {
      // Both roads must refuse, with and without the LOD nodes, so the check cannot sit in the
      // packing step alone.
      EXPECT_TRUE(failsWithRAD([&] { decodeRADContainerValues(file, INT64_MAX, true); }, 22,
                               "RAD: every splat has values that are not finite or beyond 1e9"));
      EXPECT_TRUE(failsWithRAD([&] { decodeRADContainer(file, INT64_MAX, false); }, 22,
                               "RAD: every splat has values that are not finite or beyond 1e9"));
      continue;
    }
    const RADDecodedScene scene = decodeRADContainer(file, INT64_MAX, true);
    ASSERT_EQ(scene.splats.size(), 200u);
    EXPECT_EQ(scene.nonFiniteSplats, c.nonFinite);
    const RADSplatValues values = decodeRADContainerValues(file, INT64_MAX, true);
    for (std::size_t i = 0; i < 200; ++i) {
      // radSplatUsable is compared with a rule worked out from the source centres. One comparison
      // is enough for NaN, infinity and 2e9 alike, because a NaN compared with anything is false.
      // Centres are the only field damaged in this test.
      const bool usable = radSplatUsable(values, static_cast<std::int64_t>(i));
      const float* centre = &s.centers[3 * i];
      EXPECT_EQ(usable, std::all_of(centre, centre + 3, [](float x) { return std::fabs(x) < 1e9f; })) << i;
      if (!usable) {
        EXPECT_TRUE(sameBytes(scene.splats[i], Splat{})) << i;  // draws nothing
      }
    }
    if (c.message.empty()) {
      EXPECT_NO_THROW(checkRADValuesFinite(values));
    } else {
      EXPECT_TRUE(failsWithRAD([&] { checkRADValuesFinite(values); }, 23, c.message));
    }
  }
}

TEST(RADReader, ChunkStructureErrorTable) {
  const RADTestSplats s = makeTestSplats(4, 0, false, 1);
  // Applies one edit to a sound file of four splats in a single chunk, so each row differs from a
  // readable file in one respect.
  auto build = [&](std::function<void(RADTestFile&)> edit) {
    RADTestFile f = makeTestFile(s, 4);
    edit(f);
    return assembleRADFile(f);
  };
  // Replaces the chunk list with a single entry; negative `bytes` stands for the chunk's true
  // size. That size is read from a first assembly. Offsets count from the chunk area's start, so
  // they stay right even if the new list changes the metadata's length.
  auto withEntry = [&](std::int64_t offset, std::int64_t bytes) {
    RADTestFile f = makeTestFile(s, 4);
    const Bytes plain = assembleRADFile(f);
    const RADMeta meta = readRADHeader(plain);
    f.meta["chunks"] = json::array({{{"offset", offset}, {"bytes", bytes < 0 ? meta.chunks[0].bytes : bytes}}});
    return assembleRADFile(f);
  };
  // One chunk listed 3,000 times lets the count claim 100,000 splats; the table is refused.
  auto repeated = [&](int times, std::int64_t shift) {
    // The first entry starts at 0 and the others at `shift`: 0 repeats the chunk, 8 starts inside
    // it. Two entries could hold 131072 splats, so the claimed 100000 passes the count check and
    // it is the overlap that gets refused.
    RADTestFile f = makeTestFile(s, 4);
    const RADMeta meta = readRADHeader(assembleRADFile(f));
    f.meta["count"] = 100000;
    json entries = json::array();
    for (int i = 0; i < times; ++i) {
      entries.push_back({{"offset", i == 0 ? 0 : shift}, {"bytes", meta.chunks[0].bytes}});
    }
    f.meta["chunks"] = entries;
    return assembleRADFile(f);
  };
  struct Case { const char* name; Bytes file; std::int64_t limit; int code; std::string message; };
  Bytes misspelt = assembleRADFile(makeTestFile(s, 4));
  // Uses only the two low bytes of the metadata length, which is enough while the metadata stays
  // under 64 KiB.
  const std::int64_t chunk0 = radChunksStart(misspelt[4] | (misspelt[5] << 8));
  // Spoils the last letter of the chunk's magic. The row runs with a limit of 0, so the magic must
  // be checked even for a chunk whose splats are not wanted.
  misspelt[static_cast<std::size_t>(chunk0) + 3] = 'X';
  Bytes tailEntry = headerOnly(R"({"version":1,"type":"gsplat","count":0,"chunks":[{"offset":0,"bytes":4}]})");
  while (tailEntry.size() % 8) tailEntry.push_back(0);
  // The padding above brings the chunk to radChunksStart. It consists of its magic alone, so
  // reading the length that should follow runs off the end.
  tailEntry.insert(tailEntry.end(), {'R', 'A', 'D', 'C'});
  // The last chunk reaches 8 bytes past the file's end: the file is cut short, said in the words
  // every reader gives it.
  const Bytes pastEnd = withEntry(8, -1);
  // Several rows guard the arithmetic. An offset of INT64_MAX, or a property offset of INT64_MAX -
  // 2, would overflow if an offset and a size were simply added and then compared with the end. A
  // payload length of all ones would be -1 if read as signed. The 16-byte entry must be held to
  // its own size although the file has more bytes after it.
  const std::vector<Case> cases = {
      {"past end", pastEnd, 10, 15,
       "RAD: chunk out of range: the file is cut short: its header declares " + std::to_string(pastEnd.size() + 8) +
           " bytes, the file holds " + std::to_string(pastEnd.size())},
      {"offset overflow", withEntry(INT64_MAX, 1), 10, 15, "RAD: chunk out of range"},
      {"negative offset", withEntry(-1000, 8), 10, 15, "RAD: chunk out of range"},
      {"one chunk listed 3000 times", repeated(3000, 0), 10, 15, "RAD: chunk out of range"},
      {"second entry inside the first", repeated(2, 8), 10, 15, "RAD: chunk out of range"},
      {"misspelt RADC, skipped chunk", misspelt, 0, 16, "RAD: expected RADC chunk"},
      {"tiny chunk at end", tailEntry, 0, 61, "RAD: out-of-bounds u32 read"},
      {"chunk shorter than its JSON", withEntry(0, 16), 10, 17, "RAD: truncated chunk metadata"},
      {"chunk version", build([](RADTestFile& f) { f.chunks[0].header["version"] = 3; }), 10, 18, "RAD: unsupported chunk version 3"},
      {"payload length", build([](RADTestFile& f) { f.chunks[0].payloadLength = 1u << 20; }), 10, 19, "RAD: chunk payload out of range"},
      {"payload length sign", build([](RADTestFile& f) { f.chunks[0].payloadLength = ~0ull; }), 10, 19, "RAD: chunk payload out of range"},
      {"chunk count too big", build([](RADTestFile& f) { f.chunks[0].header["count"] = 65537; f.meta["count"] = 65537; }), 10, 20, "RAD: chunk count out of range"},
      {"chunk count past scene", build([](RADTestFile& f) { f.chunks[0].header["count"] = 5; }), 10, 20, "RAD: chunk count out of range"},
      {"property past payload", build([](RADTestFile& f) { f.chunks[0].properties[0].bytes = 10000; }), 10, 21, "RAD: property out of range"},
      {"negative property bytes", build([](RADTestFile& f) { f.chunks[0].properties[0].bytes = -1; }), 10, 21, "RAD: property out of range"},
      {"property offset overflow", build([](RADTestFile& f) { f.chunks[0].properties[0].offset = INT64_MAX - 2; }), 10, 21, "RAD: property out of range"},
      {"negative property offset", build([](RADTestFile& f) { f.chunks[0].properties[1].offset = -8; }), 10, 21, "RAD: property out of range"},
      {"corrupt unknown property", build([](RADTestFile& f) {
         // The reader has no use for this property, yet its data must still inflate: a block that
         // cannot be read fails the file whatever its name.
         RADTestProperty p = radTestProperty("mystery", "f32", {});
         p.stored = Bytes{0xFF, 0xFF, 0xFF, 0xFF};
         f.chunks[0].properties.push_back(p);
       }), 10, 54, ""},
  };
  for (const Case& c : cases) EXPECT_TRUE(failsWithRAD([&] { decodeRADContainer(c.file, c.limit, true); }, c.code, c.message)) << c.name;
  // The paged read starts from the same header check.
  EXPECT_TRUE(failsWithRAD([&] { readRADHeader(repeated(3000, 0)); }, 15, "RAD: chunk out of range"));
}

// A file of `chunks` chunks of 64 splats each.
RADTestFile manyChunks(int chunks) {
  return makeTestFile(makeTestSplats(64 * chunks, 1, true, 21), 64);
}

TEST(RADReader, FirstFailureInListOrderIsRaisedWhateverChunkFailsFirstInTime) {
  // Chunks decode side by side; the error raised must still be the first one in list order,
  // whether it comes from a header or from a block.
  const auto corruptBlock = [](RADTestFile& f, std::size_t chunk) {
    // Four 0xFF bytes do not inflate, which gives code 54. The bad version below gives 18, so the
    // code shows which chunk's failure was raised.
    f.chunks[chunk].properties[0].stored = Bytes{0xFF, 0xFF, 0xFF, 0xFF};
  };
  const auto badVersion = [](RADTestFile& f, std::size_t chunk) { f.chunks[chunk].header["version"] = 7; };
  struct Case { const char* name; std::function<void(RADTestFile&)> edit; int code; };
  // In each row with two failures, the expected code belongs to the lower chunk number. In the
  // third row both failures are in blocks, so chunk 2 gets a property size beyond its payload,
  // code 21, to tell it from chunk 25's 54.
  const std::vector<Case> cases = {
      {"block at 3, header at 20", [&](RADTestFile& f) { corruptBlock(f, 3); badVersion(f, 20); }, 54},
      {"header at 3, block at 20", [&](RADTestFile& f) { badVersion(f, 3); corruptBlock(f, 20); }, 18},
      {"blocks at 25 and 2", [&](RADTestFile& f) { corruptBlock(f, 25); f.chunks[2].properties[1].bytes = 1 << 20; }, 21},
      {"last chunk only", [&](RADTestFile& f) { corruptBlock(f, 31); }, 54},
  };
  for (const Case& c : cases) {
    RADTestFile f = manyChunks(32);
    c.edit(f);
    const Bytes file = assembleRADFile(f);
    // Which chunk fails first in time can change from run to run, so one pass could succeed by
    // luck.
    for (int run = 0; run < 5; ++run) {
      EXPECT_TRUE(failsWithRAD([&] { decodeRADContainer(file, INT64_MAX, true); }, c.code)) << c.name;
    }
  }
}

TEST(RADReader, ChunksCoveringTheSameSplatsLeaveTheLaterOneInListOrder) {
  // Chunk A covers splats 0..3 with opacity codes 10, B covers 2..3 with codes 200; whichever
  // lies first in the file, the later entry of the chunk list wins.
  const std::int64_t n = 4;
  RADTestChunk a;
  a.header = {{"version", 1}, {"base", 0}, {"count", 4}};
  a.properties = {radTestProperty("alpha", "r8", Bytes(4, 10), 0.0f, 1.0f)};
  RADTestChunk b;
  b.header = {{"version", 1}, {"base", 2}, {"count", 2}};
  b.properties = {radTestProperty("alpha", "r8", Bytes(2, 200), 0.0f, 1.0f)};
  const float low = 10.0f / 255.0f, high = 200.0f / 255.0f;
  for (bool bLast : {true, false}) {
    RADTestFile f;
    f.meta = {{"version", 1}, {"type", "gsplat"}, {"count", n}};
    f.chunks = {a, b};
    Bytes file = assembleRADFile(f);
    // Only the list order changes, not the order of the chunks in the file, so a decoder that went
    // by file position would fail here.
    if (!bLast) {
      // The same bytes with the chunk list reversed.
      RADMeta meta = readRADHeader(file);
      json entries = json::array();
      for (auto it = meta.chunks.rbegin(); it != meta.chunks.rend(); ++it) entries.push_back({{"offset", it->offset}, {"bytes", it->bytes}});
      f.meta["chunks"] = entries;
      file = assembleRADFile(f);
    }
    const RADSplatValues v = decodeRADContainerValues(file, n, false);
    // A covers all four splats, so when it is listed last nothing of B remains. When B is last it
    // replaces only splats 2 and 3.
    const std::vector<float> expected = bLast ? std::vector<float>{low, low, high, high} : std::vector<float>{low, low, low, low};
    EXPECT_EQ(v.opacities, expected) << (bLast ? "B listed last" : "A listed last");
  }
}

TEST(RADReader, PropertyRulesTable) {
  const std::int64_t n = 2;
  // sh1 and sh3 without sh2: the bands keep their places; the missing band is zeros.
  std::vector<float> sh1(n * 9), sh3(n * 21);
  // 0.5 x 127 = 63.5 is stored as 64 and -0.25 x 127 = -31.75 as -32, which is where the expected
  // 64/127 and -32/127 come from.
  for (std::size_t i = 0; i < sh1.size(); ++i) sh1[i] = 0.5f;
  for (std::size_t i = 0; i < sh3.size(); ++i) sh3[i] = -0.25f;
  RADTestFile f = oneChunkFile(n, {radTestProperty("sh1", "s8", encodeS8(sh1, 9, n, 1.0f), -1.0f, 1.0f),
                                   radTestProperty("sh3", "s8", encodeS8(sh3, 21, n, 1.0f), -1.0f, 1.0f)});
  RADDecodedScene scene = decodeRADContainer(assembleRADFile(f), n, false);
  EXPECT_EQ(scene.shDegree, 3);
  ASSERT_EQ(scene.shCoefficients->size(), static_cast<std::size_t>(n * 45));
  // Reads the second splat, whose 45 coefficients start at 45: 0 to 8 are sh1, 9 to 23 the absent
  // sh2, and 24 to 44 sh3. If the bands were closed up, sh3 would start at 9.
  for (std::size_t k = 0; k < 45; ++k) {
    const float expected = k < 9 ? 64.0f / 127.0f : k < 24 ? 0.0f : -32.0f / 127.0f;
    EXPECT_FLOAT_EQ((*scene.shCoefficients)[45 + k], expected) << k;
  }

  // child_count stored as u32 is skipped; negative scales give size 0; no scales gives size 2.
  RADTestFile g = oneChunkFile(n, {radTestProperty("child_count", "u32", encodeU32(std::vector<std::uint32_t>{1, 1}, 1, n)),
                                   radTestProperty("child_start", "u32", encodeU32(std::vector<std::uint32_t>{1, 0}, 1, n))});
  // Node 0's link to node 1 would be valid, so its child count of 0 can only come from the
  // property being skipped.
  scene = decodeRADContainer(assembleRADFile(g), n, true);
  EXPECT_EQ((*scene.lodNodes)[0].childCount, 0);
  EXPECT_EQ(halfToFloat((*scene.lodNodes)[0].sizeHalf), 2.0f);
  // The six floats lie component by component, so splat 0 has scales -1, -1, -3 and splat 1 has
  // -2, -2, -4.
  RADTestFile neg = oneChunkFile(n, {radTestProperty("scales", "f32", [] {
    Bytes b;
    for (float v : {-1.0f, -2.0f, -1.0f, -2.0f, -3.0f, -4.0f}) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    return b;
  }())});
  scene = decodeRADContainer(assembleRADFile(neg), n, true);
  // Compares the raw half bits, so the size must be plain zero; negative zero would have its sign
  // bit set.
  EXPECT_EQ((*scene.lodNodes)[1].sizeHalf, 0);

  // "GZ" in capitals is inflated; any other compression text is read as stored.
  const Bytes alpha = encodeR8(std::vector<float>{0.0f, 1.0f}, 1, n, 0.0f, 1.0f);
  // The data really is compressed here and only the label is in capitals. The other property is
  // stored plain under an unknown label, so inflating it would fail. Opacities 0 and 1 are the end
  // codes of their range and come back exactly.
  RADTestProperty upper = radTestProperty("alpha", "r8", alpha, 0.0f, 1.0f);
  upper.compression = "GZ";
  RADTestProperty other = radTestProperty("alpha", "r8", alpha, 0.0f, 1.0f);
  other.gz = false;
  other.compression = "zip";
  for (const RADTestProperty& p : {upper, other}) {
    const RADSplatValues v = decodeRADContainerValues(assembleRADFile(oneChunkFile(n, {p})), n, false);
    EXPECT_EQ(v.opacities, (std::vector<float>{0.0f, 1.0f})) << *p.compression;
  }
}

// A link holds when the first child comes after its parent and the last one lies within the scene.
// Node 0 ends at 1 + 2 = 3 of 5 and passes; node 3 would end at 4 + 5 = 9. Links that only run
// forward cannot form a loop.
TEST(RADReader, BrokenChildLinksBecomeLeaves) {
  // Node 0 -> 1..2 is fine; node 1 points at itself; node 2 points back at 0; node 3 runs past
  // the scene; node 4 is a leaf.
  const std::int64_t n = 5;
  RADTestFile f = oneChunkFile(n, {radTestProperty("child_count", "u16", encodeU16(std::vector<std::uint16_t>{2, 1, 1, 5, 0}, 1, n)),
                                   radTestProperty("child_start", "u32", encodeU32(std::vector<std::uint32_t>{1, 1, 0, 4, 0}, 1, n))});
  const RADDecodedScene scene = decodeRADContainer(assembleRADFile(f), n, true);
  const auto& nodes = *scene.lodNodes;
  EXPECT_EQ(nodes[0].childCount, 2);
  EXPECT_EQ(nodes[0].childStart, 1u);
  // The start is cleared along with the count, so a broken link leaves no stray index in the node,
  // and the scene still loads.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(nodes[i].childCount, 0) << i;
    EXPECT_EQ(nodes[i].childStart, 0u) << i;
  }
}

}  // namespace
}  // namespace nimbrel
