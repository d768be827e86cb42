#include "app/records/record_files.h"

#include "app/records/atomic_file.h"
#include "app/records/record_json.h"

namespace nimbrel::records {

std::error_code writeRecordFile(const nlohmann::json& record, const std::filesystem::path& folder,
                                const char* fileName) {
  std::string text = encodeRecordText(record);
  std::filesystem::path file = folder / fileName;
  writeFileAtomically(file, text);
  return markFileHidden(file);
}

}  // namespace nimbrel::records
