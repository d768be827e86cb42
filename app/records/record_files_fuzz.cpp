// libFuzzer target for the workspace's JSON records as the window reads them: the input is a
// record file's text, decoded as every record kind (the workspace record with its name rule, the
// step records, the cloud-upload record, the 360 manifest, the export summary). Any text gives a
// record or a RecordDecodeError, never a crash, a hang or a read past the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/records/export_summary.h"
#include "app/records/extraction_records.h"
#include "app/records/preparation_records.h"
#include "app/records/record_json.h"
#include "app/records/sfm_records.h"
#include "app/records/workspace_metadata.h"
#include "app/records/workspace_root.h"

namespace {

template <typename Decode>
void tryDecode(const nlohmann::json& value, Decode decode) {
  try {
    decode(value);
  } catch (const nimbrel::records::RecordDecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel::records;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string name = displayableWorkspaceName(text);
  if (name.size() > maximumWorkspaceNameBytes) __builtin_trap();
  nlohmann::json value;
  try {
    value = parseRecordText(text);
  } catch (const RecordDecodeError&) {
    return 0;
  }
  tryDecode(value, workspaceMetadataFromJson);
  tryDecode(value, extractionMetadataFromJson);
  tryDecode(value, cloudUploadMetadataFromJson);
  tryDecode(value, sfmFeatureMetadataFromJson);
  tryDecode(value, sfmMatchingMetadataFromJson);
  tryDecode(value, sfmMetadataFromJson);
  tryDecode(value, sphericalVideoManifestFromJson);
  tryDecode(value, exportSummaryFromJson);
  return 0;
}
